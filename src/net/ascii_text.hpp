#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace korvel {

/// `c` in lower case when it is an ASCII letter (protocol names, header
/// names and host names are compared this way; the locale plays no part).
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` with its ASCII letters in lower case.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

/// Whether `a` and `b` are equal ignoring the case of ASCII letters.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace korvel
