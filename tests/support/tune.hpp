#pragma once
#include <string>
#include <vector>

#include "headless/headless.hpp"

// Takes every block the tune generator hands to the device, one string per
// write, and the lines it says, while it lives; afterwards both go nowhere.
class tune_capture {
public:
    tune_capture() { install(); }
    ~tune_capture();
    tune_capture(const tune_capture&) = delete;
    tune_capture& operator=(const tune_capture&) = delete;

    // Routes the generator's writes here (again, after another sink).
    void install();
    // A sink that collects here, for one that adds to it.
    headless_sink sink();
    static void take(void* self, const void* data, int len);
    static void note(void* self, const char* line);
    // Every byte taken, in order.
    std::string bytes() const;

    std::vector<std::string> writes;
    std::string notices;
};

// The first `bars` bars of this process's tune, as the device gets them:
// the generator's first call builds its tables, each later one sends a bar.
std::string tune_bars(int bars);
