// The headless sequence as WebAssembly, run under node: what the page's
// engine computes, without the page.
//
//   lumova-sequence.js --hashes     "S F HASH" for every shown frame
//   lumova-sequence.js --tune N F   the first N bars' bytes into file F
//   lumova-sequence.js --bench      each scene's mean and worst frame time

#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "driver/main.hpp"
#include "headless/frames.hpp"
#include "headless/headless.hpp"
#include "sound/musik.hpp"

namespace {
using clock_type = std::chrono::steady_clock;

struct run {
    bool hashes = false;
    clock_type::time_point mark;
    int frames[scene_count + 1] = {};
    double sum_ms[scene_count + 1] = {};
    double worst_ms[scene_count + 1] = {};
};

bool key(void* ctx, int, int frame) {
    if (frame == 0) static_cast<run*>(ctx)->mark = clock_type::now();
    return false;
}

void frame(void* ctx, int scene, int f, const pixel* buf) {
    run& r = *static_cast<run*>(ctx);
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - r.mark).count();
    ++r.frames[scene];
    r.sum_ms[scene] += ms;
    if (ms > r.worst_ms[scene]) r.worst_ms[scene] = ms;
    if (r.hashes) std::printf("%d %d %016llx\n", scene, f, static_cast<unsigned long long>(frame_hash(scene, buf)));
    r.mark = clock_type::now();
}

// Into a file: node's standard output would take the bytes for text.
void block(void* f, const void* data, int len) {
    std::fwrite(data, 1, static_cast<std::size_t>(len), static_cast<std::FILE*>(f));
}

int usage() {
    std::fputs("usage: lumova-sequence.js --hashes | --tune N FILE | --bench\n", stderr);
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    const option opts[] = {{"hashes", no_argument, nullptr, 'h'},
                           {"tune", required_argument, nullptr, 't'},
                           {"bench", no_argument, nullptr, 'b'},
                           {nullptr, 0, nullptr, 0}};
    bool hashes = false, bench = false;
    int bars = 0;
    for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
        if (c == 'h') hashes = true;
        else if (c == 'b') bench = true;
        else if (c == 't' && (bars = std::atoi(optarg)) > 0) {}
        else return usage();
    }
    if (hashes + bench + (bars > 0) != 1 || optind != argc - (bars > 0)) return usage();

    if (bars > 0) {
        std::FILE* f = std::fopen(argv[optind], "wb");
        if (!f) {
            std::perror(argv[optind]);
            return 1;
        }
        headless_sink sink;
        sink.ctx = f;
        sink.sound = block;
        headless_use(sink);
        musikfueller();  // the tables; sends nothing
        for (int b = 0; b < bars; ++b) musikfueller();
        return std::fclose(f) == 0 ? 0 : 1;
    }
    run r;
    r.hashes = hashes;
    headless_sink sink;
    sink.ctx = &r;
    sink.frame = frame;
    sink.key = key;
    const clock_type::time_point start = clock_type::now();
    const int status = run_headless(sink);
    const double total_s = std::chrono::duration<double>(clock_type::now() - start).count();
    if (bench) {
        for (int s = 1; s <= scene_count; ++s)
            std::printf("scene %d: %d frames, mean %.3f ms, worst %.3f ms\n", s, r.frames[s],
                        r.frames[s] ? r.sum_ms[s] / r.frames[s] : 0.0, r.worst_ms[s]);
        std::printf("total %.3f s\n", total_s);
    }
    return status;
}
