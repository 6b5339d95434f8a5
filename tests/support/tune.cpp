/*
 * Collects the tune generator's output through static callbacks, which get their object back as
 * ctx. The destructor installs an empty sink in its place.
 */
#include "support/tune.hpp"

#include "sound/musik.hpp"

tune_capture::~tune_capture() { headless_use(headless_sink{}); }

void tune_capture::install() { headless_use(sink()); }

headless_sink tune_capture::sink() {
    headless_sink s;
    s.ctx = this;
    s.sound = take;
    s.notice = note;
    return s;
}

void tune_capture::take(void* self, const void* data, int len) {
    static_cast<tune_capture*>(self)->writes.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(len));
}

void tune_capture::note(void* self, const char* line) { static_cast<tune_capture*>(self)->notices += line; }

std::string tune_capture::bytes() const {
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
}

std::string tune_bars(int bars) {
    tune_capture tune;
    // For 2 bars up to three calls run: one that builds the tables and two that write. Counting
    // the writes ends the loop sooner when the tables already stood.
    for (int call = 0; call <= bars && static_cast<int>(tune.writes.size()) < bars; ++call) musikfueller();
    return tune.bytes();
}
