// The X11 platform is three files: display/grafik.cpp (the window),
// display/fps.cpp (the pacer), sound/oss.cpp (this: the device, the
// player, the signals and the tick clock).
#include "sound/oss.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "platform.hpp"

volatile std::sig_atomic_t DSP = -1;
volatile std::sig_atomic_t CHILD = 0;
volatile std::sig_atomic_t rausda = 0;

namespace {
// Set while the player is inside its write to the device. On the sound
// route that write runs through libaoss and ALSA's file plugin; a handler
// that interrupted it must not call into them again: closing there makes
// the plugin write out its buffer once more, and the listener hears the
// tune repeated at the stop.
volatile std::sig_atomic_t writing = 0;

bool timebase_fixed = false;
long timebase = 0;  // 100 * seconds overflows 32 bits; only the difference is returned

// The request codes as the device driver defines them.
constexpr unsigned long dsp_reset = 0x5000;
constexpr unsigned long dsp_speed = 0xc0045002;
constexpr unsigned long dsp_stereo = 0xc0045003;
constexpr unsigned long dsp_setfmt = 0xc0045005;
constexpr unsigned long dsp_setfragment = 0xc004500a;
constexpr unsigned long dsp_getospace = 0x8010500c;

constexpr int afmt_s16_le = 16;

struct audio_buf_info {
    int fragments;
    int fragstotal;
    int fragsize;
    int bytes;
};

// say and say_errno may run inside a signal handler that interrupted the
// main line in the middle of stdio, so they format on their own stack and
// write the bytes themselves. Knows %i and %s, which is all the messages
// use. (oss_notice runs only in the main line and the player: stdio.)
void say(int fd, const char* fmt, ...) {
    char out[256];
    std::size_t n = 0;
    auto put = [&](char c) {
        if (n < sizeof out) out[n++] = c;
    };
    va_list ap;
    va_start(ap, fmt);
    for (const char* f = fmt; *f; ++f) {
        if (*f != '%' || (f[1] != 'i' && f[1] != 's')) {
            put(*f);
            continue;
        }
        ++f;
        if (*f == 's') {
            for (const char* s = va_arg(ap, const char*); *s; ++s) put(*s);
            continue;
        }
        const long v = va_arg(ap, int);
        unsigned long m = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        char digits[24];
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + m % 10);
            m /= 10;
        } while (m);
        if (v < 0) put('-');
        while (k) put(digits[--k]);
    }
    va_end(ap);
    const char* p = out;
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// perror's line: the prefix, ": ", the error text, a line end.
void say_errno(const char* prefix, int err) {
    const char* text = strerrordesc_np(err);
    if (text) say(2, "%s: %s\n", prefix, text);
    else say(2, "%s: Unknown error %i\n", prefix, err);
}

void configure(int fd) {
    struct request {
        unsigned long code;
        int arg;
        const char* complaint;
    };
    // At most 32 fragments of 2^11 bytes. The lower half is the size's
    // exponent: 0x0800 there would ask for 2^2048 bytes, which the kernel
    // refuses and libaoss grants as a buffer of 32 x 16 MiB, so the blocking
    // write would no longer pace the player.
    const request requests[] = {
        {dsp_setfragment, 0x0020000B, "setfragment?\n"},
        {dsp_setfmt, afmt_s16_le, "samplesize?\n"},
        {dsp_stereo, 1, "dspstereo?\n"},
        {dsp_speed, 22050, "dspspeed?\n"},
    };
    for (const request& r : requests) {
        int arg = r.arg;
        if (ioctl(fd, r.code, &arg) < 0) say(2, "%s", r.complaint);
    }
}

bool install(int sig, void (*handler)(int)) {
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // The handler stays installed and only its own signal waits while it
    // runs; every other signal may enter its handler on top of it.
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, nullptr) == 0;
}

const char* announcement(int sig) {
    switch (sig) {
    case SIGTERM: return "Sigterm (%i) caught. Bye bye!\n";
    case SIGHUP: return "Sighup (%i) caught. Bye bye!\n";
    case SIGQUIT: return "Sigquit (%i) caught. Bye bye!\n";
    case SIGINT: return "Sigint[^C] (%i) caught. Bye bye!\n";
    case SIGILL: return "Befehlsverweigerung! ";
    case SIGABRT: return "Keine Ein-Ausgabe-Begabung! ";
    case SIGFPE: return "Gleitkomma-Ausrutscher! ";
    case SIGSEGV: return "Illegaler Grenzuebertritt! ";
    case SIGSTKFLT: return "Verwirrung beim Stapeln! ";
    default: return nullptr;
    }
}

// A closed terminal's SIGHUP asks for the same orderly stop as SIGTERM.
bool is_request(int sig) { return sig == SIGTERM || sig == SIGQUIT || sig == SIGINT || sig == SIGHUP; }

// The recorded player has been dealt with; auweia goes on with its escalation.
void player_done() { say(2, "Kind ist fertig.\n"); }

// Reaps or kills the recorded player. CHILD may be cleared by child_ack at
// any moment, so it is read afresh before each call addressed to it: a 0
// there would address the whole process group.
void stop_player() {
    sleep(1);
    pid_t c = CHILD;
    if (c == 0) return player_done();
    int status = 0;
    const pid_t r = waitpid(c, &status, WNOHANG);
    if (r > 0) {
        say(2, "Child %i beendet, [%i]\n", static_cast<int>(r), status);
        CHILD = 0;
        return;
    }
    if (r < 0) say_errno("waitpid error: ", errno);
    if ((c = CHILD) == 0) return player_done();
    if (kill(c, 0) != 0) {
        const int err = errno;
        say_errno(err == ESRCH ? "Finde Child nicht mehr?" : "Fehler beim Child-Killen", err);
    }
    if ((c = CHILD) == 0) return player_done();
    if (kill(c, SIGKILL) != 0) {
        say_errno("Konnte Child nicht killen", errno);
        return;
    }
    c = CHILD;
    if (c != 0) say(2, "Error killing child (%i)?\n", static_cast<int>(c));
    else player_done();
}
}  // namespace

void oss_open() { oss_open_path("/dev/dsp"); }

void oss_open_path(const char* path) {
    DSP = -1;
    const int fd = open(path, O_WRONLY | O_DSYNC);
    if (fd < 0) {
        const int err = errno;
        say(2, "Kann %s ", path);
        say_errno("nicht oeffnen!", err);
        DSP = -1;
        return;
    }
    DSP = fd;
    say(2, "Sounddevice als Handle Nr. %i geoeffnet\n", fd);
    configure(fd);
}

void oss_notice(const char* line) { std::fputs(line, stderr); }

namespace {
// What a write answers when the output itself has gone: an unplugged
// device, or a sound server that died behind the route's pipe.
bool output_gone(int err) { return err == EIO || err == EPIPE || err == ENODEV || err == ENXIO; }
}  // namespace

void oss_send(const void* data, int len) {
    if (DSP == -1) return;
    for (;;) {
        writing = 1;
        const ssize_t w = write(DSP, data, static_cast<std::size_t>(len));
        writing = 0;
        if (w == -1) {
            const int err = errno;
            if (output_gone(err)) {
                // Said once: every later bar would fail the same way at once.
                say_errno("Sounddevice ist weg, es geht ohne Ton weiter", err);
                oss_close();
                return;
            }
            say_errno("DSP write error ", err);
            if (err == EINTR || err == EAGAIN) continue;
            return;
        }
        if (w != len) say(2, "Only %i of %i bytes written to DSP", static_cast<int>(w), len);
        return;
    }
}

void oss_close() {
    // Read once per use: child_ack may clear it between a test and the
    // kill, and kill(0, ...) would hit the whole process group.
    if (const pid_t c = CHILD; c != 0) {
        kill(c, SIGTERM);
        // The pause is for the player's end: another signal (a frame slot's
        // SIGALRM, when the window is lost mid-scene) would cut it short and
        // have the device reset under the player still closing it.
        timespec left{1, 0};
        while (CHILD != 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        if (const pid_t again = CHILD; again != 0) kill(again, SIGTERM);
    }
    if (DSP != -1) {
        ioctl(DSP, dsp_reset, nullptr);
        close(DSP);
        DSP = -1;
    }
}

void oss_fillbuffer(void (*fn)()) {
    if (DSP == -1 || !fn) return;
    for (;;) {
        audio_buf_info info{};
        if (ioctl(DSP, dsp_getospace, &info) < 0) return;
        if (info.fragments < info.fragstotal / 2) return;
        fn();
    }
}

void oss_forkplayer(void (*fn)()) {
    if (!fn || DSP == -1 || CHILD != 0) return;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        say_errno("Sound player could not fork ", errno);
        return;
    }
    if (pid == 0) {
        for (;;) {
            fn();
            if (rausda) std::exit(0);
            // The output has gone: nothing is left to pace or play.
            if (DSP == -1) std::exit(0);
            // Adopted, by init or by a desktop's subreaper: the main process is gone.
            if (getppid() != parent) break;
        }
        say(2, "Wurde von init adoptiert - Hauptprozess weg?\n");
        say(2, "Dieser Prozess (%i) wird jetzt auch beendet\n", static_cast<int>(getpid()));
        oss_close();
        std::exit(1);
    }
    CHILD = pid;
    say(2, "Successfully spawned player child. PID:  %i\n", static_cast<int>(pid));
}

void signalbehandler() {
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGFPE, SIGSEGV, SIGILL, SIGABRT, SIGSTKFLT}) install(sig, auweia);
    install(SIGCHLD, child_ack);
    // A reader gone from standard output or error (| head, a launcher's log
    // reader) makes writes there fail instead of ending the process
    // unannounced: standard output's guard says so at the end.
    signal(SIGPIPE, SIG_IGN);
}

// Reaps every child that has ended: the sound route's pacat is one too,
// and a dead one would stay a zombie to the end. The line is the player's.
void child_ack(int) {
    const int saved = errno;
    for (pid_t r; (r = waitpid(-1, nullptr, WNOHANG)) > 0;) {
        if (r != CHILD) continue;
        say(2, "Child (%i) has terminated, %i waiting for it.\n", static_cast<int>(r), static_cast<int>(getpid()));
        CHILD = 0;
    }
    install(SIGCHLD, child_ack);
    errno = saved;
}

void auweia(int sig) {
    if (const char* a = announcement(sig)) say(2, a, sig);
    if (!is_request(sig)) {
        say(2, "Signal %i klingelt fuer %i, Kind von %i!\n", sig, static_cast<int>(getpid()),
            static_cast<int>(getppid()));
        say(2, "TERM=%i QUIT=%i ALRM=%i FPE=%i SEGV=%i ILL=%i INT=%i IOT=%i ABRT=%i STKFLT=%i\n", SIGTERM, SIGQUIT,
            SIGALRM, SIGFPE, SIGSEGV, SIGILL, SIGINT, SIGIOT, SIGABRT, SIGSTKFLT);
    }
    const bool had_child = CHILD != 0;
    rausda = rausda + 1;
    if (had_child) stop_player();

    if (rausda > 2) {
        say(2, "Habe QUIT ueberlebt! 10 9 8 7 6 5 4 3 2 1...\n");
        kill(getpid(), SIGKILL);
    }
    if (rausda > 1) {
        say(2, "Habe abort() verpennt. Jetzt aber echt QUIT.\n");
        kill(getpid(), SIGQUIT);
    }
    if (sig == SIGSEGV || sig == SIGILL || sig == SIGABRT) std::abort();
    if (rausda > 1) std::abort();

    rausda = rausda + 1;
    if (DSP != -1 && writing) {
        // The write was interrupted: the reset goes to the kernel itself,
        // past any library over the device call, and the descriptor is
        // closed by the process's end. A real device drops its queue; on
        // the sound route the reset meets libaoss's stand-in descriptor
        // and does nothing, and the plugin keeps its buffer to itself.
        syscall(SYS_ioctl, static_cast<int>(DSP), dsp_reset, nullptr);
    } else if (DSP != -1) {
        oss_close();
    }
    if (is_request(sig)) {
        say(1, "Bis bald! [%i, Kind von %i]\n", static_cast<int>(getpid()), static_cast<int>(getppid()));
        _exit(0);
    }
    say(1, "Ein Signal wurde uebersehen, wie peinlich...\n");
    _exit(1);
}

// Whole seconds of the monotonic clock: NTP or a resume from suspend steps
// the wall clock, and the count would jump with it.
int gettime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long t = 100L * now.tv_sec;
    if (!timebase_fixed) {
        timebase_fixed = true;
        timebase = t;
    }
    return static_cast<int>(t - timebase);
}
