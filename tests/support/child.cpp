#include "support/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/proc.hpp"
#include "support/scratch.hpp"

namespace {
// Set for a test program started for one fresh call: "CALL DIRECTORY".
constexpr char fresh_call_variable[] = "LUMOVA_TEST_FRESH_CALL";

// Each failed assertion goes to the file at once, so that a body that ends
// its own process keeps them; the parent reads them back.
class relay : public testing::EmptyTestEventListener {
public:
    explicit relay(int fd) : fd_(fd) {}
    void OnTestPartResult(const testing::TestPartResult& r) override {
        if (!r.failed()) return;
        const std::string record = std::string(r.file_name() ? r.file_name() : "") + '\0' +
                                   std::to_string(r.line_number()) + '\0' + r.message() + '\0';
        for (std::size_t done = 0; done < record.size();) {
            const ssize_t n = write(fd_, record.data() + done, record.size() - done);
            if (n <= 0 && errno != EINTR) return;
            if (n > 0) done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
};

relay* current_relay = nullptr;

// Fresh calls are counted within each test, so that the program started
// again knows which of them it was started for.
class call_counter : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { calls = 0; }
    int calls = 0;
};

int next_fresh_call() {
    static call_counter* const counter = [] {
        auto* c = new call_counter;
        testing::UnitTest::GetInstance()->listeners().Append(c);
        return c;
    }();
    return counter->calls++;
}

struct child_files {
    std::string out, err, failures;
    explicit child_files(const std::string& dir)
        : out(dir + "/out"), err(dir + "/err"), failures(dir + "/failures") {}
};

// In the child: the body with its output captured and its failures relayed
// instead of printed.
[[noreturn]] void run_body(const std::function<void()>& body, const child_files& f) {
    std::fflush(nullptr);
    redirect_std(f.out, f.err);
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    if (current_relay) delete listeners.Release(current_relay);
    current_relay = new relay(open(f.failures.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    listeners.Append(current_relay);
    body();
    std::fflush(nullptr);
    _exit(0);
}

void report_failures(const std::string& records) {
    std::vector<std::string> fields;
    for (std::size_t at = 0, end; (end = records.find('\0', at)) != std::string::npos; at = end + 1)
        fields.push_back(records.substr(at, end - at));
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3)
        ADD_FAILURE_AT(fields[i].c_str(), std::atoi(fields[i + 1].c_str())) << fields[i + 2] << "\n(in the child process)";
}

std::string current_test() {
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    return t ? std::string(t->test_suite_name()) + "." + t->name() : "";
}

std::string this_program() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "/proc/self/exe";
}

// In a child: this program again, for the current test alone, told which
// fresh call to run and where its files go. GoogleTest's own report goes
// beside them.
[[noreturn]] void start_again(int call, const std::string& dir) {
    setenv(fresh_call_variable, (std::to_string(call) + " " + dir).c_str(), 1);
    for (const char* v : {"GTEST_OUTPUT", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_REPEAT"}) unsetenv(v);
    redirect_std(dir + "/gtest.out", dir + "/gtest.err");
    exec_argv({this_program(), "--gtest_filter=" + current_test(), "--gtest_also_run_disabled_tests"});
}
}  // namespace

child_outcome in_child(const std::function<void()>& body, child_start start) {
    child_outcome r;
    int call = 0;
    if (start == child_start::fresh) {
        call = next_fresh_call();
        if (const char* started_for = std::getenv(fresh_call_variable)) {
            const std::string s = started_for;
            const std::size_t blank = s.find(' ');
            if (blank != std::string::npos && std::atoi(s.c_str()) == call) run_body(body, child_files(s.substr(blank + 1)));
            return r;
        }
    }
    const scratch_dir dir("lumova-child");
    const child_files f(dir.path());
    std::fflush(nullptr);
    r.pid = fork();
    if (r.pid == 0) {
        if (start == child_start::copy) run_body(body, f);
        start_again(call, dir.path());
    }
    while (waitpid(r.pid, &r.status, 0) < 0 && errno == EINTR) {}
    r.out = slurp(f.out);
    r.err = slurp(f.err);
    if (start == child_start::fresh && access(f.failures.c_str(), F_OK) != 0)
        ADD_FAILURE() << "the test, started again, never came to this call:\n" << slurp(dir.file("gtest.out"))
                      << slurp(dir.file("gtest.err"));
    report_failures(slurp(f.failures));
    return r;
}
