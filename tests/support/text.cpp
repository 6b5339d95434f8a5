/*
 * Small parsers that eat a string_view from the front, so calls can follow one another along a
 * line, with a line splitter and a placeholder filler.
 */
#include "support/text.hpp"

#include <string>

bool take(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

bool take_number(std::string_view& s, double& v) {
    std::size_t n = 0;
    bool point = false, digit = false;
    // "12.5.3" gives 12.5 and leaves ".3"; a lone "." has no digit, so s and v stay as they were.
    for (; n < s.size(); ++n) {
        if (s[n] >= '0' && s[n] <= '9') digit = true;
        else if (s[n] == '.' && !point) point = true;
        else break;
    }
    if (!digit) return false;
    v = std::stod(std::string(s.substr(0, n)));
    s.remove_prefix(n);
    return true;
}

std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> lines;
    while (!s.empty()) {
        const std::size_t end = s.find('\n');
        lines.emplace_back(s.substr(0, end));
        // Without the npos case, end + 1 would wrap to 0 and the loop would never end.
        s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
    }
    return lines;
}

std::string with_dir(std::string s, const std::string& dir) {
    // Stepping past the inserted dir keeps an '@' within it from being replaced again.
    for (std::size_t at = 0; (at = s.find('@', at)) != std::string::npos; at += dir.size()) s.replace(at, 1, dir);
    return s;
}
