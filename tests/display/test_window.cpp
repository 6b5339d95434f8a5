#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "headless/headless.hpp"
#include "support/given.hpp"
#include "support/proc.hpp"
#include "support/scratch.hpp"
#include "support/text.hpp"
#include "support/window.hpp"

using namespace std::chrono_literals;

namespace {

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The window's pixels, read back through xwd (32 bits per pixel, TrueColor).
std::vector<pixel> screenshot(const xserver& x, const std::string& win, int& w, int& h) {
    const std::string d = run_capture({"xwd", "-silent", "-id", win}, {{"DISPLAY", x.display()}});
    // The xwd header is a run of big-endian 32-bit words, so word i is put together from bytes 4i
    // to 4i + 3 whatever the host's byte order.
    auto card = [&](std::size_t i) {
        const auto* b = reinterpret_cast<const unsigned char*>(d.data()) + 4 * i;
        return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    };
    std::vector<pixel> px;
    // card does no bounds check, so a dump shorter than the 25-word header yields no pixels, and w
    // and h keep the caller's values.
    if (d.size() < 100) return px;
    const std::uint32_t header = card(0), byte_order = card(7), bpp = card(11), bpl = card(12), ncolors = card(19);
    w = static_cast<int>(card(4));
    h = static_cast<int>(card(5));
    // A colour table of 12-byte entries lies between the header and the pixels.
    const std::size_t start = header + 12 * ncolors;
    if (bpp != 32 || d.size() < start + std::size_t(bpl) * h) return px;
    for (int y = 0; y < h; ++y)
        for (int xx = 0; xx < w; ++xx) {
            // Rows are stepped by the dump's bytes per line, which may include padding beyond 4 *
            // w.
            const auto* b = reinterpret_cast<const unsigned char*>(d.data()) + start + y * bpl + 4 * xx;
            // The image has a byte order of its own, separate from the header's; 0 means least
            // significant byte first. Bytes 30 20 10 00 (hex) then give 0x102030, and the mask
            // below drops the unused top byte.
            const std::uint32_t v = byte_order == 0 ? (b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24)
                                                    : (std::uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
            px.push_back(v & 0xFFFFFF);
        }
    return px;
}

// Matches may overlap because the search resumes one character on: four dots hold "..." twice.
int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

std::string report_of(int scene) { return std::string("Lumova->") + given::labels[scene - 1] + " [512x256]: "; }

TEST(window, startup_failures_print_only_their_message) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "needs Xvfb (./test.sh installs it)";
    // A failing allocation needs the test build of the program.
    struct { const char* what; int depth; const char* fail; std::string err; } cases[] = {
        {"no display", 0, "", "Fehler: Farbtiefe ist -1, nicht 24\n"},
        {"16-bit screen", 16, "", "Fehler: Farbtiefe ist 16, nicht 24\n"},
        {"no memory for the frame buffer", 24, "framebuffer", "Fehler: No RAM for X-Buffers!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<xserver> x;
        if (c.depth) x = std::make_unique<xserver>(c.depth);
        const std::string bin = *c.fail ? lumova_failing_binary() : lumova_binary();
        process demo({bin}, {{"DISPLAY", x ? x->display() : ""}, {"LUMOVA_FAIL_ALLOC", c.fail}});
        ASSERT_TRUE(demo.wait(20s));
        ASSERT_TRUE(WIFEXITED(demo.status()));
        EXPECT_EQ(WEXITSTATUS(demo.status()), 1);
        EXPECT_EQ(demo.out(), "");
        EXPECT_EQ(demo.err(), c.err);
        if (x) {
            EXPECT_EQ(trim(run_capture({"xdotool", "search", "--name", "Mirks"}, {{"DISPLAY", x->display()}})), "");
        }
    }
}

// The real program on a private X server of its own.
class demo_in_window : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("Xvfb") || !on_path("xdotool") || !on_path("xwd") || !on_path("xprop"))
            GTEST_SKIP() << "needs Xvfb, xdotool, xwd and xprop (./test.sh installs them)";
        ASSERT_TRUE(x.ok());
        demo = std::make_unique<process>(std::vector<std::string>{lumova_binary()},
                                         std::map<std::string, std::string>{{"DISPLAY", x.display()}});
    }
    // The demo's window once it is mapped.
    std::string window() {
        const std::string win = find_window(x, *demo);
        // An ASSERT cannot be used in a function that returns a value, so callers must check for
        // an empty id themselves.
        EXPECT_FALSE(win.empty()) << demo->err();
        return win;
    }
    // Declared before demo so that it is destroyed after it: the program goes first, then the
    // server it is connected to.
    xserver x;
    std::unique_ptr<process> demo;
};

// Scene 1 shows the same test pattern in every frame, so a screenshot taken
// while it runs must equal the headless sequence's first frame but for row 0,
// which carries the load bar.
TEST_F(demo_in_window, shows_the_frame_buffer_and_holds_its_size) {
    const std::string win = window();
    ASSERT_FALSE(win.empty());
    process& demo = *this->demo;

    const std::string props = run_capture({"xprop", "-id", win, "WM_NAME", "WM_NORMAL_HINTS"}, {{"DISPLAY", x.display()}});
    EXPECT_NE(props.find("WM_NAME(STRING) = \"Mirks Effekte Sammlung\""), std::string::npos) << props;
    EXPECT_NE(props.find("program specified minimum size: 512 by 256"), std::string::npos) << props;
    EXPECT_NE(props.find("program specified maximum size: 512 by 256"), std::string::npos) << props;

    ASSERT_TRUE(demo.wait_for(2, "", 1s));
    std::this_thread::sleep_for(800ms);  // well inside scene 1's 2.5 seconds
    int w = 0, h = 0;
    const std::vector<pixel> shot = screenshot(x, win, w, h);
    ASSERT_EQ(w, 512);
    ASSERT_EQ(h, 256);
    ASSERT_EQ(shot.size(), 512u * 256u);
    EXPECT_EQ(demo.out().find(report_of(1)), std::string::npos) << "scene 1 ended too early for this test";

    std::vector<pixel> want;
    headless_sink sink;
    sink.ctx = &want;
    sink.frame = [](void* ctx, int scene, int frame, const pixel* buf) {
        if (scene == 1 && frame == 0) static_cast<std::vector<pixel>*>(ctx)->assign(buf, buf + 512 * 256);
    };
    sink.key = [](void*, int scene, int check) { return scene > 1 || check > 0; };
    run_headless(sink);
    ASSERT_EQ(want.size(), shot.size());
    int differ = 0;
    for (int i = 512; i < 512 * 256; ++i) differ += shot[i] != want[i];
    EXPECT_EQ(differ, 0);

    // Row 0: green for the time left in the slot, then red; the last two always red.
    int g = 0;
    while (g < 512 && shot[g] == 0x00FF00) ++g;
    EXPECT_LE(g, 510);
    for (int i = g; i < 512; ++i) ASSERT_EQ(shot[i], 0xFF0000u) << i;
}

// Each key press ends exactly one scene; releases and mouse clicks end none;
// a press in the cube scene ends the program normally.
TEST_F(demo_in_window, key_presses_skip_scenes) {
    const std::string win = window();
    ASSERT_FALSE(win.empty());
    process& demo = *this->demo;
    const auto start = std::chrono::steady_clock::now();

    for (int i = 0; i < 3; ++i) {
        xdotool(x, {"keyup", "--window", win, "space"});
        xdotool(x, {"mousemove", "--window", win, "100", "100", "click", "1"});
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(demo.wait_for(1, report_of(1), 10s)) << demo.out();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2300ms) << "a release or a click ended scene 1";

    auto press = [&](int presses, int first_scene) {
        std::vector<std::string> args{"key", "--window", win};
        for (int i = 0; i < presses; ++i) args.push_back("space");
        xdotool(x, args);
        for (int s = first_scene; s < first_scene + presses; ++s)
            ASSERT_TRUE(demo.wait_for(1, report_of(s), 5s)) << "scene " << s << "\n" << demo.out();
    };
    auto still_running = [&](int scene) {
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(demo.out().find(report_of(scene)), std::string::npos) << "scene " << scene << " ended by itself";
    };
    std::this_thread::sleep_for(300ms);
    press(1, 2);
    still_running(3);
    press(2, 3);  // two quick presses: two scenes
    still_running(5);
    for (int s = 5; s <= 8; ++s) {
        press(1, s);
        still_running(s + 1);
    }
    press(1, 9);
    ASSERT_TRUE(demo.wait(10s));
    ASSERT_TRUE(WIFEXITED(demo.status()));
    EXPECT_EQ(WEXITSTATUS(demo.status()), 0);
    const std::string out = demo.out();
    for (int s = 1; s <= 9; ++s) EXPECT_EQ(count(out, report_of(s)), 1) << s;
    EXPECT_EQ(count(out, "Zur Zeit haben wir OSS Tick Nummer "), 9);
}

// The seconds a process's main thread has waited for a core while it could
// run; -1 where the kernel does not say.
double waited_for_a_core(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    double ran = 0, waited = 0;
    return in >> ran >> waited ? waited / 1e9 : -1;
}

// The least rate a scene of n frames over n + 1 slots may report when the
// demo waited late seconds for a core in it: the pacer starts each slot
// when it wakes from the last, so a busy machine that wakes it late
// stretches the slots by that time.
double least_rate(int n, double late) { return n / ((n + 1) / 20.0 + late) - 3.0; }

// The one full-length run of the suite: every scene to its own end.
TEST_F(demo_in_window, whole_sequence_without_keys) {
    process& demo = *this->demo;
    // The time the demo waited for a core, noted at each scene's report.
    std::vector<double> waited{0};
    double now = 0;
    const auto end = std::chrono::steady_clock::now() + 400s;
    for (bool ran = true; ran;) {
        ran = demo.running();
        if (const double w = waited_for_a_core(demo.pid()); w >= 0) now = w;
        for (int n = count(demo.out(), " (Frequenz 100)\n"); static_cast<int>(waited.size()) <= n;) waited.push_back(now);
        if (ran && std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(demo.wait(1s)) << demo.out();
    ASSERT_TRUE(WIFEXITED(demo.status()));
    EXPECT_EQ(WEXITSTATUS(demo.status()), 0);

    // The banner: its first paragraph as given, two lines of notice, an
    // empty line; then the reports.
    const std::string first = "\n This is Lumova, a tiny Linux demo where I collected my favourite\n"
                              " oldskool effects on a single 3d spinning cube! Have fun. To skip\n"
                              " scenes, press keys. Some 100 MHz needed. You need X11 with 24it\n"
                              " colors and 2-3 MB of free RAM, plus /dev/dsp for fake music :-).\n\n";
    const std::string out = demo.out();
    std::string_view rest = out;
    ASSERT_TRUE(take(rest, first)) << out;
    for (int line = 0; line < 2; ++line) {
        const std::size_t end = rest.find('\n');
        ASSERT_TRUE(rest.starts_with(' ') && end != std::string_view::npos) << out;
        rest.remove_prefix(end + 1);
    }
    ASSERT_TRUE(take(rest, "\n")) << out;
    const std::string reports(rest);
    int last_tick = 0;
    for (int s = 1; s <= 9; ++s) {
        double rate = 0, tick_read = 0;
        ASSERT_TRUE(take(rest, report_of(s)) &&
                    take_number(rest, rate) && take(rest, " of 20 fps\nZur Zeit haben wir OSS Tick Nummer ") &&
                    take_number(rest, tick_read) && take(rest, " (Frequenz 100)\n"))
            << "scene " << s << " in\n" << reports;
        // N frames over N + 1 slots; the cube scene's pacer counts every
        // composed frame, the last one too.
        const int n = s < 9 ? given::shown_frames[s - 1] : given::cube_composed_frames;
        const double ideal = 20.0 * n / (n + 1);
        const double late = s < static_cast<int>(waited.size()) ? waited[s] - waited[s - 1] : 0;
        EXPECT_LE(rate, ideal + 0.3) << "scene " << s;
        EXPECT_GE(rate, least_rate(n, late)) << "scene " << s << ", " << late << " s waiting for a core";
        const int tick = static_cast<int>(tick_read);
        EXPECT_EQ(tick % 100, 0);
        EXPECT_GE(tick, last_tick);
        last_tick = tick;
    }
    EXPECT_TRUE(rest.empty()) << reports;
    EXPECT_GE(last_tick, 16000);  // 3350 slots of 50 ms after the clock's zero
    const std::string err = demo.err();
    EXPECT_NE(err.find("OSS Sound wird nun im Fork-Modus aktiviert!\n"), std::string::npos);
    EXPECT_GE(count(err, "..."), 8);
}

}  // namespace

namespace {

// Without memory for the atlas the program closes sound and window after
// scene 8 and says so as its last line, with status 1.
TEST(window, no_memory_for_the_atlas_ends_after_the_mosaic) {
    if (!on_path("Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool (./test.sh installs them)";
    xserver x;
    ASSERT_TRUE(x.ok());
    process demo({lumova_failing_binary()}, {{"DISPLAY", x.display()}, {"LUMOVA_FAIL_ALLOC", "atlas"}});
    const std::string win = find_window(x, demo);
    ASSERT_FALSE(win.empty()) << demo.err();
    for (int s = 1; s <= 8; ++s) {
        xdotool(x, {"key", "--window", win, "space"});
        ASSERT_TRUE(demo.wait_for(1, report_of(s), 10s)) << "scene " << s << "\n" << demo.out();
    }
    ASSERT_TRUE(demo.wait(10s));
    ASSERT_TRUE(WIFEXITED(demo.status()));
    EXPECT_EQ(WEXITSTATUS(demo.status()), 1);
    const std::string out = demo.out();
    const std::string tail = "\nNot enough memory for WARPED effects, sorry.\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // Scene 8's report (and its tick line) come just before it.
    const auto report8 = out.rfind(report_of(8));
    ASSERT_NE(report8, std::string::npos);
    EXPECT_EQ(std::count(out.begin() + report8, out.end(), '\n'), 3);
    EXPECT_EQ(out.find(report_of(9)), std::string::npos);
}

}  // namespace

namespace {

// The standard streams as launchers hand them over: closed ones are not
// taken by the X connection, reports that could not be written make the end
// a failure, and a reader gone from standard error (a launcher's log
// reader) costs nothing but what it would have read. Key presses run the
// nine scenes through quickly.
TEST(window, standard_streams_closed_full_or_unread) {
    if (!on_path("Xvfb") || !on_path("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool (./test.sh installs them)";
    const scratch_dir d("lumova-streams");
    const std::string full = d.file("full"), fifo = d.file("fifo");
    const bool have_full = make_char_device(full, 1, 7);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    enum class on { closed, full, gone_reader };
    const struct { const char* what; std::string shell; on to; int exit_code; std::string err_tail; } cases[] = {
        {"stdout and stderr closed", "exec \"$0\" >&- 2>&-", on::closed, 0, ""},
        {"stdout on a full device", "exec \"$0\" > \"$1\"", on::full, 1, "lumova: write error: No space left on device\n"},
        {"stdout into a pipe whose reader has gone", "exec \"$0\" > \"$2\"", on::gone_reader, 1,
         "lumova: write error: Broken pipe\n"},
        {"stderr into a pipe whose reader has gone", "exec \"$0\" 2> \"$2\"", on::gone_reader, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.to == on::full && !have_full) continue;
        xserver x;
        ASSERT_TRUE(x.ok());
        // The pipe's reader, there while the demo opens it, gone once it plays.
        int reader = c.to == on::gone_reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        process demo({"/bin/sh", "-c", c.shell, lumova_binary(), full, fifo}, {{"DISPLAY", x.display()}});
        const std::string win = find_window(x, demo);
        if (reader >= 0) close(reader);
        ASSERT_FALSE(win.empty()) << demo.err();
        if (c.to == on::closed) {
            for (int fd : {1, 2}) {
                char to[64] = {};
                const std::string link = "/proc/" + std::to_string(demo.pid()) + "/fd/" + std::to_string(fd);
                EXPECT_GT(readlink(link.c_str(), to, sizeof to - 1), 0) << link;
                EXPECT_STREQ(to, "/dev/null") << "descriptor " << fd;
            }
        }
        std::vector<std::string> keys{"key", "--window", win};
        for (int s = 1; s <= 9; ++s) keys.push_back("space");
        xdotool(x, keys);
        ASSERT_TRUE(demo.wait(30s)) << demo.err();
        EXPECT_EQ(exit_code(demo.status()), c.exit_code) << demo.status() << "\n" << demo.err();
        const std::string err = demo.err();
        EXPECT_TRUE(err.ends_with(c.err_tail)) << err;
        if (c.to == on::gone_reader && c.exit_code == 0) {
            EXPECT_EQ(count(demo.out(), "Lumova->"), 9) << demo.out();  // played to the end
        }
    }
    if (!have_full) GTEST_SKIP() << "the full device's case: " << no_device_nodes;
}

}  // namespace

namespace {

// The wall clock stepped back an hour in scene 2 and forward again in scene
// 3, as NTP or a resume from suspend steps it, the monotonic clock left
// alone: the reports and the tick line read as in any other run.
TEST(window, reports_ignore_a_stepped_wall_clock) {
    const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (!on_path("Xvfb") || !on_path("xdotool") || access(faketime.c_str(), R_OK) != 0)
        GTEST_SKIP() << "needs Xvfb, xdotool and libfaketime (./test.sh installs them)";
    xserver x;
    ASSERT_TRUE(x.ok());
    const scratch_dir d("lumova-clock");
    const std::string offset = d.file("offset");
    auto step_to = [&](const char* o) { std::ofstream(offset) << o << "\n"; };
    step_to("+0");
    // The preload comes before the sanitizer runtime of an instrumented build.
    const char* asan = std::getenv("ASAN_OPTIONS");
    process demo({lumova_binary()}, {{"DISPLAY", x.display()},
                                     {"LD_PRELOAD", faketime},
                                     {"FAKETIME_TIMESTAMP_FILE", offset},
                                     {"FAKETIME_NO_CACHE", "1"},
                                     {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                     {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
    const auto start = std::chrono::steady_clock::now();
    const std::string win = find_window(x, demo);
    ASSERT_FALSE(win.empty()) << demo.err();
    std::vector<double> waited{std::max(0.0, waited_for_a_core(demo.pid()))};
    const auto reported = [&](int s) {
        const bool ok = demo.wait_for(1, report_of(s), 10s);
        waited.push_back(std::max(waited.back(), waited_for_a_core(demo.pid())));
        return ok;
    };
    ASSERT_TRUE(reported(1)) << demo.out();
    std::this_thread::sleep_for(2s);
    step_to("-1h");
    ASSERT_TRUE(reported(2)) << demo.out();
    std::this_thread::sleep_for(2s);
    step_to("+0");
    ASSERT_TRUE(reported(3)) << demo.out();
    std::vector<std::string> keys{"key", "--window", win};
    for (int s = 4; s <= 9; ++s) keys.push_back("space");
    xdotool(x, keys);
    ASSERT_TRUE(demo.wait(30s)) << demo.err();
    EXPECT_EQ(exit_code(demo.status()), 0) << demo.err();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::string out = demo.out();
    int last_tick = 0;
    for (int s = 1; s <= 9; ++s) {
        const std::size_t at = out.find(report_of(s));
        ASSERT_NE(at, std::string::npos) << "scene " << s << "\n" << out;
        std::string_view rest = std::string_view(out).substr(at + report_of(s).size());
        double rate = -1, tick = -1;
        ASSERT_TRUE(take_number(rest, rate) && take(rest, " of 20 fps\nZur Zeit haben wir OSS Tick Nummer ") &&
                    take_number(rest, tick))
            << "scene " << s << "\n" << out;
        // Scenes 1 to 3 run whole, over one slot more than their frames;
        // the keys end the others after a frame or two.
        const int n = given::shown_frames[s - 1];
        if (s <= 3) {
            EXPECT_LE(rate, 20.0 * n / (n + 1) + 0.3) << "scene " << s;
            EXPECT_GE(rate, least_rate(n, waited[s] - waited[s - 1])) << "scene " << s;
        } else {
            EXPECT_LE(rate, 20.0) << "scene " << s;
        }
        EXPECT_GE(tick, last_tick) << "scene " << s;
        last_tick = static_cast<int>(tick);
    }
    EXPECT_LE(last_tick, 100 * (took + 1)) << "ticks over " << took << " s";
}

}  // namespace
