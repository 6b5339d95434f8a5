#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "render/output.hpp"
#include "render/video_module.hpp"

// The program's side of the video writer: the module is loaded at the first
// call that needs it and stays loaded. It lies at LUMOVA_VIDEO_MODULE
// relative to the program's own directory, in the build tree as installed.

namespace {
const video_module* calls = nullptr;

// The program's own file: the kernel's link to it, or where /proc is not
// mounted, the name it was started by with every link resolved.
std::string program_file(std::string& err) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) return std::string(self, static_cast<std::size_t>(n));
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started && realpath(started, self)) return self;
    err = "--video is not available: cannot tell where lumova-render lies: " + errtext(errno);
    return "";
}

std::string module_path(std::string& err) {
    const std::string self = program_file(err);
    return self.empty() ? "" : self.substr(0, self.rfind('/') + 1) + LUMOVA_VIDEO_MODULE;
}

const video_module* module(std::string& err) {
    if (calls) return calls;
    const std::string path = module_path(err);
    if (path.empty()) return nullptr;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* why = nullptr;
    if (!handle) {
        why = dlerror();
    } else if (void* entry = dlsym(handle, video_module_entry)) {
        calls = reinterpret_cast<const video_module* (*)()>(entry)();
        return calls;
    } else {
        why = dlerror();
    }
    err = std::string("--video is not available: ") + (why ? why : path);
    return nullptr;
}
}  // namespace

// Runs that write no video ask too, and keep none of the tune: the module is
// asked only once it is loaded, as video_kind_ok loads it for every run that
// writes one, before anything else about the video.
std::size_t video_tune_bytes(int frames, int start_frame) { return calls ? calls->tune_bytes(frames, start_frame) : 0; }

bool video_kind_ok(const std::string& path, std::string& err) {
    const video_module* m = module(err);
    return m && m->kind_ok(path, err);
}

bool video_scale_ok(const std::string& path, int scale, std::string& err) {
    // Without its module the run fails on the kind of video, with the reason.
    std::string missing;
    const video_module* m = module(missing);
    return !m || m->scale_ok(path, scale, err);
}

struct video_writer::impl {
    void* writer;
};

video_writer::video_writer() = default;

video_writer::~video_writer() {
    if (p_) calls->close(p_->writer);
}

bool video_writer::open(const std::string& path, int scale, const video_tune& tune, std::string& err) {
    const video_module* m = module(err);
    if (!m) return false;
    auto p = std::make_unique<impl>();
    p->writer = m->open(path, scale, tune, err);
    if (!p->writer) return false;
    p_ = std::move(p);
    return true;
}

bool video_writer::frame(const pixel* px, std::string& err) { return p_ && calls->frame(p_->writer, px, err); }
bool video_writer::finish(std::string& err) { return p_ && calls->finish(p_->writer, err); }
