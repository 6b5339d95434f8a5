#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/given.hpp"
#include "support/proc.hpp"
#include "support/scratch.hpp"
#include "support/text.hpp"
#include "support/tune.hpp"
#include "support/window.hpp"

// The demo started as ./demo.sh starts it, or as the installed launcher
// that the package's test names in LUMOVA_TEST_LAUNCHER, on a desktop whose
// only way to the speakers is a sound server: a private PulseAudio with a
// null sink at the tune's own rate and format, so nothing is resampled, and
// its monitor recorded.
namespace {
using namespace std::chrono_literals;

const std::string route = LUMOVA_SOURCE_DIR "/tools/sound-route.sh";

std::vector<std::string> demo_command() {
    const char* launcher = std::getenv("LUMOVA_TEST_LAUNCHER");
    if (launcher && *launcher) return {launcher};
    return {route, lumova_binary()};
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The first 40 bars of the tune; the generator runs once per process.
const std::string& tune() {
    static const std::string bars = tune_bars(40);
    return bars;
}

enum class ending { keys, ctrl_c, window_closed };

struct ending_case {
    const char* name;
    ending how;
};

void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

class sound_server : public ::testing::TestWithParam<ending_case> {
protected:
    void SetUp() override {
        for (const char* tool : {"pulseaudio", "pactl", "pacat", "parec", "Xvfb", "xdotool"})
            if (!on_path(tool))
                GTEST_SKIP() << tool << " is not installed (Debian: pulseaudio, pulseaudio-utils, xvfb, xdotool)";
        scratch = std::make_unique<scratch_dir>("lumova-server");
        dir = scratch->path();
        mkdir((dir + "/run").c_str(), 0700);
        mkdir((dir + "/home").c_str(), 0700);
        // Without rewinds: with them, the sink renders a stream's start
        // twice, and its monitor keeps both.
        std::ofstream(dir + "/server.pa") << "load-module module-native-protocol-unix auth-anonymous=1\n"
                                             "load-module module-null-sink sink_name=lumova rate=22050 "
                                             "format=s16le channels=2 norewinds=1\n"
                                             "set-default-sink lumova\n";
        env = {{"XDG_RUNTIME_DIR", dir + "/run"}, {"HOME", dir + "/home"}, {"PULSE_SERVER", ""}};
        server = std::make_unique<process>(private_pulseaudio(dir + "/server.pa"), env);
        const auto end = std::chrono::steady_clock::now() + 15s;
        int status = 1;
        while (std::chrono::steady_clock::now() < end && server->running()) {
            run_capture({"pactl", "info"}, env, &status);
            if (status == 0) break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(status, 0) << "the private PulseAudio did not answer:\n" << server->err();
        xs = std::make_unique<xserver>();
        ASSERT_TRUE(xs->ok()) << "Xvfb did not start";
    }

    void TearDown() override {
        recorder.reset();
        if (server) {
            kill(server->pid(), SIGTERM);
            EXPECT_TRUE(server->wait(10s)) << "the server did not end";
            server.reset();
        }
        xs.reset();
        if (scratch) {
            EXPECT_TRUE(none_carrying_within(dir, {}, 3s)) << "left behind: " << command_lines(processes_carrying(dir, {}));
            scratch.reset();
        }
    }

    // The demo's: the display, and the route's preloads before the sanitizer
    // runtime of an instrumented build; what libaoss and libasound keep is
    // not our leak.
    std::map<std::string, std::string> demo_environment() const {
        auto e = env;
        e["DISPLAY"] = xs->display();
        const char* a = std::getenv("ASAN_OPTIONS");
        e["ASAN_OPTIONS"] = std::string(a ? a : "") + ":verify_asan_link_order=0";
        const char* l = std::getenv("LSAN_OPTIONS");
        e["LSAN_OPTIONS"] = std::string(l ? l : "") + ":suppressions=" SOUND_TEST_DIR "/lsan.supp:print_suppressions=0";
        return e;
    }

    std::unique_ptr<scratch_dir> scratch;
    std::string dir;
    std::map<std::string, std::string> env;
    std::unique_ptr<process> server, recorder;
    std::unique_ptr<xserver> xs;
};
}  // namespace

// A few scenes skipped by keys, then the demo ended one of three ways. The
// monitor holds the tune from its first bar on, every sample in order and
// none missing, for as long as the music ran; afterwards neither the player
// nor pacat is left.
TEST_P(sound_server, plays_the_tune_whole_and_leaves_nothing) {
    const ending how = GetParam().how;
    recorder = std::make_unique<process>(
        std::vector<std::string>{"sh", "-c",
                                 "exec parec -d lumova.monitor --raw --format=s16le --channels=2 --rate=22050 > " +
                                     dir + "/monitor.raw"},
        env);

    auto demo_env = demo_environment();
    // A library in the process that draws from the C library's rand(), as
    // a sound server's client does: the tune stays the tune.
    demo_env["LD_PRELOAD"] = RAND_DRAWING_SHIM;
    process demo(demo_command(), demo_env);  // its own group, as a terminal's foreground job

    ASSERT_TRUE(demo.wait_for(2, "Musik startet...\n", 30s)) << demo.out() << demo.err();
    const auto music = std::chrono::steady_clock::now();
    EXPECT_TRUE(demo.err().starts_with("Sound: through the PulseAudio/PipeWire server (libaoss, pacat).\n"))
        << demo.err();
    // The route speaks on standard error: standard output is the program's.
    EXPECT_TRUE(demo.out().starts_with("\n This is Lumova")) << demo.out();
    const std::string id = find_window(*xs, demo);
    ASSERT_FALSE(id.empty());
    for (int scene = 2; scene <= 5; ++scene) {
        std::this_thread::sleep_for(1500ms);
        xdotool(*xs, {"key", "--window", id, "space"});
    }
    std::this_thread::sleep_for(1500ms);

    const double played = since(music);
    switch (how) {
    case ending::keys:
        for (int scene = 6; scene <= 9; ++scene) {
            xdotool(*xs, {"key", "--window", id, "space"});
            std::this_thread::sleep_for(150ms);
        }
        break;
    case ending::ctrl_c: kill(-demo.pid(), SIGINT); break;
    case ending::window_closed: xdotool(*xs, {"windowkill", id}); break;
    }
    ASSERT_TRUE(demo.wait(20s)) << demo.err();
    ASSERT_TRUE(WIFEXITED(demo.status())) << demo.status();
    EXPECT_EQ(WEXITSTATUS(demo.status()), how == ending::window_closed ? 1 : 0) << demo.err();
    // The player is stopped as the demo ends; pacat ends when both have
    // closed the pipe.
    EXPECT_TRUE(none_carrying_within(dir, {server->pid(), recorder->pid()}, 3s))
        << "left behind: " << command_lines(processes_carrying(dir, {server->pid(), recorder->pid()}));
    std::this_thread::sleep_for(300ms);
    kill(recorder->pid(), SIGTERM);
    ASSERT_TRUE(recorder->wait(5s));

    const std::string& want = tune();
    // The tune never holds a zero word: silence before it, silence after.
    const std::string got = slurp(dir + "/monitor.raw");
    auto zero_at = [&](std::size_t i) { return got[i] == 0 && got[i + 1] == 0; };
    std::size_t from = 0;
    while (from + 1 < got.size() && zero_at(from)) from += 2;
    std::size_t to = from;
    while (to + 1 < got.size() && !zero_at(to)) to += 2;
    const std::size_t heard = to - from;
    ASSERT_GE(heard, 3u * given::bar_bytes) << got.size() << " bytes recorded";
    ASSERT_LE(heard, want.size());
    std::size_t same = 0;
    while (same < heard && got[from + same] == want[same]) ++same;
    // No seam, however the demo ends: a stop that falls in the player's
    // write cuts the tune there. Audio repeated at the stop (the plugin's
    // buffer written out again by a close inside the interrupted write)
    // leaves the tune here.
    EXPECT_EQ(same, heard) << "after byte " << same << " (bar " << same / given::bar_bytes << ") of " << heard
                           << " the recording is not the tune";
    // Sound after the silence: a hole, when it is the tune going on.
    std::size_t again = to;
    while (again + 1 < got.size() && zero_at(again)) again += 2;
    if (again + 1 < got.size()) {
        const std::string next = got.substr(again, std::min<std::size_t>(4096, got.size() - again));
        const auto at = want.find(next);
        FAIL() << "sound again after " << again - to << " bytes of silence at " << to << ": "
               << (want.compare(heard, next.size(), next) == 0 ? std::string("the tune going on, a hole")
                   : at == std::string::npos                  ? std::string("not the tune")
                                                              : "the tune from its byte " + std::to_string(at));
    }
    EXPECT_GE(heard / double(given::sound_bytes_per_second), played - 1.5) << "seconds heard out of " << played;
}

INSTANTIATE_TEST_SUITE_P(ending, sound_server,
                         ::testing::Values(ending_case{"keys", ending::keys}, ending_case{"ctrl_c", ending::ctrl_c},
                                           ending_case{"window_closed", ending::window_closed}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
class sound_server_lost : public sound_server {};

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> v;
    std::stringstream ss(slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t c; ss >> c;) v.push_back(c);
    return v;
}

int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}
}  // namespace

// The sound server killed early in scene 4: the demo says once that the
// sound has gone and plays on silent; the player ends, the dead pacat is
// reaped at once, and their ends cut no frame slot short.
TEST_F(sound_server_lost, the_demo_says_so_once_and_plays_on) {
    process demo(demo_command(), demo_environment());
    ASSERT_TRUE(demo.wait_for(2, "Musik startet...\n", 30s)) << demo.out() << demo.err();
    const std::string id = find_window(*xs, demo);
    ASSERT_FALSE(id.empty());
    for (int scene = 2; scene <= 3; ++scene) {
        xdotool(*xs, {"key", "--window", id, "space"});
        ASSERT_TRUE(demo.wait_for(1, "Lumova->" + std::string(given::labels[scene - 1]), 5s)) << demo.out();
    }
    std::this_thread::sleep_for(500ms);
    kill(server->pid(), SIGKILL);
    ASSERT_TRUE(server->wait(5s));
    server.reset();
    ASSERT_TRUE(demo.wait_for(2, "Sounddevice ist weg", 5s)) << demo.err();
    bool none_left = false;
    for (int i = 0; i < 100 && !(none_left = children_of(demo.pid()).empty()); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(none_left) << "still children of the demo (a zombie pacat?): " << children_of(demo.pid()).size();
    // Scene 4 runs to its end, its 64 frames over 65 slots at the most.
    ASSERT_TRUE(demo.wait_for(1, "Lumova->" + std::string(given::labels[3]) + " [512x256]: ", 10s)) << demo.out();
    for (int scene = 5; scene <= 9; ++scene) xdotool(*xs, {"key", "--window", id, "space"});
    ASSERT_TRUE(demo.wait(20s)) << demo.err();
    EXPECT_EQ(exit_code(demo.status()), 0) << demo.err();

    const std::string out = demo.out(), err = demo.err();
    const std::size_t at = out.find(std::string(given::labels[3]) + " [512x256]: ");
    std::string_view rest = std::string_view(out).substr(at + 21 + 12);
    double rate = 0;
    ASSERT_TRUE(take_number(rest, rate)) << out;
    EXPECT_LE(rate, 20.0 * 64 / 65 + 0.02) << out;
    EXPECT_EQ(count(err, "Sounddevice ist weg, es geht ohne Ton weiter: "), 1) << err;
    EXPECT_EQ(count(err, ") has terminated, "), 1) << err;
    EXPECT_EQ(count(err, "DSP write error"), 0) << err;
}
