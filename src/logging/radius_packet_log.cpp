#include "logging/radius_packet_log.hpp"

#include <cstdint>
#include <cstdio>

namespace korvel {
namespace {

constexpr std::string_view HIDDEN_VALUE = "********";

bool is_hidden_attribute(std::string_view name) { return name == "User-Password" || name == "CHAP-Password"; }

// Length of the well-formed UTF-8 sequence at `pos` (0 when there is none).
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length;
    unsigned char min_second = 0x80, max_second = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) min_second = 0xA0;  // overlong
        if (lead == 0xED) max_second = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) min_second = 0x90;  // overlong
        if (lead == 0xF4) max_second = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (pos + length > s.size()) return 0;
    if (byte(pos + 1) < min_second || byte(pos + 1) > max_second) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string quote_log_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';

    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (c == '\t') {
            out.append("\\t");
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x80) {
            if (const std::size_t n = utf8_sequence_length(text, i); n > 0) {
                out.append(text.substr(i, n));
                i += n;
                continue;
            }
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out.append(escaped);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out.append(escaped);
        }
        ++i;
    }
    out.push_back(quote);
    return out;
}

std::string build_radius_packet_log_msg(std::string_view leading_text, const AbstractLoggablePacket& packet) {
    std::string out(leading_text);
    out.append("\n\tPacket code: ").append(std::to_string(packet.code()));
    for (const auto& attribute : packet.logged_attributes()) {
        out.append("\n\t").append(attribute.name).append(": ");
        if ((attribute.masked || is_hidden_attribute(attribute.name)) && !attribute.values.empty()) {
            out.append(HIDDEN_VALUE);
            continue;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < attribute.values.size(); ++i) {
            if (i > 0) out.append(", ");
            const auto& value = attribute.values[i];
            out.append(value.quoted ? quote_log_text(value.text) : value.text);
        }
        out.push_back(']');
    }
    return out;
}

}  // namespace korvel
