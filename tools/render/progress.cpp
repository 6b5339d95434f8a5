/*
 * Draws one status line on standard error and rewrites it in place. The constructor fixes the
 * start time and whether there is a terminal, at limits how often the line is redrawn, and done
 * erases it only if it was drawn.
 */
#include "render/progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace {
// A few updates a second; the first after as long, so that the estimate of
// what remains already rests on some frames.
constexpr std::chrono::milliseconds step{250};
}  // namespace

progress_line::progress_line(int total)
    : on_(::isatty(STDERR_FILENO) == 1), total_(total), start_(clock::now()), next_(start_ + step) {}

void progress_line::at(int frames) {
    if (!on_) return;
    const clock::time_point now = clock::now();
    // The last frame is drawn even within the interval.
    if (now < next_ && frames < total_) return;
    next_ = now + step;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const char* unit = total_ == 1 ? "frame" : "frames";
    char line[96];
    if (frames > 0) {
        // Takes the mean rate so far: 50 of 200 frames in 10 s leaves 10 * 150 / 50 = 30 s.
        const double left = elapsed * (total_ - frames) / frames;
        std::snprintf(line, sizeof line, "\r%d of %d %s, %.0f s elapsed, %.0f s remaining\x1b[K", frames, total_, unit,
                      elapsed, left);
    } else {
        std::snprintf(line, sizeof line, "\r0 of %d %s, %.0f s elapsed\x1b[K", total_, unit, elapsed);
    }
    std::fputs(line, stderr);
    std::fflush(stderr);
    shown_ = true;
}

void progress_line::done() {
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}
