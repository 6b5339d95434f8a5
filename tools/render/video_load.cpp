#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "render/output.hpp"
#include "render/video_module.hpp"

// The program's side of the video module: it lies at LUMOVA_VIDEO_MODULE
// relative to the program's own directory, in the build tree as installed,
// and stays loaded once it is.

namespace {
const video_module* calls = nullptr;

// The program's own file: the kernel's link to it, or where /proc is not
// mounted, the name it was started by with every link resolved.
std::string program_file(std::string& err) {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) return std::string(self, static_cast<std::size_t>(n));
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started && realpath(started, self)) return self;
    err = "--video is not available: cannot tell where lumova-render lies: " + errtext(errno);
    return "";
}

std::string module_path(std::string& err) {
    const std::string self = program_file(err);
    return self.empty() ? "" : self.substr(0, self.rfind('/') + 1) + LUMOVA_VIDEO_MODULE;
}
}  // namespace

const video_module* load_video_module(std::string& err) {
    if (calls) return calls;
    const std::string path = module_path(err);
    if (path.empty()) return nullptr;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* why = nullptr;
    if (!handle) {
        why = dlerror();
    } else if (void* entry = dlsym(handle, video_module_entry)) {
        calls = reinterpret_cast<const video_module* (*)()>(entry)();
        return calls;
    } else {
        why = dlerror();
    }
    err = std::string("--video is not available: ") + (why ? why : path);
    return nullptr;
}
