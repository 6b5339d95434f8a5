#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/given.hpp"
#include "support/proc.hpp"
#include "support/scratch.hpp"
#include "support/text.hpp"
#include "support/tune.hpp"

// Where lumova-render's files go, and how it ends when output or the process
// is cut short. Every node a case writes to is made in its own scratch
// directory: the suite runs as root, and a tool that replaced its target
// would destroy the machine's own.
namespace {
using namespace std::chrono_literals;

// One line per entry: the name and what it is, so that a node replaced by
// a file, a lost mode or a broken link shows in the comparison.
std::vector<std::string> describe(const scratch_dir& d) {
    std::vector<std::string> v;
    for (const std::string& name : d.entries()) {
        const std::string path = d.file(name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        char line[600];
        if (S_ISLNK(st.st_mode)) {
            char to[512] = {};
            const bool read = readlink(path.c_str(), to, sizeof to - 1) >= 0;
            std::snprintf(line, sizeof line, "%s -> %s", name.c_str(), read ? to : "(unreadable)");
        } else if (S_ISFIFO(st.st_mode)) {
            std::snprintf(line, sizeof line, "%s fifo", name.c_str());
        } else if (S_ISCHR(st.st_mode)) {
            std::snprintf(line, sizeof line, "%s char %u,%u", name.c_str(), major(st.st_rdev), minor(st.st_rdev));
        } else {
            std::snprintf(line, sizeof line, "%s %03o%s", name.c_str(), st.st_mode & 0777,
                          st.st_nlink > 1 ? " linked" : "");
        }
        v.push_back(line);
    }
    return v;
}

void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    fchmod(fd, mode);
    close(fd);
}

// The one-bar WAV as written to a plain new file; its samples are the tune's.
const std::string& one_bar_wav() {
    static const std::string wav = [] {
        scratch_dir d("lumova-output");
        run_to_end({render_binary(), "--wav", d.file("ref.wav"), "--bars", "1"});
        return slurp(d.file("ref.wav"));
    }();
    return wav;
}

const std::string long_name(255, 'n');

struct target_case {
    const char* what;
    void (*prepare)(const scratch_dir& d);
    const char* arg;             // '@' stands for the scratch directory
    int exit_code;
    const char* lands;           // the name that must hold the WAV, "" for none
    std::vector<std::string> after;  // describe() of the directory afterwards
    const char* message = "";
    bool device = false;         // made with mknod, which only root may do
};

const target_case target_cases[] = {
    {"absent", [](const scratch_dir&) {}, "@/new.wav", 0, "new.wav", {"new.wav 644"}},
    {"regular file", [](const scratch_dir& d) { put(d.file("old.wav"), "old"); }, "@/old.wav", 0, "old.wav",
     {"old.wav 644"}},
    {"private file keeps its mode", [](const scratch_dir& d) { put(d.file("mine.wav"), "old", 0600); },
     "@/mine.wav", 0, "mine.wav", {"mine.wav 600"}},
    {"symlink is written through",
     [](const scratch_dir& d) {
         put(d.file("real.wav"), "old", 0640);
         ASSERT_EQ(symlink("real.wav", d.file("link.wav").c_str()), 0);
     },
     "@/link.wav", 0, "real.wav", {"link.wav -> real.wav", "real.wav 640"}},
    {"dangling symlink makes its target",
     [](const scratch_dir& d) { ASSERT_EQ(symlink("made.wav", d.file("link.wav").c_str()), 0); }, "@/link.wav", 0, "made.wav",
     {"link.wav -> made.wav", "made.wav 644"}},
    {"hard link stays shared",
     [](const scratch_dir& d) {
         put(d.file("a.wav"), "old");
         ASSERT_EQ(link(d.file("a.wav").c_str(), d.file("b.wav").c_str()), 0);
     },
     "@/b.wav", 0, "a.wav", {"a.wav 644 linked", "b.wav 644 linked"}},
    {"fifo", [](const scratch_dir& d) { mkfifo(d.file("fifo").c_str(), 0644); }, "@/fifo", 0, "fifo",
     {"fifo fifo"}},
    {"null device", [](const scratch_dir& d) { make_char_device(d.file("null"), 1, 3); }, "@/null", 0, "",
     {"null char 1,3"}, "", true},
    {"full device", [](const scratch_dir& d) { make_char_device(d.file("full"), 1, 7); }, "@/full", 2, "",
     {"full char 1,7"}, "cannot write '@/full': No space left on device", true},
    // /dev/stdout is this link; one of our own keeps a fault away from /dev.
    {"standard output", [](const scratch_dir& d) { ASSERT_EQ(symlink("/proc/self/fd/1", d.file("stdout").c_str()), 0); },
     "@/stdout", 0, "(stdout)", {"stdout -> /proc/self/fd/1"}},
    {"name of 255 characters", [](const scratch_dir&) {}, "@/{255}", 0, "{255}", {"{255} 644"}},
    {"name of 256 characters", [](const scratch_dir&) {}, "@/{255}x", 2, "", {},
     "cannot write '@/{255}x': File name too long"},
};

std::string names_long(std::string s) {
    for (std::size_t at; (at = s.find("{255}")) != std::string::npos;) s.replace(at, 5, long_name);
    return s;
}

TEST(render_output, each_kind_of_target_is_written_as_it_is) {
    ASSERT_EQ(one_bar_wav().size(), 44u + given::bar_bytes);
    ASSERT_EQ(one_bar_wav().substr(44), tune_bars(1));
    umask(022);
    const bool devices = [] {
        const scratch_dir d("lumova-output");
        return make_char_device(d.file("null"), 1, 3);
    }();
    for (const target_case& c : target_cases) {
        SCOPED_TRACE(c.what);
        if (c.device && !devices) continue;
        scratch_dir d("lumova-output");
        c.prepare(d);
        const std::string arg = names_long(with_dir(c.arg, d.path()));
        const bool fifo = std::string(c.lands) == "fifo";
        std::string got;
        std::thread reader;
        if (fifo) reader = std::thread([&] { got = slurp(arg); });
        const run_result r = run_to_end({render_binary(), "--wav", arg, "--bars", "1"});
        if (fifo) {
            // Unblocks a reader the tool never came to.
            if (const int fd = open(arg.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
            reader.join();
        }
        ASSERT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(names_long(with_dir(c.message, d.path()))), std::string::npos) << r.err;
        const std::string lands = names_long(c.lands);
        const std::string landed = lands == "(stdout)" ? r.out : fifo ? got : lands.empty() ? "" : slurp(d.file(lands));
        EXPECT_TRUE(lands.empty() || landed == one_bar_wav()) << landed.size() << " bytes in " << lands;
        std::vector<std::string> after;
        for (const std::string& line : c.after) after.push_back(names_long(line));
        EXPECT_EQ(describe(d), after);
    }
    if (!devices) GTEST_SKIP() << "the device cases: " << no_device_nodes;
}

TEST(render_output, two_outputs_naming_one_file_are_refused) {
    const struct { const char* what; void (*prepare)(const scratch_dir&); std::vector<std::string> args; } cases[] = {
        {"the same new name", [](const scratch_dir&) {}, {"--wav", "@/a.png", "--bars", "1", "--sheet", "@/./a.png"}},
        {"a link to the other",
         [](const scratch_dir& d) {
             put(d.file("a.png"), "old");
             ASSERT_EQ(symlink("a.png", d.file("b.png").c_str()), 0);
         },
         {"--sheet", "@/a.png", "--wav", "@/b.png", "--bars", "1"}},
        {"a frame and the sheet", [](const scratch_dir&) {}, {"--frame", "1:0", "--out", "@", "--sheet", "@/lumova-1-0000.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir d("lumova-output");
        c.prepare(d);
        const std::vector<std::string> before = describe(d);
        std::vector<std::string> argv{render_binary()};
        for (const std::string& a : c.args) argv.push_back(with_dir(a, d.path()));
        const run_result r = run_to_end(argv);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find("name the same file"), std::string::npos) << r.err;
        EXPECT_EQ(describe(d), before);
        if (!before.empty()) {
            EXPECT_EQ(slurp(d.file("a.png")), "old");
        }
    }
}

bool staging(const scratch_dir& d) {
    for (const std::string& n : d.entries())
        if (n.find(".tmp-") != std::string::npos) return true;
    return false;
}

// A signal that ends the tool takes the temporary file with it; one the
// caller set to be ignored stays ignored.
TEST(render_output, an_ending_signal_leaves_no_temporary_file) {
    const struct { const char* what; const char* shell; int send; int ends_by; } cases[] = {
        {"SIGQUIT", "exec \"$@\"", SIGQUIT, SIGQUIT},
        {"SIGHUP ignored by the caller, then SIGTERM", "trap '' HUP; exec \"$@\"", SIGHUP, SIGTERM},
        {"file size limit", "ulimit -f 64; exec \"$@\"", 0, SIGXFSZ},
    };
    for (int sig : {SIGQUIT, SIGHUP, SIGTERM, SIGXFSZ}) signal(sig, SIG_DFL);  // as a user's shell passes them on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir d("lumova-output");
        // 10000 bars take seconds to write: time to find the file and signal.
        process p({"/bin/sh", "-c", std::string("ulimit -c 0; ") + c.shell, "sh", render_binary(), "--wav", d.file("tune.wav"), "--bars", "10000"});
        if (c.send) {
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (!staging(d) && p.running() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(1ms);
            ASSERT_TRUE(staging(d)) << p.err();
            kill(p.pid(), c.send);
            if (c.send != c.ends_by) {
                std::this_thread::sleep_for(200ms);
                ASSERT_TRUE(p.running()) << "ended by an ignored signal";
                kill(p.pid(), c.ends_by);
            }
        }
        ASSERT_TRUE(p.wait(30s));
        EXPECT_EQ(killed_by(p.status()), c.ends_by) << p.status();
        EXPECT_EQ(d.entries(), std::vector<std::string>{});
    }
}

// The tool's own memory is its failure (2); the scenes' memory ends the run
// as it ends the demo, with the scene's own words and status 1, which the
// help names. Either way the video being staged goes.
TEST(render_output, out_of_memory_is_reported_and_leaves_no_file) {
    const struct { const char* site; int exit_code; const char* err; const char* out; } cases[] = {
        {"sheet", 2, "lumova-render: out of memory for the contact sheet\n", ""},
        {"framebuffer", 1, "Fehler: No RAM for X-Buffers!\n", ""},
        {"plasma_field", 1, "Plasma: Low Memory!", ""},
        {"fire_maps", 1, "Fire: Low Memory!", ""},
        {"atlas", 1, "", "Not enough memory for WARPED effects, sorry.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        scratch_dir d("lumova-output");
        process p({LUMOVA_BINARY_DIR "/src/lumova_render_failing", "--sheet", d.file("sheet.png"), "--video",
                   d.file("v.mkv")},
                  {{"LUMOVA_FAIL_ALLOC", c.site}});
        ASSERT_TRUE(p.wait(60s));
        EXPECT_EQ(exit_code(p.status()), c.exit_code);
        EXPECT_EQ(p.err(), c.err);
        EXPECT_EQ(p.out(), c.out);
        EXPECT_EQ(d.entries(), std::vector<std::string>{});
    }
    const run_result help = run_to_end({render_binary(), "--help"});
    EXPECT_NE(help.out.find("1 when the scenes run out of memory"), std::string::npos) << help.out;
}

// Another user's file in a sticky directory cannot be replaced by a rename:
// refused before the scenes run, not after. Only root can set that up.
TEST(render_output, a_file_the_rename_cannot_replace_is_refused_first) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to one user and run the tool as another";
    scratch_dir d("lumova-output");
    ASSERT_EQ(chmod(d.path().c_str(), 01777), 0);
    put(d.file("theirs.png"), "old", 0666);
    ASSERT_EQ(chown(d.file("theirs.png").c_str(), 1, 1), 0);
    const std::string bin = render_binary(), sheet = d.file("theirs.png");
    const child_outcome r = in_child([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(98);
        execl(bin.c_str(), bin.c_str(), "--sheet", sheet.c_str(), "--hashes", static_cast<char*>(nullptr));
    });
    EXPECT_EQ(exit_code(r.status), 2);
    EXPECT_EQ(r.err, "lumova-render: cannot write '" + sheet + "': Operation not permitted\n");
    EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes of hashes: the scenes were played";
    EXPECT_EQ(describe(d), std::vector<std::string>{"theirs.png 666"});
    EXPECT_EQ(slurp(sheet), "old");
}

// A working directory deeper than PATH_MAX: relative names still work,
// though no absolute one reaches them.
TEST(render_output, relative_names_below_a_path_longer_than_path_max) {
    scratch_dir d("lumova-output");
    const std::string level(200, 'd');
    const int depth = PATH_MAX / 200 + 2;
    auto descend = [&] {
        if (chdir(d.path().c_str()) != 0) _exit(97);
        for (int i = 0; i < depth; ++i)
            if ((mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) || chdir(level.c_str()) != 0) _exit(97);
    };
    const std::string bin = render_binary();
    const child_outcome r = in_child([&] {
        descend();
        execl(bin.c_str(), bin.c_str(), "--wav", "t.wav", "--bars", "1", "--sheet", "./s.png", static_cast<char*>(nullptr));
    });
    EXPECT_EQ(exit_code(r.status), 0) << r.err;
    const child_outcome got = in_child([&] {
        descend();
        const std::string wav = slurp("t.wav");
        std::fwrite(wav.data(), 1, wav.size(), stdout);
        std::fflush(stdout);
        struct stat st;
        _exit(stat("s.png", &st) == 0 && st.st_size > 0 ? 0 : 1);
    });
    EXPECT_EQ(exit_code(got.status), 0) << "no sheet";
    EXPECT_TRUE(got.out == one_bar_wav()) << got.out.size() << " bytes";
    // Too deep for a removal by path: emptied from the bottom up.
    in_child([&] {
        descend();
        unlink("t.wav");
        unlink("s.png");
        for (int i = 0; i < depth; ++i)
            if (chdir("..") != 0 || rmdir(level.c_str()) != 0) _exit(1);
        _exit(0);
    });
    EXPECT_EQ(d.entries(), std::vector<std::string>{});
}

// Hashes into a pipe whose reader has gone (SIGPIPE ignored): the scenes
// stop at the first failed write, so the last frame, asked for after more
// hashes than standard output's buffer holds, is never written.
TEST(render_output, a_failed_standard_output_stops_the_scenes) {
    scratch_dir d("lumova-output");
    const run_result r = run_to_end({"/bin/sh", "-c",
                                     "trap '' PIPE; { \"$0\" --hashes --frame 9:2517 --out \"$1\"; echo \"status $?\" >&2; } | :",
                                     render_binary(), d.path()});
    EXPECT_EQ(r.err, "lumova-render: write error: Broken pipe\nstatus 2\n");
    EXPECT_EQ(d.entries(), std::vector<std::string>{});
}

// Output asked for on a standard output that was closed at the start is not
// lost in silence; with every output in a file a closed one does no harm.
TEST(render_output, a_closed_standard_output_is_a_write_error) {
    const std::vector<std::vector<std::string>> asks = {
        {"--help"}, {"--version"}, {"--list"}, {"--hashes"}, {"--bench"},
        {"--wav", "-", "--bars", "1"}, {"--sheet", "-"}, {"--video", "-", "--clip", "1:0:2"},
    };
    for (const auto& ask : asks) {
        SCOPED_TRACE(ask[0]);
        std::vector<std::string> argv{render_binary()};
        argv.insert(argv.end(), ask.begin(), ask.end());
        const child_outcome r = in_child([&] {
            close(1);
            exec_argv(argv);
        });
        EXPECT_EQ(exit_code(r.status), 2);
        EXPECT_EQ(r.err, "lumova-render: write error: Bad file descriptor\n");
    }
    scratch_dir d("lumova-output");
    const std::string bin = render_binary(), wav = d.file("t.wav");
    const child_outcome files = in_child([&] {
        close(1);
        execl(bin.c_str(), bin.c_str(), "--wav", wav.c_str(), "--bars", "1", static_cast<char*>(nullptr));
    });
    EXPECT_EQ(exit_code(files.status), 0) << files.err;
    EXPECT_TRUE(slurp(wav) == one_bar_wav()) << slurp(wav).size() << " bytes";
}

// Standard streams: closed ones are not taken by the files the tool opens,
// and output that could not be written is an error.
TEST(render_output, standard_streams) {
    scratch_dir d("lumova-output");
    const std::string bin = render_binary(), wav = d.file("tune.wav"), full = d.file("full");
    const bool have_full = make_char_device(full, 1, 7);

    const child_outcome closed = in_child([&] {
        close(0);
        close(1);
        close(2);
        execl(bin.c_str(), bin.c_str(), "--wav", wav.c_str(), "--bars", "1", static_cast<char*>(nullptr));
    });
    EXPECT_EQ(exit_code(closed.status), 0);
    EXPECT_TRUE(slurp(wav) == one_bar_wav()) << "the WAV holds " << slurp(wav).size() << " bytes";

    if (have_full) {
        const child_outcome to_full = in_child([&] {
            const int fd = open(full.c_str(), O_WRONLY);
            dup2(fd, 1);
            execl(bin.c_str(), bin.c_str(), "--help", static_cast<char*>(nullptr));
        });
        EXPECT_EQ(exit_code(to_full.status), 2);
        EXPECT_EQ(to_full.err, "lumova-render: write error: No space left on device\n");
    }

    // With SIGPIPE ignored, a reader that has gone is a write error too.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    const child_outcome to_gone = in_child([&] {
        signal(SIGPIPE, SIG_IGN);
        dup2(fds[1], 1);
        execl(bin.c_str(), bin.c_str(), "--help", static_cast<char*>(nullptr));
    });
    close(fds[1]);
    EXPECT_EQ(exit_code(to_gone.status), 2);
    EXPECT_EQ(to_gone.err, "lumova-render: write error: Broken pipe\n");
    if (!have_full) {
        EXPECT_EQ(describe(d), std::vector<std::string>{"tune.wav 644"});
        GTEST_SKIP() << "the full device's case: " << no_device_nodes;
    }
    EXPECT_EQ(describe(d), (std::vector<std::string>{"full char 1,7", "tune.wav 644"}));
}
}  // namespace
