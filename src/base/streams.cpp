#include "base/streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const char* prog = "";
int failure = 1;
pid_t owner = 0;
int lost = 0;  // errno of the first write to standard output that failed

// Standard output's bytes go through here: by the time the stream is
// checked at exit, the errno of a failed line write is long overwritten.
ssize_t put(void*, const char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(1, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (!lost) lost = w < 0 ? errno : EIO;
            return -1;
        }
        done += static_cast<std::size_t>(w);
    }
    return static_cast<ssize_t>(done);
}

void check_at_exit() {
    if (getpid() != owner || stdout_ok()) return;
    std::fprintf(stderr, "%s: write error: %s\n", prog, std::strerror(lost ? lost : EIO));
    _exit(failure);
}
}  // namespace

void open_std_streams(bool closed_stdout_fails) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const bool read_only = fd == 0 || (fd == 1 && closed_stdout_fails);
        // The lowest free number is fd itself.
        if (::open("/dev/null", read_only ? O_RDONLY : O_WRONLY) < 0) return;
    }
}

void guard_stdout(const char* name, int failure_status) {
    prog = name;
    failure = failure_status;
    owner = getpid();
    // glibc lets a program set its standard streams; this one writes to the
    // same descriptor, only noting the reason of a failure.
    if (std::FILE* f = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, put, nullptr, nullptr})) {
        std::fflush(stdout);
        stdout = f;
    }
    std::atexit(check_at_exit);
}

bool stdout_ok() { return std::fflush(stdout) == 0 && !std::ferror(stdout) && !lost; }
