#include "sound/oss.hpp"

#include <sys/time.h>
#include <unistd.h>

volatile std::sig_atomic_t DSP = -1;
volatile std::sig_atomic_t CHILD = 0;
volatile std::sig_atomic_t rausda = 0;

namespace {
bool timebase_fixed = false;
long timebase = 0;  // 100 * seconds overflows 32 bits; only the difference is returned
}  // namespace

void oss_open() {}
void oss_open_path(const char*) {}
void oss_send(const void*, int) {}
void oss_close() {}
void oss_fillbuffer(void (*)()) {}
void oss_forkplayer(void (*)()) {}
void signalbehandler() {}
void child_ack(int) {}
void auweia(int) { _exit(1); }

int gettime() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const long t = 100L * tv.tv_sec;
    if (!timebase_fixed) {
        timebase_fixed = true;
        timebase = t;
    }
    return static_cast<int>(t - timebase);
}
