/*
 * Renders the tune to a WAV file by standing in as the generator's sound output. write_wav
 * computes the size, writes the header, then installs wav_block as the sound hook while
 * musikfueller runs. A wav_sink on its stack carries the byte count and first error back, and the
 * file is committed only if both are as expected.
 */
#include "render/wav.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "headless/headless.hpp"
#include "render/output.hpp"
#include "sound/musik.hpp"

namespace {
// Low byte first on any host: 22050 (0x5622) is stored as 22 56.
void put_le(std::uint8_t* d, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) d[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void wav_header(std::uint8_t (&h)[44], std::uint32_t data_bytes) {
    constexpr std::uint32_t rate = 22050, channels = 2, bits = 16;
    std::memcpy(h, "RIFF", 4);
    // Counts what follows these first 8 bytes: the header's other 36, then the data.
    put_le(h + 4, 36 + data_bytes, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);  // PCM
    put_le(h + 22, channels, 2);
    put_le(h + 24, rate, 4);
    put_le(h + 28, rate * channels * bits / 8, 4);
    put_le(h + 32, channels * bits / 8, 2);
    put_le(h + 34, bits, 2);
    std::memcpy(h + 36, "data", 4);
    put_le(h + 40, data_bytes, 4);
}

struct wav_sink {
    std::FILE* f;
    const headless_sink* also;
    std::uint64_t bytes = 0;
    bool failed = false;
    int error = 0;
};

void wav_block(void* ctx, const void* data, int len) {
    wav_sink& w = *static_cast<wav_sink*>(ctx);
    // Comes before the checks, so a failed write here doesn't withhold this block from the other
    // listener.
    if (w.also && w.also->sound) w.also->sound(w.also->ctx, data, len);
    if (w.failed || len <= 0) return;
    if (std::fwrite(data, 1, static_cast<std::size_t>(len), w.f) != static_cast<std::size_t>(len)) {
        w.failed = true;
        w.error = errno;
    }
    w.bytes += static_cast<std::uint64_t>(len);
}

void print_notice(void*, const char* line) { std::fputs(line, stderr); }
}  // namespace

// The bytes the player would send to the device, bar after bar: the first
// call of the generator only builds its tables. Every bar has the same
// length, so the header is written first and the file is never sought back
// into: standard output may be a pipe.
bool write_wav(const std::string& path, int bars, bool verbose, std::string& err, const headless_sink* also) {
    const std::uint64_t data_bytes = static_cast<std::uint64_t>(bars) * musik_bar_bytes;
    // The header's size field holds 36 + data_bytes in 32 bits; this also keeps the cast below
    // lossless.
    if (data_bytes > 0xFFFFFFFFull - 36) {
        err = write_failure(path, "the tune is too long for a WAV file");
        return false;
    }
    staged_file out;
    if (!out.open(path, err)) return false;
    std::uint8_t header[44];
    wav_header(header, static_cast<std::uint32_t>(data_bytes));
    wav_sink w{out.get(), also};
    if (std::fwrite(header, 1, sizeof header, w.f) != sizeof header) {
        // Skips the loop below, so header and block failures share one error report.
        w.failed = true;
        w.error = errno;
    }
    headless_sink sink;
    sink.ctx = &w;
    sink.sound = wav_block;
    if (verbose) sink.notice = print_notice;
    headless_use(sink);
    // One call more than bars, for the silent first: 2 bars take 3 calls.
    for (int i = 0; i <= bars && !w.failed; ++i) musikfueller();
    // The sink points at the local w, so it is replaced before any return.
    headless_use(headless_sink{});
    if (w.failed) {
        err = write_failure(path, errtext(w.error));
        return false;
    }
    if (w.bytes != data_bytes) {
        err = write_failure(path, "the tune came out " + std::to_string(w.bytes) + " bytes long, not " +
                                      std::to_string(data_bytes));
        return false;
    }
    return out.commit(err);
}
