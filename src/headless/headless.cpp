/*
 * Stands in for the window, pacer and sound: frames, key checks, notices and sound data go to one
 * stored sink, whose unset callbacks are skipped. The scene number and its two counters tell the
 * sink where the run is.
 */
#include "headless/headless.hpp"

#include <cstdlib>

#include "driver/main.hpp"
#include "driver/shared.hpp"
#include "platform.hpp"

pixel* buffer = nullptr;

namespace {
headless_sink sink;
int scene = 0;
int checks = 0;
int shown = 0;
}  // namespace

void headless_use(const headless_sink& s) { sink = s; }

int run_headless(const headless_sink& s) {
    headless_use(s);
    scene = 0;
    init_x();
    return play_scenes();
}

// The memory sink behind platform.hpp's window, pacer and sound.

void init_x() { buffer = memory_frame_buffer(); }

int show_x() {
    if (sink.frame) sink.frame(sink.ctx, scene, shown, buffer);
    // Raised after the callback, so frames number from 0.
    ++shown;
    return 0;
}

int event_x() {
    const bool key = sink.key && sink.key(sink.ctx, scene, checks);
    ++checks;
    // Inverted: 0 means a key, 1 none.
    return key ? 0 : 1;
}

void close_x() {
    std::free(buffer);
    buffer = nullptr;
}

void init_fps() {
    // run_headless leaves 0 here, so the first call makes it scene 1.
    ++scene;
    checks = 0;
    shown = 0;
}

void next_fps() {}
void show_fps(const char*) {}
int gettime() { return 0; }

void signalbehandler() {}
void oss_open() {}
void oss_close() {}
void oss_forkplayer(void (*)()) {}
void oss_notice(const char* line) {
    if (sink.notice) sink.notice(sink.ctx, line);
}
void oss_send(const void* data, int len) {
    if (sink.sound) sink.sound(sink.ctx, data, len);
}
