/*
 * Checks the sound device layer by the text it prints, the status it ends with and the bytes that
 * reach a scratch file or FIFO in the device's place. Each case hands in_child a function that
 * does the work and, where it can, packs its own findings into the exit code or a printed line;
 * the gtest expectations stay in the parent, since a failure recorded in the fork would be lost
 * with it. DSP, CHILD and rausda are state of the whole process, so every fork starts from values
 * that no earlier case has touched. The refusal lines printed on opening also serve as the mark
 * after which a case's own messages begin.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform.hpp"
#include "sound/oss.hpp"
#include "support/child.hpp"
#include "support/proc.hpp"
#include "support/scratch.hpp"

// Everything here ends or rewires a process, so each case runs in a forked
// child whose standard output and error go to files.
namespace {

// An empty regular file to stand in for the device (opened without O_CREAT).
std::string empty_device(const scratch_dir& s) {
    const std::string p = s.file("dsp");
    close(open(p.c_str(), O_WRONLY | O_CREAT, 0644));
    return p;
}

// One line for each configuration request, in the order they are sent. Tests search for this text
// to cut off the opening messages, so a change of order breaks them all.
const std::string four_refusals = "setfragment?\nsamplesize?\ndspstereo?\ndspspeed?\n";
// Printed after each fault message. IOT and ABRT are two names for the same Linux signal, hence 6
// twice.
const std::string diag = "TERM=15 QUIT=3 ALRM=14 FPE=8 SEGV=11 ILL=4 INT=2 IOT=6 ABRT=6 STKFLT=16\n";

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

TEST(oss_device, missing_device_leaves_sound_off) {
    const child_outcome r = in_child([] {
        oss_open_path("/nonexistent/dsp");
        const char block[4] = {1, 2, 3, 4};
        oss_send(block, 4);
        int calls = 0;
        // The callback captures nothing, so it can reach the local count only through a static
        // pointer.
        static int* counter = &calls;
        oss_fillbuffer([] { ++*counter; });
        const auto t0 = std::chrono::steady_clock::now();
        oss_close();
        oss_forkplayer([] {});
        // With no player recorded, oss_close must return without its pause; the limit of half a
        // second would catch one.
        _exit(DSP == -1 && CHILD == 0 && calls == 0 && seconds_since(t0) < 0.5 ? 0 : 1);
    });
    EXPECT_EQ(exit_code(r.status), 0);
    EXPECT_EQ(r.err, "Kann /nonexistent/dsp nicht oeffnen!: No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

// A regular file or a FIFO takes none of the configuration requests, yet
// stays the device and receives the samples as sent.
TEST(oss_device, refused_requests_in_order_and_the_samples_still_written) {
    for (const bool fifo : {false, true}) {
        const scratch_dir s("lumova-oss");
        const std::string dev = fifo ? s.file("dsp") : empty_device(s);
        int reader = -1;
        if (fifo) {
            ASSERT_EQ(mkfifo(dev.c_str(), 0644), 0);
            // The reader has to exist first, because opening a FIFO for writing waits for one.
            // O_NONBLOCK lets this open return although there is no writer yet. The 5000 bytes fit
            // into a Linux pipe's usual capacity, so the child can finish before anything is read.
            reader = open(dev.c_str(), O_RDONLY | O_NONBLOCK);
        }
        const child_outcome r = in_child([&] {
            oss_open_path(dev.c_str());
            // Kept because oss_close sets DSP to -1, and the check below needs the old number to
            // see that the descriptor itself is closed.
            const int fd = DSP;
            std::vector<char> block(5000);
            // The pattern repeats only after 256 bytes, as 7 is odd: byte 36 is 252, byte 37 is
            // 259 - 256 = 3. Bytes lost or moved therefore show up in the comparison or in the
            // size.
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
            oss_send(block.data(), 5000);
            oss_close();
            const bool closed = DSP == -1 && fcntl(fd, F_GETFD) == -1;
            // A second close, with DSP already -1, must do nothing.
            oss_close();
            _exit(closed ? 0 : 1);
        });
        EXPECT_EQ(exit_code(r.status), 0) << (fifo ? "fifo" : "file");
        // The handle number may differ from run to run, so the first line is checked by its
        // beginning and end only.
        const std::string opened = r.err.substr(0, r.err.find('\n') + 1);
        EXPECT_TRUE(opened.starts_with("Sounddevice als Handle Nr. ") && opened.ends_with(" geoeffnet\n")) << opened;
        EXPECT_EQ(r.err.substr(opened.size()), four_refusals);
        std::string got;
        if (fifo) {
            char buf[8192];
            // The child has ended, so no writer is left: read returns 0 once the pipe is empty,
            // and the loop stops there.
            ssize_t n;
            while ((n = read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
            close(reader);
        } else {
            got = slurp(dev);
        }
        ASSERT_EQ(got.size(), 5000u);
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<char>(i * 7)) << i;
    }
}

// A file size limit turns the device into one that takes only part of a
// block, then refuses with an error that is not retried.
TEST(oss_device, short_write_drops_the_rest_and_other_errors_abandon_the_block) {
    const scratch_dir s("lumova-oss");
    const std::string dev = empty_device(s);
    const child_outcome r = in_child([&] {
        // By default SIGXFSZ would kill the process at the limit. Ignored, it leaves write to fail
        // with EFBIG, the "File too large" expected below.
        signal(SIGXFSZ, SIG_IGN);
        // The limit holds for every file the child writes, its captured standard error included,
        // so the messages must stay under 1000 bytes as well.
        const rlimit lim{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &lim);
        oss_open_path(dev.c_str());
        std::vector<char> block(4000, 'x');
        // The first block gets 1000 of its 4000 bytes in and the other 3000 are dropped. The
        // second starts at the limit, so its write fails outright.
        oss_send(block.data(), 4000);
        oss_send(block.data(), 4000);
        _exit(0);
    });
    EXPECT_EQ(exit_code(r.status), 0);
    const std::string tail = r.err.substr(r.err.find(four_refusals) + four_refusals.size());
    EXPECT_EQ(tail, "Only 1000 of 4000 bytes written to DSP"
                    "DSP write error : File too large\n");
    EXPECT_EQ(slurp(dev).size(), 1000u);
}

TEST(oss_device, interrupted_write_is_reported_and_sent_again_whole) {
    const scratch_dir s("lumova-oss");
    const std::string dev = s.file("dsp");
    ASSERT_EQ(mkfifo(dev.c_str(), 0644), 0);
    const child_outcome r = in_child([&] {
        const int reader = open(dev.c_str(), O_RDONLY | O_NONBLOCK);
        oss_open_path(dev.c_str());
        // Fill the pipe so the next write blocks before its first byte.
        const int filler = open(dev.c_str(), O_WRONLY | O_NONBLOCK);
        // Whole 4096-byte writes stop when less than that is free, and the single bytes then use
        // up the remainder. A write of 600 bytes is within PIPE_BUF and goes in whole or not at
        // all, so the signal finds nothing written and the call fails with EINTR instead of a
        // short count.
        const std::vector<char> junk(4096, 'j');
        std::size_t queued = 0;
        for (ssize_t w; (w = write(filler, junk.data(), junk.size())) > 0;) queued += static_cast<std::size_t>(w);
        for (ssize_t w; (w = write(filler, junk.data(), 1)) > 0;) queued += static_cast<std::size_t>(w);
        struct sigaction sa{};
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: the write fails with EINTR
        // Fires once, after 100 ms, while the write is blocked. Draining starts only at 300 ms, so
        // the first attempt is interrupted and the repeated one finds room.
        const itimerval once{{0, 0}, {0, 100000}};
        setitimer(ITIMER_REAL, &once, nullptr);
        std::size_t drained = 0;
        std::string tail;
        std::thread drain([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Clears O_NONBLOCK, so that the reads below wait for data.
            fcntl(reader, F_SETFL, 0);
            char buf[4096];
            while (drained < queued) {
                // Never asks for more than the junk still queued, or the read could swallow the
                // start of the block.
                const ssize_t n = read(reader, buf, std::min(sizeof buf, queued - drained));
                if (n <= 0) break;
                drained += static_cast<std::size_t>(n);
            }
            char b[600];
            std::size_t got = 0;
            // Counts to 600 because the end of the file cannot come: this process still holds
            // write ends of the FIFO.
            while (got < sizeof b) {
                const ssize_t n = read(reader, b + got, sizeof b - got);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            tail.assign(b, got);
        });
        const std::string block(600, 'b');
        oss_send(block.data(), 600);
        drain.join();
        _exit(tail == block ? 0 : 1);
    });
    EXPECT_EQ(exit_code(r.status), 0);
    EXPECT_TRUE(r.err.ends_with(four_refusals + "DSP write error : Interrupted system call\n")) << r.err;
}

// oss_close stops a recorded player: one SIGTERM when it ends at once
// (child_ack clears CHILD during the pause), a second one when it does not.
TEST(oss_device, close_signals_a_recorded_player_until_it_is_reaped) {
    for (const bool stubborn : {false, true}) {
        const child_outcome r = in_child([&] {
            int pipefd[2], ready[2];
            if (pipe(pipefd) != 0 || pipe(ready) != 0) _exit(2);
            const pid_t kid = fork();
            if (kid == 0) {
                // Static, so that the handler, a lambda without captures, can reach it.
                static volatile std::sig_atomic_t terms = 0;
                if (stubborn) {
                    struct sigaction sa{};
                    sa.sa_handler = [](int) { terms = terms + 1; };
                    sigaction(SIGTERM, &sa, nullptr);
                }
                // Tells the parent that the handler is in place; a SIGTERM sent sooner would kill
                // the stubborn player too.
                if (write(ready[1], "r", 1) != 1) _exit(3);
                for (int i = 0; i < 200 && terms < 2; ++i) usleep(10000);
                usleep(200000);  // outlives oss_close's return
                const char n = static_cast<char>('0' + terms);
                if (write(pipefd[1], &n, 1) != 1) _exit(3);
                _exit(0);
            }
            char go;
            if (read(ready[0], &go, 1) != 1) _exit(4);
            // Called after the fork, so the player does not inherit these handlers and a plain one
            // dies of SIGTERM at once.
            signalbehandler();
            CHILD = kid;
            const auto t0 = std::chrono::steady_clock::now();
            oss_close();
            const double took = seconds_since(t0);
            // Read before waiting for the player's report, since the stubborn one ends soon
            // afterwards and may then be reaped.
            const bool reaped = CHILD == 0;
            char n = 'x';
            // With this write end closed, a player that dies without reporting gives end of file,
            // and n becomes x, instead of a read that never returns.
            close(pipefd[1]);
            if (read(pipefd[0], &n, 1) != 1) n = 'x';
            std::printf("%c %s %s\n", n, reaped ? "reaped" : "recorded", took < 0.9 ? "early" : "full");
            std::fflush(stdout);
            _exit(0);
        });
        EXPECT_EQ(exit_code(r.status), 0);
        if (stubborn) {
            EXPECT_EQ(r.out, "2 recorded full\n");
            continue;
        }
        // x: it was gone before it could report. The pause usually ends
        // early, but a SIGCHLD that beats the sleep leaves it whole.
        EXPECT_TRUE(r.out.starts_with("x reaped ")) << r.out;
        EXPECT_TRUE(r.err.starts_with("Child (") &&
                    r.err.ends_with(") has terminated, " + std::to_string(r.pid) + " waiting for it.\n"))
            << r.err;
    }
}

TEST(oss_player, fork_needs_a_device_a_function_and_no_recorded_player) {
    const scratch_dir s("lumova-oss");
    const std::string dev = empty_device(s);
    const child_outcome r = in_child([&] {
        signalbehandler();
        oss_forkplayer([] {});  // no device
        oss_open_path(dev.c_str());
        oss_forkplayer(nullptr);
        // A made-up pid: the call must leave it as it is and fork nothing, which waitpid confirms
        // with ECHILD.
        CHILD = 12345678;
        oss_forkplayer([] {});
        const bool nothing = CHILD == 12345678 && waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
        _exit(nothing ? 0 : 1);
    });
    EXPECT_EQ(exit_code(r.status), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), four_refusals);
}

// The first terminating or fault signal in a process without a player.
TEST(oss_signals, first_signal_outcomes) {
    auto fault = [](const char* what, int sig, const std::string& ids) {
        return std::string(what) + "Signal " + std::to_string(sig) + " klingelt fuer " + ids + "!\n" + diag;
    };
    struct row {
        int sig;
        const char* announcement;  // request signals only
        const char* fault;         // fault signals only
        int code;                  // exit status, or -1: killed by SIGKILL
    };
    const row rows[] = {
        {SIGINT, "Sigint[^C] (2) caught. Bye bye!\n", nullptr, 0},
        {SIGQUIT, "Sigquit (3) caught. Bye bye!\n", nullptr, 0},
        {SIGTERM, "Sigterm (15) caught. Bye bye!\n", nullptr, 0},
        {SIGHUP, "Sighup (1) caught. Bye bye!\n", nullptr, 0},  // the terminal closed
        {SIGFPE, nullptr, "Gleitkomma-Ausrutscher! ", 1},
        {SIGSTKFLT, nullptr, "Verwirrung beim Stapeln! ", 1},
        {SIGSEGV, nullptr, "Illegaler Grenzuebertritt! ", -1},
        {SIGILL, nullptr, "Befehlsverweigerung! ", -1},
        {SIGABRT, nullptr, "Keine Ein-Ausgabe-Begabung! ", -1},
    };
    for (const row& c : rows) {
        const scratch_dir s("lumova-oss");
        const std::string dev = empty_device(s);
        const child_outcome r = in_child([&] {
            signalbehandler();
            oss_open_path(dev.c_str());
            raise(c.sig);
            _exit(99);  // the signal did not end it
        });
        // This test process is the child's parent, so its own pid belongs after "Kind von".
        const std::string ids = std::to_string(r.pid) + ", Kind von " + std::to_string(getpid());
        const std::string opened = r.err.substr(0, r.err.find(four_refusals) + four_refusals.size());
        const std::string lines = r.err.substr(opened.size());
        SCOPED_TRACE(c.sig);
        if (c.announcement) {
            EXPECT_EQ(lines, c.announcement);
            EXPECT_EQ(r.out, "Bis bald! [" + ids + "]\n");
            EXPECT_EQ(exit_code(r.status), 0);
        } else if (c.code == 1) {
            EXPECT_EQ(lines, fault(c.fault, c.sig, ids));
            EXPECT_EQ(r.out, "Ein Signal wurde uebersehen, wie peinlich...\n");
            EXPECT_EQ(exit_code(r.status), 1);
        } else {
            // SIGSEGV gives its own message with signal 11, then that of abort() with signal 6,
            // then the way out through SIGQUIT to SIGKILL. In the SIGABRT row the same message is
            // expected twice.
            EXPECT_EQ(lines, fault(c.fault, c.sig, ids) + fault("Keine Ein-Ausgabe-Begabung! ", SIGABRT, ids) +
                                 "Habe abort() verpennt. Jetzt aber echt QUIT.\n"
                                 "Sigquit (3) caught. Bye bye!\n"
                                 "Habe QUIT ueberlebt! 10 9 8 7 6 5 4 3 2 1...\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(killed_by(r.status), SIGKILL);
        }
    }
}

// A request signal arriving while the handler is still running ends the
// process through SIGQUIT and SIGKILL.
TEST(oss_signals, a_second_entry_escalates) {
    const child_outcome r = in_child([] {
        signalbehandler();
        // Any later handler entry now counts as the second, so SIGTERM is announced but brings no
        // "Bis bald!" and no normal exit.
        rausda = 1;  // as if an earlier entry were still under way
        raise(SIGTERM);
    });
    EXPECT_EQ(r.err, "Sigterm (15) caught. Bye bye!\n"
                     "Habe abort() verpennt. Jetzt aber echt QUIT.\n"
                     "Sigquit (3) caught. Bye bye!\n"
                     "Habe QUIT ueberlebt! 10 9 8 7 6 5 4 3 2 1...\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(killed_by(r.status), SIGKILL);
}
