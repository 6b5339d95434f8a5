#pragma once
#include <string>
#include <string_view>
#include <vector>

// Reading a program's output by hand: GCC 12's <regex> draws false
// "may be used uninitialized" warnings in the sanitizer build, and these
// few shapes need no regular expressions.

// Takes prefix off the front of s; false, with s as it was, when s does not
// start with it.
bool take(std::string_view& s, std::string_view prefix);
// Takes a decimal number (digits, at most one '.') off the front of s.
bool take_number(std::string_view& s, double& v);

// The lines of s without their line ends; a last line without one counts.
std::vector<std::string> split_lines(std::string_view s);

// s with every '@' replaced by dir: a test's arguments name its scratch
// directory so.
std::string with_dir(std::string s, const std::string& dir);
