/*
 * Turns an ordered JSON value into text by walking it recursively and appending every piece to one
 * output string. append_value writes the brackets and separators and passes member names and
 * string values to append_string, which escapes them and relies on next_code_point for bytes of
 * 0x80 and above. No state outlives a call, because the growing string is handed down by
 * reference.
 */
#include "auth/clients/korvel_json_body.hpp"

#include <cstdint>
#include <string_view>

namespace korvel {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr std::uint32_t REPLACEMENT_CHARACTER = 0xfffd;

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX_DIGITS[(unit >> shift) & 0xf];
}

/// Decodes one code point starting at `i` and moves `i` past it; a byte that
/// does not start a well-formed sequence gives U+FFFD and moves one byte on.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    // 0xc0 and 0xc1 could only begin overlong forms, so they end in the last branch together with
    // stray continuation bytes and anything above 0xf4.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
        if (c == 0xe0) lo = 0xa0;       // overlong
        else if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xf0) lo = 0x90;       // overlong
        else if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
        ++i;
        return REPLACEMENT_CHARACTER;
    }
    // The length test must come first, since it keeps s[i + 1] inside the text. A cut-off sequence
    // is skipped one byte at a time: e2 82 at the end of a text gives two replacement characters.
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) {
        ++i;
        return REPLACEMENT_CHARACTER;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // The second byte was already held to the narrower lo..hi range, so just the later ones
        // are tested here.
        if (k > 1 && (s[i + k] & 0xc0) != 0x80) {
            ++i;
            return REPLACEMENT_CHARACTER;
        }
        // Each continuation byte adds six bits: c3 a9 starts with 0x03 and becomes (0x03 << 6) |
        // 0x29 = 0xe9.
        cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    i += len;
    return cp;
}

void append_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) append_u_escape(out, c);
                    else out += static_cast<char>(c);
            }
            continue;
        }
        const std::uint32_t cp = next_code_point(text, i);
        if (cp > 0xffff) {
            // Splits the 20 bits left after the subtraction into two halves. U+1F600 gives v =
            // 0xf600, hence 0xd83d and 0xde00.
            const std::uint32_t v = cp - 0x10000;
            append_u_escape(out, 0xd800 + (v >> 10));
            append_u_escape(out, 0xdc00 + (v & 0x3ff));
        } else {
            append_u_escape(out, cp);
        }
    }
    out += '"';
}

void append_value(std::string& out, const nlohmann::ordered_json& value) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                append_string(out, name);
                out += ": ";
                append_value(out, member);
            }
            out += '}';
            return;
        }
        case value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                append_value(out, element);
            }
            out += ']';
            return;
        }
        case value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            return;
        case value_t::binary:
        case value_t::discarded:
            // not JSON values; never part of a request body
            out += "null";
            return;
        default:
            // null, booleans and numbers have one form and no text to escape
            out += value.dump();
            return;
    }
}

}  // namespace

std::string to_json_body(const nlohmann::ordered_json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace korvel
