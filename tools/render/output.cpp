#include "render/output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
// The temporary files being written, for the signal handler to remove: an
// interrupted run leaves no trace either. A slot is in use while dir >= 0.
// The slot is published by its atomic dir: the video encoder's threads may
// take a signal while the main thread fills one in.
struct staged_name {
    std::atomic<int> dir{-1};
    char name[NAME_MAX + 1];
};
staged_name staged_now[8];
struct sigaction before[NSIG];  // what each signal did before drop_staged

// Holds every signal back while a temporary name comes or goes, so the
// handler never sees a file that is not yet, or no longer, recorded.
class signals_held {
public:
    signals_held() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    ~signals_held() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t old_;
};

int record(int dir, const std::string& name) {
    for (int i = 0; i < static_cast<int>(std::size(staged_now)); ++i) {
        if (staged_now[i].dir.load(std::memory_order_acquire) >= 0) continue;
        std::memcpy(staged_now[i].name, name.c_str(), name.size() + 1);
        staged_now[i].dir.store(dir, std::memory_order_release);
        return i;
    }
    return -1;
}

void release(int slot) {
    if (slot >= 0) staged_now[slot].dir.store(-1, std::memory_order_release);
}

bool is_fault(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE; }

void unlink_staged() {
    for (const staged_name& s : staged_now)
        if (const int dir = s.dir.load(std::memory_order_acquire); dir >= 0) ::unlinkat(dir, s.name, 0);
}

void drop_staged(int sig, siginfo_t* info, void*) {
    unlink_staged();
    // Then the process ends as it would have without this handler: a fault
    // comes back when the instruction runs again, anything else is raised
    // anew and delivered once the handler returns.
    sigaction(sig, &before[sig], nullptr);
    if (!is_fault(sig) || info->si_code <= 0) std::raise(sig);
}

bool ends_process(int sig) {
    switch (sig) {
    case SIGKILL: case SIGSTOP: case SIGCHLD: case SIGCONT: case SIGTSTP: case SIGTTIN: case SIGTTOU: case SIGURG:
    case SIGWINCH: return false;
    default: return true;
    }
}

// Where a write to a path lands.
struct target {
    bool exists = false;
    bool in_place = false;  // written through its own name, never replaced
    struct stat st{};       // the file, when it exists
    std::string dir, base;  // otherwise: the resolved directory and the name in it
};

bool is_std_stream(const struct stat& st) {
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat s;
        if (::fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return true;
    }
    return false;
}

void split(const std::string& p, std::string& dir, std::string& base) {
    const std::size_t slash = p.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    base = slash == std::string::npos ? p : p.substr(slash + 1);
}

// False with errno set when it cannot be told.
bool locate(const std::string& path, target& t) {
    if (::stat(path.c_str(), &t.st) == 0) {
        t.exists = true;
        // A regular file with other names, or the one a standard stream
        // already writes to, is the user's file in place: renaming a new
        // one over it would part it from them.
        t.in_place = !S_ISREG(t.st.st_mode) || t.st.st_nlink > 1 || is_std_stream(t.st);
        if (t.in_place) return true;
    } else if (errno != ENOENT) {
        return false;
    }
    // The file is made, or replaced, where the symlinks of its last part
    // end. The directory is kept as a path relative to where the caller
    // stands: no absolute name is needed, and there may be none shorter
    // than PATH_MAX.
    std::string p = path;
    for (int hops = 0;; ++hops) {
        struct stat ls;
        if (::lstat(p.c_str(), &ls) != 0) {
            if (errno != ENOENT || t.exists) return false;
            break;
        }
        if (!S_ISLNK(ls.st_mode)) break;
        if (hops == 40) {
            errno = ELOOP;
            return false;
        }
        char to[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), to, sizeof to - 1);
        if (n < 0) return false;
        to[n] = '\0';
        std::string dir, base;
        split(p, dir, base);
        p = to[0] == '/' ? std::string(to) : dir + "/" + to;
    }
    split(p, t.dir, t.base);
    return true;
}

std::string unique_tail() {
    static unsigned long count = 0;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long v = static_cast<unsigned long>(ts.tv_nsec) ^ static_cast<unsigned long>(getpid()) << 20 ^ ++count * 2654435761ul;
    const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (int i = 0; i < 6; ++i, v /= 62) s += digits[v % 62];
    return s;
}

bool has_fowner() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &head, data) != 0) return false;
    return data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER);
}

// In a sticky directory (/tmp) only the owner of a file, of the directory,
// or a process that may act as any owner can rename over the file: the
// kernel's rule, told before the run rather than at its end.
bool rename_allowed(const target& t) {
    struct stat dir;
    if (!t.exists || ::stat(t.dir.c_str(), &dir) != 0 || !(dir.st_mode & S_ISVTX)) return true;
    const uid_t me = geteuid();
    return t.st.st_uid == me || dir.st_uid == me || has_fowner();
}

mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The user's own file, written through its name: -1 with errno set if not.
int open_in_place(const std::string& path, const struct stat& st, int access) {
    // A FIFO opened for reading too would be its own reader.
    return ::open(path.c_str(), (S_ISREG(st.st_mode) ? access : O_WRONLY) | O_TRUNC | O_NOCTTY | O_CLOEXEC);
}

// A staged file takes the owner and mode of the one it replaces, or a new
// file's.
void take_mode(int fd, const target& t) {
    if (!t.exists) {
        ::fchmod(fd, new_file_mode());
        return;
    }
    // Owner first: a change of owner clears the set-id bits.
    if (t.st.st_uid != geteuid() || t.st.st_gid != getegid()) (void)!::fchown(fd, t.st.st_uid, t.st.st_gid);
    ::fchmod(fd, t.st.st_mode & 07777);
}

// Why dir takes no new file (an errno), 0 when it does.
int dir_refusal(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return ::access(dir.c_str(), W_OK | X_OK) != 0 ? errno : 0;
}

// Why the file path cannot be written as staged_file writes it (an errno),
// 0 when it can.
int file_refusal(const std::string& path) {
    target t;
    if (!locate(path, t)) return errno;
    if (t.exists && S_ISDIR(t.st.st_mode)) return EISDIR;
    if (t.in_place) return ::access(path.c_str(), W_OK) != 0 ? errno : 0;
    if (const int e = dir_refusal(t.dir)) return e;
    return rename_allowed(t) ? 0 : EPERM;
}
}  // namespace

std::string errtext(int e) { return std::strerror(e); }

std::string write_failure(const std::string& path, const std::string& what) {
    return path == "-" ? "write error: " + what : "cannot write '" + path + "': " + what;
}

void drop_staged_on_signals() {
    // exit() from inside the scenes (out of memory) unwinds no stack, so no
    // staged_file gets to drop its file.
    std::atexit(unlink_staged);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old;
        if (!ends_process(sig) || sigaction(sig, nullptr, &old) != 0) continue;
        // nohup's SIGHUP, a shell's trap '' PIPE: the caller's choice.
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        before[sig] = old;
        struct sigaction sa{};
        sa.sa_sigaction = drop_staged;
        sigfillset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

bool staged_file::open(const std::string& path, std::string& err, bool readable) {
    path_ = path;
    if (path == "-") {
        stdout_ = true;
        f_ = stdout;
        return true;
    }
    const int access = readable ? O_RDWR : O_WRONLY;
    target t;
    const int fd = !locate(path, t) ? -1 : t.in_place ? open_in_place(path, t.st, access) : stage(t.dir, t.base, access);
    if (fd >= 0) {
        if (!t.in_place) take_mode(fd, t);
        f_ = fdopen(fd, "wb");
        if (f_) return true;
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    err = write_failure(path, errtext(errno));
    drop();
    return false;
}

int staged_file::stage(const std::string& dir, const std::string& base, int access) {
    dir_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) return -1;
    base_ = base;
    long name_max = fpathconf(dir_, _PC_NAME_MAX);
    if (name_max < 16 || name_max > NAME_MAX) name_max = NAME_MAX;
    // ".NAME.tmp-XXXXXX", the name cut short where the whole would be too long.
    const std::size_t keep = std::min(base_.size(), static_cast<std::size_t>(name_max) - 12);
    int e = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp_.assign(1, '.').append(base_, 0, keep).append(".tmp-").append(unique_tail());
        signals_held hold;
        const int fd = ::openat(dir_, tmp_.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        e = errno;
        if (fd >= 0) {
            slot_ = record(dir_, tmp_);
            return fd;
        }
        if (e != EEXIST) break;
    }
    tmp_.clear();
    errno = e;
    return -1;
}

bool staged_file::commit(std::string& err) {
    const bool flushed = std::fflush(f_) == 0 && !std::ferror(f_);
    int e = flushed ? 0 : errno ? errno : EIO;  // the first failure's
    if (!stdout_ && std::fclose(f_) != 0 && e == 0) e = errno ? errno : EIO;
    f_ = nullptr;
    if (e == 0 && dir_ >= 0) {
        signals_held hold;
        if (::renameat(dir_, tmp_.c_str(), dir_, base_.c_str()) != 0) {
            e = errno;
        } else {
            release(slot_);
            slot_ = -1;
            tmp_.clear();
        }
    }
    if (e != 0) err = write_failure(path_, errtext(e));
    drop();
    return e == 0;
}

void staged_file::drop() {
    if (stdout_) {
        f_ = nullptr;
        return;
    }
    if (f_) std::fclose(f_);
    f_ = nullptr;
    if (!tmp_.empty()) {
        signals_held hold;
        ::unlinkat(dir_, tmp_.c_str(), 0);
        release(slot_);
    }
    slot_ = -1;
    tmp_.clear();
    if (dir_ >= 0) ::close(dir_);
    dir_ = -1;
}

bool check_dir(const std::string& dir, std::string& err) {
    const int e = dir_refusal(dir);
    if (e != 0) err = "cannot write to '" + dir + "': " + errtext(e);
    return e == 0;
}

bool check_stdout(std::string& err) {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return true;
    err = write_failure("-", errtext(EBADF));
    return false;
}

bool check_file(const std::string& path, std::string& err) {
    if (path == "-") {
        if (!check_stdout(err)) return false;
        if (::isatty(STDOUT_FILENO)) {
            err = "standard output is a terminal; name a file or redirect it";
            return false;
        }
        return true;
    }
    const int e = path.empty() || path.back() == '/' ? -1 : file_refusal(path);
    if (e != 0) err = write_failure(path, e < 0 ? "not a file name" : errtext(e));
    return e == 0;
}

std::string file_identity(const std::string& path) {
    target t;
    if (!locate(path, t)) return "as given " + path;
    if (t.exists) return "file " + std::to_string(t.st.st_dev) + ":" + std::to_string(t.st.st_ino);
    struct stat dir;
    if (::stat(t.dir.c_str(), &dir) != 0) return "as given " + path;
    return "new " + std::to_string(dir.st_dev) + ":" + std::to_string(dir.st_ino) + "/" + t.base;
}
