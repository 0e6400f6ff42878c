/*
 * Finds where text stops being well-formed UTF-8, in one pass and without copying. The lead byte
 * fixes the sequence length and the range of the second byte. The offset returned is that of the
 * lead byte, even when a later byte is at fault.
 */
#include "utils/utf8.hpp"

namespace korvel {

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;        // no overlong forms
            else if (c == 0xed) hi = 0x9f;   // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            else if (c == 0xf4) hi = 0x8f;   // not above U+10FFFF
        } else {
            // Stray continuation bytes, 0xC0, 0xC1 and lead bytes from 0xF5 up end here.
            return i;
        }
        // Has to precede the reads below: in "a" followed by E2 82, 1 + 3 exceeds 3 and offset 1
        // is returned.
        if (i + len > n) return i;
        if (s[i + 1] < lo || s[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return i;
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace korvel
