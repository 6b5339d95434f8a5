// Preloaded in front of libaoss: a device that refuses every configuration
// request the program sends (fragments, format, channels, rate) and keeps
// its defaults. Every other request passes on unchanged.
#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>

namespace {
constexpr unsigned long configuration[] = {0xc004500a, 0xc0045005, 0xc0045003, 0xc0045002};
using ioctl_fn = int (*)(int, unsigned long, ...);
}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    for (const unsigned long c : configuration)
        if (request == c) {
            errno = EINVAL;
            return -1;
        }
    static const auto next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}
