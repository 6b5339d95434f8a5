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
