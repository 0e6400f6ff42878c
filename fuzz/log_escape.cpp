// Escapes arbitrary bytes for a log line: the result must be one line of
// valid UTF-8 without control characters, equal to the input exactly when
// the input needed no escaping, and the input must read back from it when
// backslashes are left out of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/log_escape.hpp"
#include "text/utf8.hpp"

namespace {

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Reverses the escapes; only sound for an input without backslashes.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        const char kind = text[++i];
        if (kind == 'n') out.push_back('\n');
        else if (kind == 'r') out.push_back('\r');
        else if (kind == 't') out.push_back('\t');
        else {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string escaped = korvel::escape_log_text(input);

    if (!korvel::is_valid_utf8(escaped)) std::abort();
    for (const char c : escaped) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) std::abort();
    }
    if (korvel::is_log_safe(input) != (escaped == input)) std::abort();
    if (korvel::log_safe_prefix_length(input) > input.size()) std::abort();
    if (input.find('\\') == std::string_view::npos && unescape(escaped) != input) std::abort();
    return 0;
}
