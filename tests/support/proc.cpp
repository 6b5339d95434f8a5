/*
 * Runs programs in child processes for the tests and looks after them until they are gone. A child
 * is forked, given its streams and environment, then replaced by the wanted program; the parent
 * polls for its end or for text in its output files. Reaping is recorded once, since a reaped pid
 * may belong to another process. Scans of /proc find what outlived its test.
 */
#include "support/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // Reads to the end instead of asking for a size, as files under /proc report a size of zero.
    ss << in.rdbuf();
    return ss.str();
}

bool on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (access((d + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

// A raw status of 768 is exit code 3; after SIGKILL this gives -1 and killed_by gives 9.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int killed_by(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

void redirect_std(const std::string& out, const std::string& err) {
    const int null = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(o, 1);
    dup2(e, 2);
    for (const int fd : {null, o, e})
        if (fd > 2) close(fd);
}

[[noreturn]] void exec_argv(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Not exit(), which would run the handlers and flush the buffers inherited from the test
    // program.
    _exit(127);
}

namespace {
void apply_env(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) {
        if (v.empty()) unsetenv(k.c_str());
        else setenv(k.c_str(), v.c_str(), 1);
    }
}

// A fork whose child does not also write what this process had buffered.
pid_t clean_fork() {
    std::fflush(nullptr);
    return fork();
}
}  // namespace

// Xvfb writes its display number and a newline to the pipe once it has one: "99" becomes ":99". If
// it cannot start, the pipe closes without a number, the name stays empty and ok() is false.
xserver::xserver(int depth) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = clean_fork();
    if (pid_ == 0) {
        // This setting outlasts the exec, so Xvfb is told to end even when no destructor runs.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        const std::string fd = std::to_string(fds[1]);
        const std::string screen = "1024x768x" + std::to_string(depth);
        exec_argv({"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    }
    // With this copy of the write end open, the read below would never see the end of the pipe if
    // Xvfb failed.
    close(fds[1]);
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
}

xserver::~xserver() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

process::process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 bool own_group) {
    char tmpl[] = "/tmp/lumova-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    // A home and a runtime directory of its own, so that what the child's
    // libraries keep there (a sound server client's cookie and runtime
    // directory, made under /tmp without XDG_RUNTIME_DIR) goes with it.
    const std::string home = dir_ + "/home", run = dir_ + "/run";
    mkdir(home.c_str(), 0700);
    mkdir(run.c_str(), 0700);
    pid_ = clean_fork();
    if (pid_ == 0) {
        if (own_group) setpgid(0, 0);
        redirect_std(out, err);
        // The defaults go first, so that a HOME or XDG_RUNTIME_DIR in env wins.
        apply_env({{"HOME", home}, {"XDG_RUNTIME_DIR", run}});
        apply_env(env);
        exec_argv(argv);
    }
    // Parent and child both make the group, so it exists whichever runs first; once the child has
    // called exec this call fails harmlessly.
    if (own_group) setpgid(pid_, pid_);
}

process::~process() {
    if (!reaped_ && pid_ > 0) {
        // The group first, for the child's own children; the second kill covers a child without
        // its own group.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// Also collects the ended child and keeps its status, so status() means something only after this
// or wait() has seen the end.
bool process::running() {
    if (reaped_) return false;
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

// Looks before it checks the clock, so a child that has already ended gives true even with a
// timeout of zero.
bool process::wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > end) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped_ = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string process::out() const { return slurp(dir_ + "/out"); }
std::string process::err() const { return slurp(dir_ + "/err"); }

bool process::wait_for(int stream, const std::string& text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The whole file is searched each round, so text written before the call counts too.
        if ((stream == 1 ? out() : err()).find(text) != std::string::npos) return true;
        if (!running() || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        int* exit_status) {
    // Without a group of its own the child stays in the caller's, and a terminal's Ctrl-C reaches
    // it as well.
    process p(argv, env, false);
    p.wait(std::chrono::seconds(60));
    if (exit_status) *exit_status = exit_code(p.status());
    return p.out();
}

std::string lumova_binary() { return LUMOVA_BINARY_DIR "/src/lumova"; }
std::string render_binary() { return LUMOVA_BINARY_DIR "/src/lumova-render"; }

run_result run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    process p(argv);
    const bool ended = p.wait(timeout);
    run_result r;
    if (ended && WIFEXITED(p.status())) r.exit_code = WEXITSTATUS(p.status());
    // Read before p goes, as its destructor removes the files.
    r.out = p.out();
    r.err = p.err();
    return r;
}
std::string lumova_failing_binary() { return LUMOVA_BINARY_DIR "/tests/support/lumova_failing"; }

std::set<pid_t> processes_carrying(const std::string& text, const std::set<pid_t>& spare) {
    std::set<pid_t> found;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            // Only the entries named by a number are processes.
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            const pid_t pid = std::atoi(e->d_name);
            if (!spare.count(pid) && slurp(std::string("/proc/") + e->d_name + "/environ").find(text) != std::string::npos)
                found.insert(pid);
        }
        closedir(d);
    }
    return found;
}

bool none_carrying_within(const std::string& text, const std::set<pid_t>& spare, std::chrono::milliseconds t) {
    const auto end = std::chrono::steady_clock::now() + t;
    // Scans at least once, so a t of zero still gives a true answer for that moment.
    while (!processes_carrying(text, spare).empty()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string command_lines(const std::set<pid_t>& pids) {
    std::string s;
    // Arguments are separated by zero bytes and c_str() stops at the first, so only the program's
    // name is kept for each process.
    for (const pid_t p : pids) s += slurp("/proc/" + std::to_string(p) + "/cmdline").c_str() + std::string("; ");
    return s;
}

std::vector<std::string> private_pulseaudio(const std::string& script) {
    // In the foreground the pid held by process is the server's own, and its log lands in err();
    // the idle time of -1 keeps it up while no client is connected.
    return {"pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--realtime=no", "--high-priority=no", "--log-target=stderr"};
}
