/*
 * Encodes a rectangle of pixels as a PNG through libpng, writing into a staged file that is
 * committed only after the whole picture went through. write_png owns the file and the row buffer
 * and lends both to png_encode in a job struct. The same struct is libpng's error pointer, so the
 * error callback can leave its message there before it jumps back into png_encode, which frees
 * libpng's structs and returns false.
 */
#include "render/png.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "render/output.hpp"

namespace {
struct png_job {
    std::FILE* f;
    const pixel* px;
    int w, h, stride;
    png_bytep row;
    char msg[200];
};

void png_fail(png_structp p, png_const_charp m) {
    png_job* j = static_cast<png_job*>(png_get_error_ptr(p));
    std::snprintf(j->msg, sizeof j->msg, "%s", m);
    png_longjmp(p, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// Keeps no object with a destructor here, because the jump out of png_fail would skip it; the row
// buffer therefore lives in write_png.
bool png_encode(png_job& j) {
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &j, png_fail, png_quiet);
    if (!p) return false;
    png_infop info = png_create_info_struct(p);
    if (!info) {
        png_destroy_write_struct(&p, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        return false;
    }
    png_init_io(p, j.f);
    png_set_IHDR(p, info, j.w, j.h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, info);
    for (int y = 0; y < j.h; ++y) {
        // Widened before the multiplication, so that a tall picture with a long stride cannot
        // overflow int.
        const pixel* src = j.px + static_cast<std::ptrdiff_t>(y) * j.stride;
        png_bytep d = j.row;
        for (int x = 0; x < j.w; ++x) {
            *d++ = static_cast<png_byte>(src[x] >> 16);
            *d++ = static_cast<png_byte>(src[x] >> 8);
            *d++ = static_cast<png_byte>(src[x]);
        }
        png_write_row(p, j.row);
    }
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return true;
}

}  // namespace

bool write_png(const std::string& path, const pixel* px, int w, int h, int stride, std::string& err) {
    staged_file out;
    if (!out.open(path, err)) return false;
    std::vector<png_byte> row(static_cast<std::size_t>(w) * 3);
    png_job j{out.get(), px, w, h, stride, row.data(), ""};
    if (!png_encode(j)) {
        err = write_failure(path, j.msg[0] ? j.msg : "PNG encoder failed");
        if (std::ferror(out.get()) && errno) err = write_failure(path, errtext(errno));
        return false;
    }
    return out.commit(err);
}

