#include "logging/log_escape.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "text/utf8.hpp"

namespace korvel {
namespace {

constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// Whether one of the eight bytes in `word` is below 0x20, is DEL or is not
// ASCII. While every byte is below 0x80, subtracting 0x20 sets a byte's high
// bit only for a byte below 0x20 and adding 1 only for 0x7F; neither can
// carry into the next byte unless one of those was already found.
bool word_needs_a_look(std::uint64_t word) noexcept {
    return (((word - 0x20 * EVERY_BYTE) | (word + EVERY_BYTE) | word) & HIGH_BITS) != 0;
}

void append_escape(std::string& out, unsigned char byte) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    switch (byte) {
        case '\n': out.append("\\n"); return;
        case '\r': out.append("\\r"); return;
        case '\t': out.append("\\t"); return;
        default: {
            const char escaped[4] = {'\\', 'x', DIGITS[byte >> 4], DIGITS[byte & 0x0F]};
            out.append(escaped, sizeof escaped);
        }
    }
}

}  // namespace

std::size_t log_safe_prefix_length(std::string_view text) noexcept {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t pos = 0;
    while (pos < size) {
        if (size - pos >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data + pos, sizeof word);
            if (!word_needs_a_look(word)) {
                pos += 8;
                continue;
            }
        }
        // byte by byte through these eight (a UTF-8 sequence may run past them)
        const std::size_t stop = std::min(size, pos + 8);
        while (pos < stop) {
            const auto byte = static_cast<unsigned char>(data[pos]);
            if (byte >= 0x20 && byte < 0x7F) {
                ++pos;
            } else if (byte >= 0x80) {
                const std::size_t length = utf8_sequence_length(text, pos);
                if (length == 0) return pos;
                pos += length;
            } else {
                return pos;
            }
        }
    }
    return size;
}

void append_log_escaped(std::string& out, std::string_view text) {
    while (true) {
        const std::size_t safe = log_safe_prefix_length(text);
        out.append(text.data(), safe);
        if (safe == text.size()) return;
        append_escape(out, static_cast<unsigned char>(text[safe]));
        text.remove_prefix(safe + 1);
    }
}

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_log_escaped(out, text);
    return out;
}

}  // namespace korvel
