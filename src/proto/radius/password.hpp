#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "proto/radius/bytes.hpp"
#include "proto/radius/md5.hpp"

namespace korvel::radius {

/// Longest password that User-Password can carry.
inline constexpr std::size_t MAX_PASSWORD_LENGTH = 128;

/// Hides `password` for User-Password (RFC 2865 section 5.2): zero-padded to a
/// multiple of 16 octets (an empty password gives one block), each block XORed
/// with MD5(secret | previous hidden block), the first with `authenticator`.
/// Throws `PasswordError` for a password longer than 128 octets.
Bytes hide_password(std::string_view password, std::string_view secret, const Authenticator& authenticator);

/// Reverses `hide_password` and strips the trailing zero octets. A last block
/// shorter than 16 octets is unhidden as far as it goes. Throws
/// `PasswordError` when `hidden` is longer than 128 octets.
std::string unhide_password_bytes(std::span<const std::uint8_t> hidden, std::string_view secret,
                                  const Authenticator& authenticator);

/// `unhide_password_bytes` whose result must be valid UTF-8 (anything else is
/// what a wrong shared secret produces): throws `PasswordError` otherwise.
std::string unhide_password(std::span<const std::uint8_t> hidden, std::string_view secret,
                            const Authenticator& authenticator);

}  // namespace korvel::radius
