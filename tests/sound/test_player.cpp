#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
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

#include <X11/Xlib.h>

// The real program under a private X server, its /dev/dsp mapped by libaoss
// onto a paced pipe into a capture file (see asoundrc.in).
namespace {
using namespace std::chrono_literals;

constexpr const char* libaoss = "/usr/lib/x86_64-linux-gnu/libaoss.so";

// The player's pid from its "Successfully spawned" line; 0 before that line.
pid_t pid_in(const std::string& err) {
    const std::size_t at = err.find("PID:  ");
    if (at == std::string::npos) return 0;
    std::string_view rest = std::string_view(err).substr(at + 6);
    double pid = 0;
    return take_number(rest, pid) && take(rest, "\n") ? static_cast<pid_t>(pid) : 0;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

bool pid_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

bool gone_within(pid_t pid, std::chrono::milliseconds t) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (pid_exists(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A HOME with the .asoundrc that routes /dev/dsp into this stage's capture,
// and a runtime directory beside it for what the sound server's ALSA
// plugin, loaded with libasound, keeps there.
class stage {
public:
    stage() : home("lumova-sound"), dir(home.path()), capture(home.file("capture.raw")) {
        std::ofstream(home.file(".asoundrc"))
            << replace_all(slurp(SOUND_TEST_DIR "/asoundrc.in"), "@CAPTURE@", capture);
        mkdir(home.file("run").c_str(), 0700);
    }

    // refusing: a preload in front of libaoss turns down every request.
    std::map<std::string, std::string> env(const std::string& display, bool sound = true,
                                           bool refusing = false) const {
        std::map<std::string, std::string> e{{"DISPLAY", display}, {"HOME", dir}, {"XDG_RUNTIME_DIR", dir + "/run"}};
        if (sound) {
            e["LD_PRELOAD"] = refusing ? std::string(REFUSING_SHIM) + ":" + libaoss : libaoss;
            // The preloads come before the sanitizer runtime of an
            // instrumented build; what libaoss keeps is not our leak.
            const char* a = std::getenv("ASAN_OPTIONS");
            e["ASAN_OPTIONS"] = std::string(a ? a : "") + ":verify_asan_link_order=0";
            const char* l = std::getenv("LSAN_OPTIONS");
            e["LSAN_OPTIONS"] =
                std::string(l ? l : "") + ":suppressions=" SOUND_TEST_DIR "/lsan.supp:print_suppressions=0";
        }
        return e;
    }

    // No process of this stage (the pv behind the device) is left.
    bool deserted_within(std::chrono::milliseconds t) const {
        const auto end = std::chrono::steady_clock::now() + t;
        for (;;) {
            bool found = false;
            if (DIR* d = opendir("/proc")) {
                while (dirent* e = readdir(d)) {
                    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
                    std::string cmd = slurp(std::string("/proc/") + e->d_name + "/cmdline");
                    if (cmd.find(dir) != std::string::npos) found = true;
                }
                closedir(d);
            }
            if (!found) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

    const scratch_dir home;
    const std::string dir, capture;
};

class player : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "pv"})
            if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (Debian: xvfb, pv)";
        if (access(libaoss, R_OK) != 0) GTEST_SKIP() << "libaoss is not installed (Debian: alsa-oss)";
        xs = std::make_unique<xserver>();
        if (!xs->ok()) GTEST_SKIP() << "Xvfb did not start";
    }

    std::unique_ptr<process> start(bool sound = true) {
        auto p = std::make_unique<process>(std::vector<std::string>{lumova_binary()}, st.env(xs->display(), sound));
        return p;
    }

    // Waits until the player has rendered its first bar; returns its pid.
    pid_t wait_for_music(process& p) {
        // The player's first line and the main process's spawn line race
        // each other onto standard error: wait for both.
        if (!p.wait_for(2, "Musik startet...\n", 20s)) return 0;
        if (!p.wait_for(2, "Successfully spawned player child. PID:  ", 5s)) return 0;
        for (int i = 0; i < 100 && pid_in(p.err()) == 0; ++i) std::this_thread::sleep_for(10ms);
        return pid_in(p.err());
    }

    void press_keys(process& p, int n) {
        const std::string id = find_window(*xs, p);
        ASSERT_FALSE(id.empty()) << "window not found";
        for (int i = 0; i < n; ++i) {
            xdotool(*xs, {"key", "--window", id, "space"});
            std::this_thread::sleep_for(150ms);
        }
    }

    std::unique_ptr<xserver> xs;
    stage st;
};

// The lines a case prints after the music has started, checked against a
// list of patterns: "a|b" takes either line, a leading '?' marks a line that
// the moment of the player's death may or may not bring. SIGCHLD lands
// wherever the player happens to die, so child_ack's line is taken out and
// counted on its own.
struct verdict {
    std::vector<std::string> rest;
    int acks = 0;
};

verdict after_music(const std::string& err, const std::string& ack) {
    verdict v;
    const std::size_t at = err.find("Musik startet...\n");
    if (at == std::string::npos) return v;
    for (std::string l : split_lines(err.substr(at + 17))) {
        while (l.starts_with("...")) l = l.substr(3);  // the pacer's wait marker
        if (l.starts_with("Successfully spawned player child.")) continue;  // may come after the player's first line
        if (l == ack) ++v.acks;
        else v.rest.push_back(l);
    }
    return v;
}

std::string follows(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    std::size_t g = 0;
    for (const std::string& w0 : want) {
        const bool optional = w0.starts_with("?");
        const std::string w = optional ? w0.substr(1) : w0;
        const std::size_t bar = w.find('|');
        const bool hit = g < got.size() && (got[g] == w.substr(0, bar) ||
                                            (bar != std::string::npos && got[g] == w.substr(bar + 1)));
        if (hit) ++g;
        else if (!optional) return "expected \"" + w + "\" at line " + std::to_string(g) + ", got \"" +
                                   (g < got.size() ? got[g] : "(end)") + "\"";
    }
    if (g != got.size()) return "unexpected \"" + got[g] + "\" at line " + std::to_string(g);
    return "";
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
}

// The farewell lines on standard output (the reports are another Part's).
std::vector<std::string> farewells(const std::string& out) {
    std::vector<std::string> v;
    for (const auto& l : split_lines(out))
        if (l.starts_with("Bis bald!") || l.starts_with("Ein Signal")) v.push_back(l);
    return v;
}

// The strongest tone of one channel between lo and hi Hz (Hann window).
double tone(std::vector<double> x, double rate, double lo, double hi) {
    const std::size_t n = x.size();
    double mean = 0;
    for (double v : x) mean += v / static_cast<double>(n);
    for (double& v : x) v -= mean;  // the waves swing around 0x8000
    double best = 0, best_f = 0;
    for (double f = lo; f <= hi; f += 0.1) {
        double re = 0, im = 0;
        const double w = 2 * std::numbers::pi * f / rate;
        for (std::size_t i = 0; i < n; ++i) {
            const double h = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (n - 1));
            re += h * x[i] * std::cos(w * i);
            im += h * x[i] * std::sin(w * i);
        }
        if (re * re + im * im > best) best = re * re + im * im, best_f = f;
    }
    return best_f;
}
}  // namespace

// libaoss takes the four requests; a device that refuses them all still
// stays open, and the samples reach it as sent.
TEST_F(player, opens_spawns_and_plays_the_first_bars) {
    // What the device receives is the generator's stream unchanged: the
    // first three bars come before the first shuffle.
    const std::string want = tune_bars(3);
    for (const bool refusing : {false, true}) {
        SCOPED_TRACE(refusing ? "every request refused" : "libaoss");
        const stage run_stage;
        process p({lumova_binary()}, run_stage.env(xs->display(), true, refusing));
        const pid_t child = wait_for_music(p);
        ASSERT_NE(child, 0) << p.err();
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (slurp(run_stage.capture).size() < 3u * given::bar_bytes && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        kill(p.pid(), SIGTERM);
        ASSERT_TRUE(p.wait(20s));

        // The first scene's "..." may come before the sound's start.
        const std::string err = p.err();
        std::string_view rest = err;
        const std::string spawned = "Successfully spawned player child. PID:  " + std::to_string(child) + "\n";
        double handle = 0;
        EXPECT_TRUE(take(rest, "Sounddevice als Handle Nr. ") && take_number(rest, handle) &&
                    take(rest, " geoeffnet\n") &&
                    take(rest, refusing ? "setfragment?\nsamplesize?\ndspstereo?\ndspspeed?\n" : "") &&
                    (take(rest, "..."), true) &&
                    take(rest, "OSS Sound wird nun im Fork-Modus aktiviert!\n") &&
                    // The two processes' first lines race each other.
                    (take(rest, spawned + "Musik startet...\n") || take(rest, "Musik startet...\n" + spawned)))
            << err;

        const std::string got = slurp(run_stage.capture);
        ASSERT_GE(got.size(), 3u * given::bar_bytes);
        EXPECT_TRUE(got.compare(0, given::bar_bytes, want, 0, given::bar_bytes) == 0) << "the first bar is not row 0's";
        EXPECT_TRUE(got.compare(0, 3 * given::bar_bytes, want) == 0) << "bars 1 and 2 differ";
        EXPECT_TRUE(gone_within(child, 3s));
        EXPECT_TRUE(run_stage.deserted_within(5s));
        if (refusing) continue;

        std::vector<std::uint16_t> words(got.size() / 2);
        std::memcpy(words.data(), got.data(), words.size() * 2);
        constexpr std::size_t bar_words = given::bar_bytes / 2;
        for (std::size_t b = 0; b + bar_words <= words.size(); b += bar_words)
            for (int n = 0; n < 8; ++n)
                for (int i = given::sounding_words; i < given::note_words; ++i)
                    ASSERT_EQ(words[b + given::note_words * n + i], 0x8000) << "bar " << b / bar_words;

        // Each note of the first bar: voice 1 at 45 * 2^(j/12) Hz, voice 2
        // at 90 * 2^(j/12) Hz, in the left channel (every other word).
        const int row1[8] = {24, 12, 19, 15, 24, 0, 19, 0};
        const int row2[8] = {12, 0, 24, 12, 12, 24, 12, 24};
        for (int n = 0; n < 8; ++n) {
            std::vector<double> left;
            for (int i = 0; i < given::sounding_words; i += 2) left.push_back(words[given::note_words * n + i]);
            for (const double f : {45 * std::exp2(row1[n] / 12.0), 90 * std::exp2(row2[n] / 12.0)}) {
                const double found = tone(left, given::sound_rate, f * 0.95, f * 1.05);
                EXPECT_NEAR(found, f, f * 0.005) << "note " << n;
            }
        }
    }
}

TEST_F(player, normal_end_stops_the_player_with_one_sigterm) {
    if (!on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed (Debian: xdotool)";
    auto p = start();
    const pid_t child = wait_for_music(*p);
    ASSERT_NE(child, 0) << p->err();
    press_keys(*p, 8);  // scenes 2 to 9
    ASSERT_TRUE(p->wait(30s)) << p->err();
    ASSERT_TRUE(WIFEXITED(p->status()));
    EXPECT_EQ(WEXITSTATUS(p->status()), 0);
    const verdict v = after_music(
        p->err(), "Child (" + std::to_string(child) + ") has terminated, " + std::to_string(p->pid()) + " waiting for it.");
    EXPECT_EQ(v.acks, 1);
    EXPECT_EQ(follows(v.rest, {"Sigterm (15) caught. Bye bye!"}), "") << joined(v.rest);
    EXPECT_EQ(farewells(p->out()),
              std::vector<std::string>{"Bis bald! [" + std::to_string(child) + ", Kind von " + std::to_string(p->pid()) + "]"});
    EXPECT_TRUE(gone_within(child, 3s));
    EXPECT_TRUE(st.deserted_within(5s));
}

namespace {
// A number from one of /proc/PID's "name: value" files (status, io).
long proc_field(pid_t pid, const char* file, const std::string& name) {
    std::stringstream ss(slurp("/proc/" + std::to_string(pid) + "/" + file));
    for (std::string l; std::getline(ss, l);)
        if (l.starts_with(name + ":")) return std::stol(l.substr(name.size() + 1));
    return -1;
}
}  // namespace

// The blocking write paces the player: once the pipe is full it writes no
// faster than the device plays, its memory stays flat, and at the end
// nothing is left queued to play on.
TEST_F(player, paced_by_the_device_with_nothing_queued_after_the_end) {
    if (!on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed (Debian: xdotool)";
    auto p = start();
    const pid_t child = wait_for_music(*p);
    ASSERT_NE(child, 0) << p->err();
    std::this_thread::sleep_for(2s);  // the pipe fills
    // Measured from here: the first bars touch the player's code and tables
    // for the first time (a megabyte on a busy machine), which is no growth.
    const long rss0 = proc_field(child, "status", "VmRSS");

    const auto t0 = std::chrono::steady_clock::now();
    const long written0 = proc_field(child, "io", "wchar");
    ASSERT_GT(written0, 0);
    long ahead = 0, rss = 0;
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(200ms);
        const long captured = static_cast<long>(slurp(st.capture).size());
        ahead = std::max(ahead, proc_field(child, "io", "wchar") - captured);
        rss = std::max(rss, proc_field(child, "status", "VmRSS"));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = (proc_field(child, "io", "wchar") - written0) / took;
    EXPECT_NEAR(rate, given::sound_bytes_per_second, given::sound_bytes_per_second * 0.2) << "bytes a second from the player";
    EXPECT_LT(ahead, 128 * 1024) << "bytes written but not yet played";
    EXPECT_LT(rss - rss0, 1024) << "kB the player grew by";

    press_keys(*p, 8);
    const auto last_key = std::chrono::steady_clock::now();
    ASSERT_TRUE(p->wait(20s)) << p->err();
    const double ending = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_key).count();
    EXPECT_LT(ending, 4.0) << "seconds from the last key to the end";
    const std::size_t at_exit = slurp(st.capture).size();
    EXPECT_TRUE(st.deserted_within(1s));
    EXPECT_LE(slurp(st.capture).size() - at_exit, 72u * 1024) << "played after the end";
    EXPECT_TRUE(gone_within(child, 1s));
}

TEST_F(player, without_a_device_the_demo_runs_silent) {
    if (!on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed (Debian: xdotool)";
    if (access("/dev/dsp", F_OK) == 0) GTEST_SKIP() << "this machine has a /dev/dsp";
    auto p = start(false);
    ASSERT_TRUE(p->wait_for(2, "OSS Sound wird nun im Fork-Modus aktiviert!\n", 20s)) << p->err();
    press_keys(*p, 8);
    ASSERT_TRUE(p->wait(30s)) << p->err();
    ASSERT_TRUE(WIFEXITED(p->status()));
    EXPECT_EQ(WEXITSTATUS(p->status()), 0);
    std::string err = p->err();
    err = replace_all(err, "...", "");
    EXPECT_TRUE(err.starts_with("Kann /dev/dsp nicht oeffnen!: No such file or directory\n"
                                "OSS Sound wird nun im Fork-Modus aktiviert!\n"))
        << err;
    EXPECT_EQ(err.find("spawned"), std::string::npos);
    std::vector<std::string> labels;
    for (const auto& l : split_lines(p->out()))
        if (l.starts_with("Lumova->")) labels.push_back(l.substr(8, 21));
    EXPECT_EQ(labels, std::vector<std::string>(std::begin(given::labels), std::end(given::labels)));
    EXPECT_TRUE(farewells(p->out()).empty());
}

namespace {
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> v;
    std::stringstream ss(slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t c; ss >> c;) v.push_back(c);
    return v;
}

// Reads lines from fd until its end or the timeout.
std::vector<std::string> read_lines(int fd, std::chrono::milliseconds t) {
    std::string all;
    const auto end = std::chrono::steady_clock::now() + t;
    char buf[256];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    return split_lines(all);
}
}  // namespace

// The main process killed outright: the player notices at the end of its
// bar that init has adopted it and ends with status 1. The program runs in a
// PID namespace of its own under a small init that reports every status it
// reaps, the adopted player's included.
TEST_F(player, orphaned_player_ends_within_a_bar) {
    int rep[2];
    ASSERT_EQ(pipe2(rep, O_CLOEXEC), 0);
    const std::string out = st.home.file("out"), err = st.home.file("err");
    const auto env = st.env(xs->display());
    const std::string bin = lumova_binary();
    const pid_t mid = fork();
    if (mid == 0) {
        if (unshare(CLONE_NEWPID) != 0) {
            dprintf(rep[1], "no\n");
            _exit(1);
        }
        const pid_t init = fork();
        if (init != 0) {
            dprintf(rep[1], "%d\n", init);
            waitpid(init, nullptr, 0);
            _exit(0);
        }
        if (fork() == 0) {
            setpgid(0, 0);
            redirect_std(out, err);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status;
        for (pid_t r; (r = waitpid(-1, &status, 0)) > 0;) dprintf(rep[1], "%d %d\n", r, status);
        _exit(0);
    }
    close(rep[1]);
    std::string line;
    for (char c; read(rep[0], &c, 1) == 1 && c != '\n';) line += c;
    if (line == "no" || line.empty()) {
        waitpid(mid, nullptr, 0);
        close(rep[0]);
        GTEST_SKIP() << "no PID namespace to be had here (unshare needs CAP_SYS_ADMIN)";
    }
    const pid_t init = std::stoi(line);
    struct reaper {
        pid_t init, mid;
        ~reaper() {
            kill(init, SIGKILL);  // takes the whole namespace with it
            waitpid(mid, nullptr, 0);
        }
    } guard{init, mid};

    const auto until = std::chrono::steady_clock::now() + 20s;
    while (slurp(err).find("Musik startet...\n") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    const std::string started = slurp(err);
    const pid_t inner = pid_in(started);
    ASSERT_NE(inner, 0) << started;
    const std::string inner_player = std::to_string(inner);
    const auto kids = children_of(init);
    ASSERT_EQ(kids.size(), 1u);
    std::this_thread::sleep_for(1300ms);

    kill(kids[0], SIGKILL);
    const auto t0 = std::chrono::steady_clock::now();
    while (slurp(err).find("wird jetzt auch beendet\n") == std::string::npos &&
           std::chrono::steady_clock::now() < t0 + 5s)
        std::this_thread::sleep_for(10ms);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The bar being written when the main process died, and at most the
    // one after it while the pipe drains.
    EXPECT_LT(took, 3.0) << "the player should notice within about one bar";

    // init reports the main process (inner pid 2), the player and the pv
    // behind the device, then runs out of children and ends.
    std::map<std::string, int> reaped;
    for (const auto& l : read_lines(rep[0], 10s)) reaped[l.substr(0, l.find(' '))] = std::stoi(l.substr(l.find(' ') + 1));
    close(rep[0]);
    ASSERT_TRUE(reaped.count("2") && reaped.count(inner_player)) << slurp(err);
    EXPECT_TRUE(WIFSIGNALED(reaped["2"]) && WTERMSIG(reaped["2"]) == SIGKILL);
    EXPECT_TRUE(WIFEXITED(reaped[inner_player]) && WEXITSTATUS(reaped[inner_player]) == 1) << reaped[inner_player];

    const verdict v = after_music(slurp(err), "");
    EXPECT_EQ(follows(v.rest, {"Wurde von init adoptiert - Hauptprozess weg?",
                               "Dieser Prozess (" + inner_player + ") wird jetzt auch beendet"}),
              "")
        << joined(v.rest);
    EXPECT_TRUE(farewells(slurp(out)).empty());
    EXPECT_TRUE(st.deserted_within(5s));
}

// How a signal ends both processes. {P} is the player, {M} the main
// process, {T} this test (the main process's parent).
namespace {
enum class how {
    group_sigint,        // Ctrl-C in the middle of a frame slot
    group_sigint_idle,   // Ctrl-C with no slot running
    group_sighup,        // the terminal closed
    sigterm,
    sigquit,
    sigfpe,
    sigsegv,
    sigterm_in_sigint,   // SIGTERM while the SIGINT handler sleeps
};

struct signal_case {
    const char* name;
    how action;
    std::vector<std::string> err;  // after "Musik startet..."
    std::vector<std::string> out;  // farewell lines
    int acks_min, acks_max;        // child_ack's line
    int exit_code;                 // -1: killed by SIGKILL
};

const std::string diag = "TERM=15 QUIT=3 ALRM=14 FPE=8 SEGV=11 ILL=4 INT=2 IOT=6 ABRT=6 STKFLT=16";
const std::string killed = "Error killing child ({P})?|Kind ist fertig.";
// Ctrl-C or a closed terminal reaches the whole group: the player may have
// ended and been reaped before the main process's handler runs, which then
// has no player to deal with and says nothing of it.
const std::string group_killed = "?" + killed;

const signal_case signal_cases[] = {
    {"group_sigint", how::group_sigint,
     {"Sigint[^C] (2) caught. Bye bye!", "Sigint[^C] (2) caught. Bye bye!", group_killed},
     {"?Bis bald! [{P}, Kind von {M}]", "Bis bald! [{M}, Kind von {T}]"}, 1, 1, 0},
    {"group_sigint_idle", how::group_sigint_idle,
     {"Sigint[^C] (2) caught. Bye bye!", "Sigint[^C] (2) caught. Bye bye!", "Kind ist fertig."},
     {"Bis bald! [{P}, Kind von {M}]", "Bis bald! [{M}, Kind von {T}]"}, 1, 1, 0},
    {"group_sighup", how::group_sighup,
     {"Sighup (1) caught. Bye bye!", "Sighup (1) caught. Bye bye!", group_killed},
     {"?Bis bald! [{P}, Kind von {M}]", "Bis bald! [{M}, Kind von {T}]"}, 1, 1, 0},
    {"sigterm", how::sigterm, {"Sigterm (15) caught. Bye bye!", killed}, {"Bis bald! [{M}, Kind von {T}]"}, 1, 1, 0},
    {"sigquit", how::sigquit, {"Sigquit (3) caught. Bye bye!", killed}, {"Bis bald! [{M}, Kind von {T}]"}, 1, 1, 0},
    {"sigfpe", how::sigfpe,
     {"Gleitkomma-Ausrutscher! Signal 8 klingelt fuer {M}, Kind von {T}!", diag, killed},
     {"Ein Signal wurde uebersehen, wie peinlich..."}, 1, 1, 1},
    {"sigsegv", how::sigsegv,
     {"Illegaler Grenzuebertritt! Signal 11 klingelt fuer {M}, Kind von {T}!", diag, killed,
      "Keine Ein-Ausgabe-Begabung! Signal 6 klingelt fuer {M}, Kind von {T}!", diag, "?Kind ist fertig.",
      "Habe abort() verpennt. Jetzt aber echt QUIT.", "Sigquit (3) caught. Bye bye!", "?Kind ist fertig.",
      "Habe QUIT ueberlebt! 10 9 8 7 6 5 4 3 2 1..."},
     {}, 0, 1, -1},
    {"sigterm_in_sigint", how::sigterm_in_sigint,
     {"Sigint[^C] (2) caught. Bye bye!", "Sigterm (15) caught. Bye bye!", killed,
      "Habe abort() verpennt. Jetzt aber echt QUIT.", "Sigquit (3) caught. Bye bye!", "?Kind ist fertig.",
      "Habe QUIT ueberlebt! 10 9 8 7 6 5 4 3 2 1..."},
     {}, 0, 1, -1},
};

void PrintTo(const signal_case& c, std::ostream* os) { *os << c.name; }

class player_signals : public player, public ::testing::WithParamInterface<signal_case> {};
}  // namespace

TEST_P(player_signals, end_both_processes_in_order) {
    const signal_case& c = GetParam();
    auto p = start();
    const pid_t child = wait_for_music(*p);
    ASSERT_NE(child, 0) << p->err();
    const pid_t main = p->pid();
    std::this_thread::sleep_for(1300ms);  // the player is inside its blocking writes, a scene runs

    // Holding the main process until its running slot has ended lets that
    // slot's SIGALRM be handled before the handler starts: no slot is then
    // left to cut its one-second sleep short.
    auto hold_until_idle = [&] {
        kill(main, SIGSTOP);
        std::this_thread::sleep_for(120ms);
    };
    switch (c.action) {
    case how::group_sigint: kill(-main, SIGINT); break;
    case how::group_sighup: kill(-main, SIGHUP); break;
    case how::group_sigint_idle:
        hold_until_idle();
        // The player gets its Ctrl-C once the main process has taken its
        // own, so that it ends during the main process's sleep.
        kill(main, SIGINT);
        kill(main, SIGCONT);
        ASSERT_TRUE(p->wait_for(2, "Sigint", 5s));
        kill(child, SIGINT);
        break;
    case how::sigterm: kill(main, SIGTERM); break;
    case how::sigquit: kill(main, SIGQUIT); break;
    case how::sigfpe: kill(main, SIGFPE); break;
    case how::sigsegv: kill(main, SIGSEGV); break;
    case how::sigterm_in_sigint:
        hold_until_idle();
        kill(main, SIGINT);
        kill(main, SIGCONT);
        ASSERT_TRUE(p->wait_for(2, "Sigint", 5s));
        std::this_thread::sleep_for(200ms);
        kill(main, SIGTERM);
        break;
    }
    ASSERT_TRUE(p->wait(20s)) << p->err();
    if (c.exit_code < 0) {
        ASSERT_TRUE(WIFSIGNALED(p->status())) << p->status();
        EXPECT_EQ(WTERMSIG(p->status()), SIGKILL);
    } else {
        ASSERT_TRUE(WIFEXITED(p->status())) << p->status();
        EXPECT_EQ(WEXITSTATUS(p->status()), c.exit_code);
    }

    auto fill = [&](std::vector<std::string> v) {
        for (auto& l : v)
            l = replace_all(replace_all(replace_all(l, "{P}", std::to_string(child)), "{M}", std::to_string(main)),
                            "{T}", std::to_string(getpid()));
        return v;
    };
    const verdict v =
        after_music(p->err(), "Child (" + std::to_string(child) + ") has terminated, " + std::to_string(main) + " waiting for it.");
    EXPECT_EQ(follows(v.rest, fill(c.err)), "") << joined(v.rest);
    EXPECT_GE(v.acks, c.acks_min);
    EXPECT_LE(v.acks, c.acks_max);
    EXPECT_EQ(follows(farewells(p->out()), fill(c.out)), "") << p->out();

    // Nothing is left behind: the player is reaped (by the main process or,
    // once that has gone, by init), and the pv behind the device has ended.
    EXPECT_TRUE(gone_within(child, 5s)) << "player " << child << " still there";
    EXPECT_TRUE(st.deserted_within(5s));
}

INSTANTIATE_TEST_SUITE_P(table, player_signals, ::testing::ValuesIn(signal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The main process ends in each of the ways a desktop ends it, while this
// test is the child subreaper that systemd --user or a session manager
// would be. Killed outright, it leaves the player to see another parent and
// end within about a bar with the orphan's lines and status 1. Every other
// way ends it in order: the player stopped at once with its SIGTERM and
// reaped before the main process ends, the device closed; the window's loss
// is told in one line of its own.
namespace {
enum class ending {
    sigkill,
    close_request,     // a window manager's close button (openbox, wmctrl -c)
    xkill,             // the server cuts the connection (XKillClient)
    window_destroyed,  // another client destroys the window
    server_gone,
    reader_gone,       // lumova | head: standard output's reader goes, the demo plays on
};

struct end_case {
    const char* name;
    ending how;
    int exit_code;     // of the main process; -1 when SIGKILL ends it
    std::string line;  // the main process's last line on standard error
};

const end_case end_cases[] = {
    {"sigkill", ending::sigkill, -1, ""},
    {"close_request", ending::close_request, 0, ""},
    {"xkill", ending::xkill, 1, "Fehler: Verbindung zum X-Server verloren!"},
    {"window_destroyed", ending::window_destroyed, 1, "Fehler: Das Fenster wurde von aussen geschlossen!"},
    {"server_gone", ending::server_gone, 1, "Fehler: Verbindung zum X-Server verloren!"},
    {"reader_gone", ending::reader_gone, 1, "lumova: write error: Broken pipe"},
};

void PrintTo(const end_case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> sockets_of(pid_t pid) {
    std::vector<std::string> v;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char to[128] = {};
            if (readlink((dir + "/" + e->d_name).c_str(), to, sizeof to - 1) > 0 && std::strncmp(to, "socket:", 7) == 0)
                v.push_back(to);
        }
        closedir(d);
    }
    return v;
}

// The window manager the close button belongs to, managing x once it answers.
std::unique_ptr<process> window_manager(const xserver& x) {
    auto wm = std::make_unique<process>(std::vector<std::string>{"openbox"},
                                        std::map<std::string, std::string>{{"DISPLAY", x.display()}});
    for (int i = 0; i < 100; ++i) {
        int status = 1;
        run_capture({"wmctrl", "-m"}, {{"DISPLAY", x.display()}}, &status);
        if (status == 0) return wm;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

void destroy_window(const xserver& x, const std::string& win) {
    Display* d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    XDestroyWindow(d, std::stoul(win));
    XCloseDisplay(d);
}

class player_end : public player, public ::testing::WithParamInterface<end_case> {};
}  // namespace

TEST_P(player_end, the_player_ends_with_the_main_process) {
    const end_case& c = GetParam();
    for (const char* tool : {"xdotool", "xkill", "openbox", "wmctrl"})
        if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (./test.sh installs it)";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::unique_ptr<process> wm;
    if (c.how == ending::close_request) {
        ASSERT_TRUE(wm = window_manager(*xs)) << "openbox did not start";
    }
    // Standard output into a FIFO this test reads, so that its reader can go.
    const std::string fifo = st.home.file("stdout");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    process p({"/bin/sh", "-c", "exec \"$0\" > \"$1\"", lumova_binary(), fifo}, st.env(xs->display()));
    const pid_t child = wait_for_music(p);
    ASSERT_NE(child, 0) << p.err();
    const std::string win = find_window(*xs, p);
    ASSERT_FALSE(win.empty());

    // The window's connection stays with the main process alone.
    const std::vector<std::string> main_sockets = sockets_of(p.pid()), player_sockets = sockets_of(child);
    ASSERT_FALSE(main_sockets.empty());
    for (const std::string& s : player_sockets)
        EXPECT_EQ(std::count(main_sockets.begin(), main_sockets.end(), s), 0) << s << " is shared with the player";

    std::this_thread::sleep_for(1300ms);  // the player is inside its blocking writes
    const std::map<std::string, std::string> on{{"DISPLAY", xs->display()}};
    switch (c.how) {
    case ending::sigkill: kill(p.pid(), SIGKILL); break;
    case ending::close_request: run_capture({"wmctrl", "-c", "Mirks Effekte Sammlung"}, on); break;
    case ending::xkill: run_capture({"xkill", "-id", win}, on); break;
    case ending::window_destroyed: ASSERT_NO_FATAL_FAILURE(destroy_window(*xs, win)); break;
    case ending::server_gone: xs.reset(); break;
    case ending::reader_gone:
        close(reader);
        reader = -1;
        for (int scene = 2; scene <= 9; ++scene) xdotool(*xs, {"key", "--window", win, "space"});
        break;
    }
    ASSERT_TRUE(p.wait(10s)) << p.err();
    const auto main_end = std::chrono::steady_clock::now();
    if (reader >= 0) close(reader);
    const std::string err = p.err();
    if (c.exit_code < 0) EXPECT_EQ(killed_by(p.status()), SIGKILL) << p.status();
    else EXPECT_EQ(exit_code(p.status()), c.exit_code) << p.status() << "\n" << err;
    if (!c.line.empty()) {
        const verdict v = after_music(err, "");
        EXPECT_EQ(std::count(v.rest.begin(), v.rest.end(), c.line), 1) << err;
    }
    EXPECT_EQ(err.find("XIO:"), std::string::npos) << err;

    // The lines about the player's end, once it has ended.
    auto player_lines = [&] {
        std::vector<std::string> lines;
        for (const std::string& l : after_music(p.err(), "").rest)
            if (l.starts_with("Wurde von init") || l.starts_with("Dieser Prozess") || l.starts_with("Sigterm") ||
                l.starts_with("Child ("))
                lines.push_back(l);
        return lines;
    };
    if (c.how == ending::sigkill) {
        int status = -1;
        while (waitpid(child, &status, WNOHANG) != child && std::chrono::steady_clock::now() < main_end + 5s)
            std::this_thread::sleep_for(10ms);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - main_end).count();
        ASSERT_EQ(exit_code(status), 1) << "player " << child << " after " << took << " s\n" << err;
        // The bar being written when the main process went (0.2 to 1.3 s
        // here), with slack for the device's buffer.
        EXPECT_LT(took, 2.5);
        EXPECT_EQ(player_lines(), (std::vector<std::string>{"Wurde von init adoptiert - Hauptprozess weg?",
                                                          "Dieser Prozess (" + std::to_string(child) +
                                                              ") wird jetzt auch beendet"}));
    } else {
        // Reaped by the main process before it ended, so gone already.
        EXPECT_FALSE(pid_exists(child)) << "player " << child << " outlived the main process";
        EXPECT_EQ(player_lines(), (std::vector<std::string>{"Sigterm (15) caught. Bye bye!",
                                                          "Child (" + std::to_string(child) + ") has terminated, " +
                                                              std::to_string(p.pid()) + " waiting for it."}));
    }
    EXPECT_TRUE(st.deserted_within(5s));
}

INSTANTIATE_TEST_SUITE_P(table, player_end, ::testing::ValuesIn(end_cases),
                         [](const auto& info) { return std::string(info.param.name); });
