// The X11 platform is three files: display/grafik.cpp (the window),
// display/fps.cpp (this: the pacer), sound/oss.cpp (the device, the player,
// the signals and the tick clock).
#include "platform.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "driver/shared.hpp"

namespace {
volatile std::sig_atomic_t pending = 0;
int loops = 0;
// The scene's span on the monotonic clock, in whole microseconds as the
// report has always counted them; the wall clock may be stepped mid-scene.
timespec time_begin{};
timespec time_end{};
itimerval my_itimer{};

void ack_mytimer(int);

bool install_ack() {
    struct sigaction sa{};
    sa.sa_handler = ack_mytimer;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGALRM, &sa, nullptr) == 0;
}

void ack_mytimer(int) {
    pending = 0;
    install_ack();
}

void start_mytimer() {
    if (pending) {
        std::fprintf(stderr, "Signal pending when activating iTIMER ... (PID %i)\n", getpid());
        pending = 0;
    }
    my_itimer.it_interval.tv_sec = 0;
    my_itimer.it_interval.tv_usec = 0;
    my_itimer.it_value.tv_sec = 0;
    my_itimer.it_value.tv_usec = 50000;
    if (!install_ack()) {
        std::fputs("Error installing SIGALRM handler!?\n", stderr);
        std::exit(1);
    }
    // Set before the timer starts: a store made after the signal would leave the flag at 1 with
    // nothing to wake the next wait.
    pending = 1;
    if (setitimer(ITIMER_REAL, &my_itimer, nullptr) != 0) {
        std::perror(std::strerror(errno));
        std::fputs(" - Konnte Timer nicht zur fps-Begrenzung verwenden\n", stderr);
        pending = 0;
    }
}

// SIGALRM is held back while pending is tested, so a slot that ends between
// the test and the sleep still wakes sigsuspend. Another signal (the
// player's or the sound route's SIGCHLD) only wakes it to sleep again: the
// slot stays 50 ms.
void wait_for_slot() {
    sigset_t alrm, old;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alrm, &old);
    sigset_t during = old;
    sigdelset(&during, SIGALRM);
    while (pending) sigsuspend(&during);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}
}  // namespace

void init_fps() {
    clock_gettime(CLOCK_MONOTONIC, &time_begin);
    loops = 0;
    if (pending) {
        pending = 0;
        std::fputs("Was ist los? Der FPS-Count beginnt doch erst...\n", stderr);
    }
    pending = 0;
    start_mytimer();
}

void next_fps() {
    ++loops;
    // The slot is already over, so a late frame starts a new one at once and gets no bar.
    if (!pending) {
        start_mytimer();
        return;
    }
    getitimer(ITIMER_REAL, &my_itimer);
    const long rem = my_itimer.it_value.tv_usec;
    int g = 0;
    if (rem != 0) {
        wait_for_slot();
        g = load_bar_green(rem);
    }
    draw_load_bar(g);
    start_mytimer();
}

void show_fps(const char* label) {
    if (pending) {
        install_ack();
        std::fputs("...", stderr);
        wait_for_slot();
    }
    pending = 0;
    install_ack();
    clock_gettime(CLOCK_MONOTONIC, &time_end);
    // 32-bit wrap-around arithmetic, as the report has always measured.
    const unsigned us = static_cast<unsigned>(time_end.tv_sec - time_begin.tv_sec) * 1000000u +
                        static_cast<unsigned>(time_end.tv_nsec / 1000 - time_begin.tv_nsec / 1000);
    print_rate_report(label, loops, us);
}
