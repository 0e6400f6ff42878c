/*
 * Converts between readable dumps and octets for the LDAP tests. The output of hex is valid input
 * for wire, and passing a dump through both brings it to one spelling, so expected and actual
 * octets can be compared as text. A malformed dump throws std::invalid_argument, so a typo in a
 * table can't pass as different octets.
 */
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ldap::test {

/// Octets from a readable dump: hex pairs, blanks ignored, and 'quoted text'
/// for its octets, e.g. "04 02 'cn'".
inline std::vector<std::uint8_t> wire(std::string_view dump) {
    std::vector<std::uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex dump");
    };
    for (std::size_t i = 0; i < dump.size();) {
        const char c = dump[i];
        if (c == ' ' || c == '\n') {
            ++i;
        } else if (c == '\'') {
            // There is no escape for a quote, so quoted text can't contain one; an empty pair adds
            // nothing.
            const std::size_t close = dump.find('\'', i + 1);
            if (close == std::string_view::npos) throw std::invalid_argument("unterminated quote");
            out.insert(out.end(), dump.begin() + static_cast<std::ptrdiff_t>(i + 1), dump.begin() + static_cast<std::ptrdiff_t>(close));
            i = close + 1;
        } else {
            // The digits of a pair must be adjacent: 2c gives 2 * 16 + 12 = 44, while a blank
            // between them throws.
            if (i + 1 >= dump.size()) throw std::invalid_argument("odd hex dump");
            out.push_back(static_cast<std::uint8_t>(nibble(c) * 16 + nibble(dump[i + 1])));
            i += 2;
        }
    }
    return out;
}

/// Lower-case hex pairs separated by blanks.
inline std::string hex(std::span<const std::uint8_t> data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t octet : data) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[octet >> 4]);
        out.push_back(digits[octet & 0x0F]);
    }
    return out;
}

}  // namespace korvel::ldap::test
