#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvel {

/// Offset of the first byte that breaks UTF-8 (overlong forms, surrogates
/// and code points above U+10FFFF included), or absent for valid text.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !find_invalid_utf8(text); }

}  // namespace korvel
