// Preloaded in front of libaoss: the kernel's OSS emulation refuses a
// fragment size exponent of 25 or more and keeps its defaults, while libaoss
// accepts it and sets up a buffer so large that writes never block. Every
// other request passes on unchanged.
#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>

namespace {
constexpr unsigned long setfragment = 0xc004500a;
using ioctl_fn = int (*)(int, unsigned long, ...);
}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == setfragment && arg && (*static_cast<const int*>(arg) & 0xffff) >= 25) {
        errno = EINVAL;
        return -1;
    }
    static const auto next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}
