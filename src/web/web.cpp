// The browser behind platform.hpp's window, pacer and sound: the canvas, the
// page's clock and WebAudio. Every call goes to the page's script (page/);
// the sequence never knows it runs in a tab.

#include <emscripten.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "driver/shared.hpp"
#include "platform.hpp"
#include "web/slots.hpp"

pixel* buffer = nullptr;

// The page's side, all of it in page/*.js.
EM_JS(void, page_frame, (const pixel* frame), { Module.lumova.frame(frame); });
EM_JS(int, page_key, (), { return Module.lumova.takeKey(); });
// Milliseconds of the browser's clock while the page played (not paused, not hidden).
EM_JS(double, page_clock, (), { return Module.lumova.clock(); });
// The frame loop's only way back to the browser: it sleeps here.
EM_ASYNC_JS(void, page_wait_until, (double ms), { await Module.lumova.waitUntil(ms); });
// 1 while the page is paused or its tab hidden.
EM_JS(int, page_held, (), { return Module.lumova.held() ? 1 : 0; });
EM_JS(int, page_sound_open, (), { return Module.lumova.soundOpen(); });
EM_JS(void, page_sound_block, (const void* data, int len), { Module.lumova.soundBlock(data, len); });
EM_JS(void, page_player_start, (), { Module.lumova.playerStart(); });
EM_JS(void, page_sound_close, (), { Module.lumova.soundClose(); });
// A scene begins; 1 when the page asked to start at a later one: this one is
// computed, every frame and bar as the sequence has them, but not shown.
EM_JS(int, page_scene_begins, (), { return Module.lumova.sceneBegins(); });
// A line about the sound goes in whole, beside a line the program has begun.
EM_JS(void, page_notice, (const char* line), { Module.lumova.notice(UTF8ToString(line)); });

namespace {
int loops = 0;
double time_begin = 0.0;
double slot_end = 0.0;  // the running slot's deadline on the page's clock
bool pending = false;   // a slot runs
bool quiet = false;     // the running scene is computed, not shown

// The shown frame as the canvas takes it: R, G, B, 255 in memory order.
pixel shown[pitch * screen_h];

void (*player)() = nullptr;
bool sound = false;
}  // namespace

// ---- the canvas --------------------------------------------------------

void init_x() { buffer = memory_frame_buffer(); }

int show_x() {
    if (quiet) return 0;
    for (int i = 0; i < pitch * screen_h; ++i) {
        const pixel v = buffer[i];
        shown[i] = 0xFF000000u | (v & 0xFFu) << 16 | (v & 0xFF00u) | (v >> 16 & 0xFFu);
    }
    page_frame(shown);
    return 0;
}

int event_x() { return page_key() ? 0 : 1; }

// The page keeps the last frame; only the memory goes.
void close_x() {
    std::free(buffer);
    buffer = nullptr;
}

// ---- the pacer ---------------------------------------------------------

void init_fps() {
    quiet = page_scene_begins() != 0;
    time_begin = page_clock();
    loops = 0;
    slot_end = time_begin + slot_ms;
    pending = true;
}

void next_fps() {
    ++loops;
    if (quiet) return;  // no wait, no bar: row 0 is never part of a frame's identity
    const slot_step step = next_slot(page_clock(), slot_end, pending);
    // A late frame has no slot to wait out, but a pause or a hidden tab
    // holds it all the same: nothing is drawn while the page is held.
    if (step.wait || page_held()) page_wait_until(slot_end);
    if (step.bar) draw_load_bar(step.wait ? load_bar_green(step.rem_us) : 0);
    slot_end = step.next_end;
    pending = true;
}

// A scene that was computed unshown has no rate to report.
void show_fps(const char* label) {
    if (quiet) {
        pending = false;
        return;
    }
    if (pending && page_clock() < slot_end) {
        std::fputs("...", stderr);
        page_wait_until(slot_end);
    }
    pending = false;
    const double us = std::nearbyint((page_clock() - time_begin) * 1000.0);
    print_rate_report(label, loops, static_cast<unsigned>(static_cast<long long>(us)));
}

// Hundredths of a second since the first call, in steps of 100: whole
// seconds of the wall clock, as on the desktop.
int gettime() {
    static bool fixed = false;
    static long timebase = 0;
    const long t = 100L * static_cast<long>(std::time(nullptr));
    if (!fixed) {
        fixed = true;
        timebase = t;
    }
    return static_cast<int>(t - timebase);
}

// ---- the sound ---------------------------------------------------------

// No process, no signals: the page's audio clock asks for each bar.
void signalbehandler() {}

void oss_open() { sound = page_sound_open() != 0; }

void oss_notice(const char* line) { page_notice(line); }

void oss_send(const void* data, int len) {
    if (sound) page_sound_block(data, len);
}

void oss_forkplayer(void (*fn)()) {
    if (!fn || !sound || player) return;
    player = fn;
    page_player_start();
}

void oss_close() {
    player = nullptr;
    if (sound) page_sound_close();
    sound = false;
}

// The player's one step, called by the page whenever its queue runs short.
extern "C" EMSCRIPTEN_KEEPALIVE void lumova_player_step() {
    if (player) player();
}
