#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

/// Length of the well-formed UTF-8 sequence that starts at `pos` (1 to 4), or
/// 0 when the bytes there are not one: overlong forms, surrogates, code
/// points above U+10FFFF, stray continuation bytes and truncated sequences
/// (RFC 3629). `pos` must be inside `text`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept;

/// Offset of the first byte that breaks UTF-8, or absent for valid text.
std::optional<std::size_t> find_invalid_utf8(std::string_view text) noexcept;

/// Whether the whole text is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view text) noexcept { return !find_invalid_utf8(text); }

/// The text with every byte that is not part of a well-formed sequence
/// replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view text);

}  // namespace korvel
