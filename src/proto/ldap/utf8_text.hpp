#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::ldap {

/// Length of the well-formed UTF-8 sequence that starts at `pos` (1 to 4), or
/// 0 when the bytes there are not one (overlong forms, surrogates, code
/// points above U+10FFFF, truncated sequences). `pos` must be inside `text`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept;

/// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

/// The text with every byte that is not part of a well-formed sequence
/// replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view text);

}  // namespace korvel::ldap
