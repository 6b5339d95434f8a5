#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.hpp"
#include "support/scratch.hpp"

// ./demo.sh as a user runs it, in a checkout of its own: the script and its
// tools as they are, a build whose programs are the ones built here, no
// display, and no sound server to be found.
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The stage's build: the programs, after an optional step of its own.
std::string cmake_lists(const std::string& step) {
    return "cmake_minimum_required(VERSION 3.25)\n"
           "project(stage NONE)\n"
           "add_custom_target(programs ALL " +
           step +
           "\n  COMMAND ${CMAKE_COMMAND} -E make_directory src"
           "\n  COMMAND ${CMAKE_COMMAND} -E create_symlink " LUMOVA_BINARY_DIR "/src/lumova src/lumova"
           "\n  COMMAND ${CMAKE_COMMAND} -E create_symlink " LUMOVA_BINARY_DIR
           "/src/lumova-render src/lumova-render)\n";
}

class checkout {
public:
    explicit checkout(const std::string& step = "") : dir_("lumova-demo"), path(dir_.path()) {
        const fs::path src = LUMOVA_SOURCE_DIR;
        fs::create_directories(path + "/tools");
        for (const char* f : {"demo.sh", "tools/sound-route.sh", "tools/build-quietly.sh", "CMakePresets.json"})
            fs::copy_file(src / f, path + "/" + f);
        // The packages are this machine's business, never a test's.
        std::ofstream(path + "/tools/deps.sh") << ". " LUMOVA_SOURCE_DIR "/tools/deps.sh\nlumova_need() { :; }\n";
        std::ofstream(path + "/CMakeLists.txt") << cmake_lists(step);
        mkdir((path + "/home").c_str(), 0700);
        mkdir((path + "/run").c_str(), 0700);
    }

    std::map<std::string, std::string> env(const std::string& display = "") const {
        return {{"DISPLAY", display},
                {"HOME", path + "/home"},
                {"XDG_RUNTIME_DIR", path + "/run"},
                {"PULSE_SERVER", "unix:" + path + "/no-server"}};
    }

    std::unique_ptr<process> run(const std::map<std::string, std::string>& env) const {
        return std::make_unique<process>(std::vector<std::string>{path + "/demo.sh"}, env);  // a foreground job
    }

    // The names in out/ and build/ that hold text.
    std::vector<std::string> holding(const std::string& text) const {
        std::vector<std::string> found;
        for (const char* sub : {"out", "build"}) {
            std::error_code ignored;
            for (const auto& e : fs::directory_iterator(path + "/" + sub, ignored))
                if (e.path().filename().string().find(text) != std::string::npos)
                    found.push_back(std::string(sub) + "/" + e.path().filename().string());
        }
        return found;
    }

private:
    scratch_dir dir_;

public:
    const std::string path;
};

bool within(std::chrono::milliseconds t, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class demo_script : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xwininfo", "xwd", "xdotool", "cmake", "ninja", "setpriv", "flock"})
            if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (./test.sh installs it)";
    }
};

// Playing without a display: the demo has shown its banner (its signal
// handlers are set) and the encoder is writing its temporary file.
void wait_until_playing(const checkout& c, process& demo) {
    ASSERT_TRUE(demo.wait_for(1, "This is Lumova", 60s)) << demo.out() << demo.err();
    ASSERT_TRUE(within(30s, [&] { return !c.holding(".lumova.mp4.tmp-").empty(); })) << demo.err();
}

// Ends the demo the quick way, by a key press for each scene in its window.
void press_through(process& demo) {
    const std::string out = demo.out();
    const std::size_t at = out.find("private X server (");
    ASSERT_NE(at, std::string::npos) << out;
    const std::map<std::string, std::string> on{{"DISPLAY", out.substr(at + 18, out.find(')', at) - at - 18)}};
    std::string win;
    ASSERT_TRUE(within(10s, [&] {
        win = run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Mirks Effekte Sammlung$"}, on);
        return !win.empty();
    }));
    std::vector<std::string> keys{"xdotool", "key", "--window", win.substr(0, win.find('\n'))};
    for (int s = 1; s <= 9; ++s) keys.push_back("space");
    run_capture(keys, on);
}

struct ending_case {
    const char* name;
    int sig;        // 0: the demo ended by keys
    bool to_group;  // as the terminal sends Ctrl-C, to the foreground job
    int then = 0;   // to the script alone, once the demo has ended
};

void PrintTo(const ending_case& c, std::ostream* os) { *os << c.name; }

class demo_ending : public demo_script, public ::testing::WithParamInterface<ending_case> {};

// However the script ends, the encoder ends with it within seconds and its
// unfinished file goes; no process of the run is left, nor its own files.
TEST_P(demo_ending, takes_the_encoder_and_everything_else_with_it) {
    const ending_case& e = GetParam();
    const checkout c;
    auto demo = c.run(c.env());
    ASSERT_NO_FATAL_FAILURE(wait_until_playing(c, *demo));

    if (e.sig) {
        kill(e.to_group ? -demo->pid() : demo->pid(), e.sig);
    } else {
        ASSERT_NO_FATAL_FAILURE(press_through(*demo));
    }
    if (e.then) {
        // The demo is over; the script makes the sheet and the tune while
        // the video is still being made.
        ASSERT_TRUE(demo->wait_for(1, "Saved ", 30s)) << demo->out() << demo->err();
        ASSERT_FALSE(c.holding(".lumova.mp4.tmp-").empty()) << "the video was finished first";
        kill(demo->pid(), e.then);
    }
    EXPECT_TRUE(within(5s, [&] { return c.holding(".lumova.mp4.tmp-").empty(); })) << "the unfinished video stays";
    auto encoders = [&] {
        std::set<pid_t> found;
        for (const pid_t p : processes_carrying(c.path))
            if (slurp("/proc/" + std::to_string(p) + "/cmdline").find("--video") != std::string::npos) found.insert(p);
        return found;
    };
    EXPECT_TRUE(within(5s, [&] { return encoders().empty(); })) << "still encoding: " << command_lines(encoders());

    // After Ctrl-C the script goes on to write the contact sheet and the tune.
    ASSERT_TRUE(demo->wait(e.sig == SIGINT ? 120s : 10s)) << demo->out() << demo->err();
    EXPECT_TRUE(none_carrying_within(c.path, {}, 5s)) << "left behind: " << command_lines(processes_carrying(c.path));
    EXPECT_EQ(c.holding("lumova.mp4"), std::vector<std::string>{});
    if (e.sig == SIGKILL) {
        EXPECT_EQ(killed_by(demo->status()), SIGKILL);
        return;
    }
    EXPECT_EQ(c.holding("demo-run."), std::vector<std::string>{});
    if (e.sig == SIGINT) {
        EXPECT_NE(demo->out().find("Ctrl-C stopped the video before its end: out/lumova.mp4 was not written.\n"),
                  std::string::npos)
            << demo->out();
    } else {
        EXPECT_EQ(exit_code(demo->status()), 128 + (e.then ? e.then : e.sig)) << demo->status();
    }
}

INSTANTIATE_TEST_SUITE_P(signal, demo_ending,
                         ::testing::Values(ending_case{"ctrl_c", SIGINT, true}, ending_case{"sigterm", SIGTERM, false},
                                           ending_case{"sighup", SIGHUP, false},
                                           ending_case{"sigkill", SIGKILL, false},
                                           ending_case{"keys_then_sigterm", 0, false, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(demo_script, a_second_run_without_a_display_says_one_is_playing_and_ends) {
    const checkout c;
    auto first = c.run(c.env());
    ASSERT_NO_FATAL_FAILURE(wait_until_playing(c, *first));
    auto second = c.run(c.env());
    ASSERT_TRUE(second->wait(20s));
    EXPECT_EQ(exit_code(second->status()), 1);
    EXPECT_EQ(second->err(), "Another ./demo.sh of this checkout is playing into out/ now, so this one ends.\n");
    EXPECT_TRUE(first->running()) << first->err();
    EXPECT_EQ(c.holding(".lumova.mp4.tmp-").size(), 1u);
    // Ended as a user would: a killed X server would leave its socket.
    kill(first->pid(), SIGTERM);
    EXPECT_TRUE(first->wait(10s));
}

// A build that fails when another runs beside it in the same tree.
TEST_F(demo_script, a_second_run_waits_for_the_first_build) {
    const xserver x;
    ASSERT_TRUE(x.ok());
    const checkout c("\n  COMMAND mkdir ../../building COMMAND sleep 2 COMMAND rmdir ../../building");
    auto first = c.run(c.env(x.display()));
    ASSERT_TRUE(within(30s, [&] { return fs::exists(c.path + "/building"); })) << first->out() << first->err();
    auto second = c.run(c.env(x.display()));
    for (auto* p : {first.get(), second.get()})
        ASSERT_TRUE(p->wait_for(1, "This is Lumova", 60s)) << p->out() << p->err();
    EXPECT_NE(second->out().find("Another ./demo.sh of this checkout is building Lumova; waiting for it…\n"),
              std::string::npos)
        << second->out();
}

// The step's marker is made by the very process that then waits: a
// Ctrl-C landing in a shell between two commands of a step is taken as
// handled by the command that just ended, and the shell goes on.
TEST_F(demo_script, ctrl_c_in_the_build_says_it_was_interrupted) {
    const checkout c("\n  COMMAND flock ../../building sleep 60");
    auto demo = c.run(c.env());
    ASSERT_TRUE(within(30s, [&] { return fs::exists(c.path + "/building"); })) << demo->out() << demo->err();
    kill(-demo->pid(), SIGINT);
    ASSERT_TRUE(demo->wait(10s));
    EXPECT_EQ(exit_code(demo->status()), 130);
    EXPECT_EQ(demo->err(), "The build was interrupted; its output so far is in " + c.path + "/build/demo-build.log\n");
}

// An X server that ends without a display number: the script says so and
// starts nothing on a display it does not have.
TEST_F(demo_script, an_x_server_that_reports_no_display_ends_it) {
    const checkout c;
    fs::create_directories(c.path + "/bin");
    std::ofstream(c.path + "/bin/Xvfb") << "#!/bin/sh\necho 'Fatal server error: no screens found' >&2\nexit 1\n";
    fs::permissions(c.path + "/bin/Xvfb", fs::perms::owner_all);
    auto env = c.env();
    env["PATH"] = c.path + "/bin:" + std::getenv("PATH");
    auto demo = c.run(env);
    ASSERT_TRUE(demo->wait(60s));
    EXPECT_EQ(exit_code(demo->status()), 1);
    EXPECT_TRUE(demo->err().ends_with("The private X server (Xvfb) did not start; it said:\n"
                                      "Fatal server error: no screens found\n"))
        << demo->err();
    EXPECT_EQ(demo->out().find("No display: playing"), std::string::npos) << demo->out();
    EXPECT_TRUE(none_carrying_within(c.path, {}, 5s)) << "left behind: " << command_lines(processes_carrying(c.path));
    EXPECT_EQ(c.holding("lumova.mp4"), std::vector<std::string>{});
}
}  // namespace
