#pragma once
#include <chrono>

// "N of TOTAL frames, elapsed, remaining" on standard error while a long
// export runs, redrawn a few times a second and erased by done; nothing at
// all when standard error is not a terminal.
class progress_line {
public:
    explicit progress_line(int total);
    ~progress_line() { done(); }
    void at(int frames);
    void done();

private:
    using clock = std::chrono::steady_clock;
    bool on_ = false;
    bool shown_ = false;
    int total_;
    clock::time_point start_, next_;
};
