#pragma once
#include <string>
#include <vector>

#include "support/proc.hpp"

// The demo's window on x once it is mapped; empty when it did not come
// within ten seconds or the demo ended first.
std::string find_window(const xserver& x, process& demo);

// Runs xdotool with these arguments against x, to its end.
void xdotool(const xserver& x, std::vector<std::string> args);
