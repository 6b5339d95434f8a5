/*
 * Finds and drives the demo's window by running xdotool as a child process, with DISPLAY naming
 * the test's own server.
 */
#include "support/window.hpp"

#include <chrono>
#include <thread>

std::string find_window(const xserver& x, process& demo) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (demo.running() && std::chrono::steady_clock::now() < end) {
        const std::string ids = run_capture(
            {"xdotool", "search", "--onlyvisible", "--name", "^Mirks Effekte Sammlung$"}, {{"DISPLAY", x.display()}});
        // Several matches come one to a line and the first is taken; without a newline find gives
        // npos and substr keeps the whole text.
        const std::string id = ids.substr(0, ids.find('\n'));
        if (!id.empty()) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

void xdotool(const xserver& x, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_capture(args, {{"DISPLAY", x.display()}});
}
