#include "render/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace {
// The temporary file being written, for the signal handler to remove: an
// interrupted run leaves no trace either.
char staged_now[4096];
}  // namespace

std::string errtext(int e) { return std::strerror(e); }

void drop_staged(int sig) {
    if (staged_now[0]) ::unlink(staged_now);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool staged_file::open(const std::string& path, std::string& err) {
    final_ = path;
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    tmp_ = dir + "." + base + ".tmp-XXXXXX";
    std::vector<char> name(tmp_.begin(), tmp_.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        err = "cannot write '" + path + "': " + errtext(errno);
        tmp_.clear();
        return false;
    }
    tmp_ = name.data();
    if (tmp_.size() < sizeof staged_now) std::memcpy(staged_now, tmp_.c_str(), tmp_.size() + 1);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    f_ = fdopen(fd, "wb");
    if (!f_) {
        err = "cannot write '" + path + "': " + errtext(errno);
        ::close(fd);
        drop();
        return false;
    }
    return true;
}

bool staged_file::commit(std::string& err) {
    const bool flushed = std::fflush(f_) == 0 && !std::ferror(f_);
    const int e = errno;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (!flushed || !closed) {
        err = "cannot write '" + final_ + "': " + errtext(flushed ? errno : e);
        drop();
        return false;
    }
    if (std::rename(tmp_.c_str(), final_.c_str()) != 0) {
        err = "cannot write '" + final_ + "': " + errtext(errno);
        drop();
        return false;
    }
    staged_now[0] = '\0';
    tmp_.clear();
    return true;
}

void staged_file::drop() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
    staged_now[0] = '\0';
    if (!tmp_.empty()) std::remove(tmp_.c_str());
    tmp_.clear();
}

// Fails early, before the scenes run, for a place no file can be written to.
bool check_dir(const std::string& dir, std::string& err) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        err = "cannot write to '" + dir + "': " + errtext(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = "cannot write to '" + dir + "': " + errtext(ENOTDIR);
        return false;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        err = "cannot write to '" + dir + "': " + errtext(errno);
        return false;
    }
    return true;
}

bool check_file(const std::string& path, std::string& err) {
    if (path.empty() || path.back() == '/') {
        err = "cannot write '" + path + "': not a file name";
        return false;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        err = "cannot write '" + path + "': " + errtext(EISDIR);
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!check_dir(dir, err)) {
        err = "cannot write '" + path + "': " + err.substr(err.rfind(": ") + 2);
        return false;
    }
    return true;
}

