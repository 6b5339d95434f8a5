#pragma once
#include "base/pixel.hpp"

// What a platform provides: a window over the frame buffer, a pacer with its
// tick clock, and a sound output with its player and the signals. The scene
// sequence (driver/main.cpp) reaches the outside world only through these
// fifteen symbols. Every platform defines all of them and a program links
// exactly one: plain calls, chosen at link time, no pointers between.
//
//   lumova_platform  the X11 window (display/grafik.cpp), its interval-timer
//                    pacer (display/fps.cpp) and the OSS device with the
//                    forked player, the signal handlers and the tick clock
//                    (sound/oss.cpp): the demo itself
//   lumova_headless  headless/headless.cpp: a memory sink with no clock and
//                    no device, whose hooks see every frame, key check and
//                    bar; the benchmarks, most tests and every output of
//                    lumova-render go through it
//   lumova_web       web/web.cpp: the page's canvas, clock and WebAudio
//
// To add a platform, define every symbol below as its contract says, in a
// library of a room of its own (as headless/ and web/ are) that links
// lumova_engine, and link that library in place of lumova_platform. What all
// platforms share, the load bar, the rate report and a frame buffer in plain
// memory, is the engine's (driver/shared.hpp).
//
// The sequence calls, all on one thread and never from a signal handler:
// signalbehandler, init_x, oss_open; per scene init_fps, then per frame
// event_x, the effects, next_fps, show_x and gettime, and show_fps after the
// scene's last frame; after the first scene oss_notice and
// oss_forkplayer(musikfueller); at the end oss_close, then close_x.

// ---- the window -----------------------------------------------------------

// The frame buffer: screen_w x screen_h pixels, rows pitch apart, valid from
// init_x to close_x and null outside. Nothing clears it between frames or
// scenes; what it holds when show_x is called is what is shown.
extern pixel* buffer;

// Makes buffer valid and zero-filled, and opens whatever shows it. When that
// is impossible: a message on standard error, nothing on standard output,
// exit status 1.
void init_x();
// Shows the whole of buffer as it stands at the call and returns without
// waiting for it to appear (the window's frame goes out with the next key
// poll's flush): buffer may be drawn into again at once. Callers ignore the
// result.
int show_x();
// The key poll; never waits. 0 after taking one of the waiting presses (a
// key, and on the page a tap too), each counted once; 1 when none waits; -1
// when the window was asked to close (the window manager's close button;
// only the X11 window has one). The sequence asks once before every frame:
// 0 ends the scene, in the last scene the program; -1 ends the scene and
// then the program, as a key in the last scene does.
int event_x();
// Releases buffer and what showed it; buffer is null afterwards.
void close_x();

// ---- the pacer --------------------------------------------------------------

// Holds each scene to 20 frames a second in slots of 50 ms, and measures it.

// Starts a scene: its measurement and its first slot. Called exactly once
// per scene, after the scene's set-up and before its first frame (the
// headless sink numbers the scenes by it).
void init_fps();
// Ends a frame, after the effects have drawn and before show_x: waits until
// the running slot is over (another caught signal does not end the wait
// sooner), draws the load bar into row 0 of buffer
// (draw_load_bar with load_bar_green of the time that was left) and starts
// the next slot. A frame that finds no slot running (it ran over, or no
// timer could be had) waits for nothing, draws no bar and starts the next
// slot at once. Writes no pixel outside row 0. The headless pacer has no
// clock: it never waits and never draws.
void next_fps();
// Ends a scene, after its last frame: waits out the running slot, writing
// "..." to standard error when it has to wait, then prints the scene's rate
// report with print_rate_report under label (21 characters). Returns with no
// slot running, so nothing carries over into the next scene. The headless
// pacer neither waits nor prints, and standard output stays the tool's own.
void show_fps(const char* label);
// The tick clock the rate report prints: hundredths of a second since its
// first call, in steps of 100 (whole seconds of a clock that is never
// stepped, the monotonic one), 0 at the first call. Read after every shown frame and as the player starts.
// Headless: always 0.
int gettime();

// ---- the sound and the signals ----------------------------------------------

// Called first of all, before init_x. Makes the terminating and fault signals
// end the process cleanly (a recorded player stopped, the device closed) and
// has the player's end reaped. A platform without processes and signals of
// its own (headless, the page) installs nothing.
void signalbehandler();
// Opens the sound output, once, after init_x. Never fatal: on failure it says
// why on standard error, and the program runs silent, every later sound call
// doing nothing. Headless has nothing to open: its output is the sink's sound
// hook, always there.
void oss_open();
// Has fn (musikfueller) called over and over, away from the frame loop and
// paced by the output, each call sending one bar with oss_send, until
// oss_close or the program's end: by a forked player process on the desktop,
// by the page's audio clock in the browser. Returns at once. Does nothing,
// and prints nothing, when fn is null, when no output is open or when a
// player already runs. Headless starts no player: its users call fn
// themselves, as often as they want bars.
void oss_forkplayer(void (*fn)());
// A line about the sound, with its line end, that the sequence and the music
// generator tell the user (the player's start, "Musik startet..."). Standard
// error in the program and the page; the headless sink hands it to its notice
// hook or drops it, so a headless run's standard error stays its own.
void oss_notice(const char* line);
// Hands len bytes of samples (16-bit little-endian, two channels, 22050
// frames a second; musikfueller sends one bar of musik_bar_bytes) to the
// output as one block. It may block until the output has taken them, which
// is what paces the player; the bytes may be reused once it returns. Sends
// nothing when no output is open.
void oss_send(const void* data, int len);
// Stops a running player, then closes the output; afterwards oss_send sends
// nothing. Harmless when nothing is open and when called again. The sequence
// calls it at the end, before close_x.
void oss_close();
