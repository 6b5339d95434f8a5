#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

// A private X server for one test: Xvfb picks a free display number itself
// and goes when its owner does, even one that was killed.
class xserver {
public:
    explicit xserver(int depth = 24);
    ~xserver();
    xserver(const xserver&) = delete;
    xserver& operator=(const xserver&) = delete;
    const std::string& display() const { return display_; }
    bool ok() const { return !display_.empty(); }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A child process with its standard output and error captured into files.
class process {
public:
    // env entries override (or, with an empty value, remove) variables of
    // the test's own environment.
    process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
            bool own_group = true);
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end; false when it did not come in time (then killed).
    bool wait(std::chrono::milliseconds timeout);
    bool running();
    int status() const { return status_; }  // raw wait status
    std::string out() const;
    std::string err() const;
    // Waits until stream (1 or 2) contains text; false on timeout or exit.
    bool wait_for(int stream, const std::string& text, std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string dir_;
};

// Runs a command to its end and returns its standard output.
std::string run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                        int* exit_status = nullptr);

// A PulseAudio of a test's own in the foreground, reading only script (-n),
// with nothing of its own left behind; run as root it warns and goes on.
std::vector<std::string> private_pulseaudio(const std::string& script);

// In a child: becomes argv (looked up on PATH), or ends with status 127.
[[noreturn]] void exec_argv(const std::vector<std::string>& argv);

// In a child: standard input from /dev/null, output and error into the files.
void redirect_std(const std::string& out, const std::string& err);

// A wait status's exit code, -1 when the process did not exit; the signal
// that ended it, 0 when none did.
int exit_code(int status);
int killed_by(int status);

// Whether an executable of that name is on PATH.
bool on_path(const std::string& tool);

// A whole file's bytes; empty when it cannot be read.
std::string slurp(const std::string& path);

// Where the built binaries are: the demo as shipped, and the demo on the
// allocator that fails at the site LUMOVA_FAIL_ALLOC names.
std::string lumova_binary();
std::string lumova_failing_binary();
// lumova-render as built, beside the demo.
std::string render_binary();

// What a program run to its end left: its exit code (-1 when it did not
// exit, or not in time), standard output and error.
struct run_result {
    int exit_code = -1;
    std::string out, err;
};
run_result run_to_end(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::minutes(10));

// The processes whose environment holds text (a test's scratch directory,
// as their HOME), but for the ones in spare. Zombies have no environment
// to read and are not counted.
std::set<pid_t> processes_carrying(const std::string& text, const std::set<pid_t>& spare = {});
// Whether none is left within t.
bool none_carrying_within(const std::string& text, const std::set<pid_t>& spare, std::chrono::milliseconds t);
// Their command lines, for a message.
std::string command_lines(const std::set<pid_t>& pids);
