#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel {

/// How many leading bytes of `text` a log line can hold as they are:
/// printable ASCII, backslash included, and well-formed UTF-8 sequences.
/// A scan of eight bytes at a time while they are plain ASCII.
std::size_t log_safe_prefix_length(std::string_view text) noexcept;

/// Whether `text` can be written to a log line unchanged.
inline bool is_log_safe(std::string_view text) noexcept { return log_safe_prefix_length(text) == text.size(); }

/// Appends `text` to `out` so that it stays on one line of valid UTF-8:
/// line feed, carriage return and tab as "\n", "\r" and "\t", the other
/// control characters (0x00-0x1F), DEL and every byte that is not part of a
/// well-formed UTF-8 sequence as "\xNN" (lower-case hex). Everything else,
/// backslash and non-ASCII letters included, is kept as it is.
void append_log_escaped(std::string& out, std::string_view text);

/// `text` escaped as `append_log_escaped` does.
std::string escape_log_text(std::string_view text);

}  // namespace korvel
