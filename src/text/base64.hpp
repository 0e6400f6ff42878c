#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

/// Standard base64 (RFC 4648 section 4) with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

/// The bytes of standard base64 text with its "=" padding; absent when the
/// text has a character outside the alphabet, a wrong length or padding, or
/// non-zero bits after the last byte. White space is not skipped.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace korvel
