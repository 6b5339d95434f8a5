#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.hpp"
#include "support/scratch.hpp"

// tools/sound-route.sh finding a sound server where a user's client would,
// and leaving nothing behind in $HOME or the temporary directory, also
// where XDG_RUNTIME_DIR is unset (a container, a shell outside a login
// session), where a PulseAudio client makes a runtime directory of its own
// just to look. Each case has a private PulseAudio of the same user, or none.
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string route = LUMOVA_SOURCE_DIR "/tools/sound-route.sh";

// Where the case's server is, and so how a client finds it.
enum class server_at {
    nowhere,
    outside_a_session,  // started without XDG_RUNTIME_DIR: behind ~/.config/pulse/<machine>-runtime
    session_dir,        // in $XDG_RUNTIME_DIR/pulse
    client_conf,        // named by the client configuration's default-server
    pulse_server,       // named by PULSE_SERVER
};

struct route_case {
    const char* name;
    server_at where;
    bool names_server;  // the route hands pacat the server in PULSE_SERVER
};

void PrintTo(const route_case& c, std::ostream* os) { *os << c.name; }

// Every name below dir, links not followed.
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        names.push_back(it->path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

class sound_route : public ::testing::TestWithParam<route_case> {
protected:
    void SetUp() override {
        for (const char* tool : {"pulseaudio", "pactl", "pacat", "Xvfb"})
            if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (Debian: pulseaudio, pulseaudio-utils, xvfb)";
        if (fs::exists("/dev/dsp")) GTEST_SKIP() << "/dev/dsp exists here: the route takes it first";
        for (const char* sub : {"/home", "/tmp", "/srv"}) mkdir((dir + sub).c_str(), 0700);
        // Autospawn allowed, as a desktop without a service manager has it:
        // looking must not start a server either.
        std::ofstream conf(dir + "/client.conf");
        conf << "autospawn = yes\n";
        if (GetParam().where == server_at::client_conf) conf << "default-server = unix:" << dir << "/srv/native\n";
        env = {{"HOME", dir + "/home"},
               {"TMPDIR", dir + "/tmp"},
               {"XDG_RUNTIME_DIR", ""},
               {"XDG_CONFIG_HOME", ""},
               {"PULSE_RUNTIME_PATH", ""},
               {"PULSE_SERVER", ""},
               {"PULSE_CLIENTCONFIG", dir + "/client.conf"},
               // The route speaks only where the program will have its window.
               {"DISPLAY", x.display()}};
        const server_at where = GetParam().where;
        if (where != server_at::nowhere) {
            ASSERT_NO_FATAL_FAILURE(start_server(where));
        }
    }

    void TearDown() override {
        if (server) {
            kill(server->pid(), SIGTERM);
            EXPECT_TRUE(server->wait(10s)) << "the server did not end";
        }
        EXPECT_TRUE(none_carrying_within(dir, {}, 3s)) << "left behind: " << command_lines(processes_carrying(dir, {}));
    }

    void start_server(server_at where) {
        std::ofstream(dir + "/server.pa") << "load-module module-native-protocol-unix auth-anonymous=1\n"
                                             "load-module module-null-sink sink_name=lumova\n";
        auto server_env = env;
        if (where == server_at::session_dir) {
            server_env["XDG_RUNTIME_DIR"] = dir + "/srv";
            env["XDG_RUNTIME_DIR"] = dir + "/srv";
        } else if (where != server_at::outside_a_session) {
            server_env["PULSE_RUNTIME_PATH"] = dir + "/srv";
        }
        if (where == server_at::pulse_server) env["PULSE_SERVER"] = "unix:" + dir + "/srv/native";
        server = std::make_unique<process>(private_pulseaudio(dir + "/server.pa"), server_env);
        // Asked by its socket's name, which makes nothing on the client's side.
        const auto end = std::chrono::steady_clock::now() + 15s;
        int status = 1;
        while (status != 0 && std::chrono::steady_clock::now() < end && server->running()) {
            std::this_thread::sleep_for(100ms);
            for (const std::string& socket : sockets())
                run_capture({"pactl", "--server=unix:" + socket, "info"}, env, &status);
        }
        ASSERT_EQ(status, 0) << "the private PulseAudio did not answer:\n" << server->err();
    }

    // The server sockets below the scratch directory.
    std::vector<std::string> sockets() const {
        std::vector<std::string> found;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            if (it->is_socket(ignored) && it->path().filename() == "native") found.push_back(it->path());
        return found;
    }

    std::vector<std::string> left() const {
        std::vector<std::string> all;
        for (const char* sub : {"home", "tmp"})
            for (const std::string& n : tree(dir + "/" + sub)) all.push_back(std::string(sub) + "/" + n);
        return all;
    }

    xserver x;
    scratch_dir scratch{"lumova-route"};
    const std::string dir = scratch.path();
    std::map<std::string, std::string> env;
    std::unique_ptr<process> server;
};
}  // namespace

// The route says whether a server answers and runs the program with what
// pacat needs to reach it; the user's home and temporary directory hold
// what they held before.
TEST_P(sound_route, finds_a_clients_server_leaving_nothing) {
    const route_case& c = GetParam();
    const std::vector<std::string> before = left();
    const std::string server_env = env["PULSE_SERVER"];
    process run({route, "sh", "-c", "echo \"${PULSE_SERVER-unset}\""}, env);
    ASSERT_TRUE(run.wait(30s)) << run.err();
    EXPECT_EQ(exit_code(run.status()), 0) << run.err();
    EXPECT_EQ(run.err(), c.where == server_at::nowhere
                             ? "Silent: there is no /dev/dsp, and no PulseAudio or PipeWire server answers "
                               "(pactl info).\n"
                             : "Sound: through the PulseAudio/PipeWire server (libaoss, pacat).\n");
    const std::string named = c.names_server ? "unix:" + dir + "/srv/native" : server_env;
    EXPECT_EQ(run.out(), (named.empty() ? "unset" : named) + "\n");
    EXPECT_EQ(left(), before);
    // No server of its own started on the way (autospawn).
    const std::set<pid_t> spare = server ? std::set<pid_t>{server->pid()} : std::set<pid_t>{};
    EXPECT_TRUE(none_carrying_within(dir, spare, 3s))
        << "left behind: " << command_lines(processes_carrying(dir, spare));
}

INSTANTIATE_TEST_SUITE_P(
    where, sound_route,
    ::testing::Values(route_case{"no_server", server_at::nowhere, false},
                      route_case{"one_started_outside_a_session", server_at::outside_a_session, false},
                      route_case{"one_in_the_sessions_runtime_dir", server_at::session_dir, false},
                      route_case{"one_named_by_the_client_conf", server_at::client_conf, true},
                      route_case{"one_named_by_pulse_server", server_at::pulse_server, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a display the program will not play: the route names no way to
// the speakers, and the program's own refusal is all that is said.
TEST(sound_route_display, none_or_too_shallow_leaves_the_word_to_the_program) {
    if (!on_path("Xvfb") || !on_path("xwininfo")) GTEST_SKIP() << "needs Xvfb and xwininfo (./test.sh installs them)";
    const xserver shallow(16);
    ASSERT_TRUE(shallow.ok());
    const struct { const char* display; const char* err; } cases[] = {
        {"", "Fehler: Farbtiefe ist -1, nicht 24\n"},
        {shallow.display().c_str(), "Fehler: Farbtiefe ist 16, nicht 24\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        process run({route, lumova_binary()}, {{"DISPLAY", c.display}});
        ASSERT_TRUE(run.wait(30s)) << run.err();
        EXPECT_EQ(exit_code(run.status()), 1);
        EXPECT_EQ(run.err(), c.err);
        EXPECT_EQ(run.out(), "");
    }
}
