/*
 * Turns hex and text into the octets the RADIUS tests work with, renders octets back as hex, and
 * finds the dictionaries below the source root. from_hex does the parsing and throws on malformed
 * text; authenticator_from_hex adds a length check on top of it.
 */
#pragma once

// Helpers of the RADIUS tests: hex, text as octets, the shipped dictionary
// and the test dictionaries.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "proto/radius/bytes.hpp"
#include "proto/radius/dictionary.hpp"
#include "proto/radius/md5.hpp"
#include "support/process.hpp"

namespace korvel::radius::test {

/// Octets from hex text; spaces and line breaks are ignored.
inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    // The first digit of a pair waits here, and -1 means that none is waiting, so blanks may stand
    // even inside a pair: "1a" and "1 a" both give 1 * 16 + 10 = 26. A digit still waiting at the
    // end throws.
    int high = -1;
    for (const char c : hex) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c == ' ' || c == '\n' || c == '\t') {
            continue;
        } else {
            throw std::invalid_argument("bad hex digit");
        }
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex length");
    return out;
}

/// Lower-case hex of `data`, no separators.
inline std::string to_hex(std::span<const std::uint8_t> data) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : data) {
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0F];
    }
    return out;
}

inline Authenticator authenticator_from_hex(std::string_view hex) {
    const Bytes bytes = from_hex(hex);
    // std::copy checks no bounds of its target, so the count has to be right before it runs.
    if (bytes.size() != 16) throw std::invalid_argument("an authenticator has 16 octets");
    Authenticator out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

/// The shipped dictionary, packaging/radius_dictionary.
inline std::shared_ptr<const Dictionary> shipped_dictionary() {
    // Loaded at the first call and then shared by later callers; when load_file throws, nothing is
    // kept and the next call tries again.
    static const auto dictionary = std::make_shared<const Dictionary>(
        Dictionary::load_file(korvel::test::source_root() / "packaging" / "radius_dictionary"));
    return dictionary;
}

/// Test dictionaries below tests/data/radius/.
inline std::filesystem::path radius_test_data(const std::string& name) {
    return korvel::test::source_root() / "tests" / "data" / "radius" / name;
}

}  // namespace korvel::radius::test
