#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

// The one way a test runs part of itself in a process of its own.

// What the body did there.
struct child_outcome {
    pid_t pid = 0;
    int status = -1;  // raw wait status
    std::string out, err;
};

enum class child_start {
    // A fork of this process, every state as it stands: for what ends,
    // signals or rewires a process, or replays from a state reached here.
    copy,
    // This test program started again for the current test alone, which
    // runs there up to this call (earlier fresh calls return at once): the
    // body meets every file-local state as at program start.
    fresh,
};

// Runs body in a child process and waits for its end: standard input reads
// nothing, standard output and error are captured. A body that returns ends
// the child with status 0. Failed assertions in the body are reported here,
// as failures of the calling test, even when the body ends the process.
child_outcome in_child(const std::function<void()>& body, child_start start = child_start::copy);
