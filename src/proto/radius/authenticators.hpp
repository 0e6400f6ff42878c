#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "proto/radius/md5.hpp"

namespace korvel::radius {

/// Outcome of a Message-Authenticator check.
enum class MessageAuthenticatorCheck {
    Missing,  ///< the packet has none
    Valid,
    Invalid,  ///< wrong value, more than one, wrong length, or not a packet
};

/// 16 octets from OpenSSL's random generator, for a Request Authenticator.
/// Throws std::runtime_error when the generator fails. Callers that need
/// repeatable values pass their own authenticator to the codec instead.
Authenticator random_authenticator();

/// Checks the Message-Authenticator (RFC 3579 section 3.2) of the packet in
/// `bytes` (its Length field bounds it): HMAC-MD5 keyed with `secret` over the
/// packet with the Message-Authenticator value zeroed and, when
/// `header_authenticator` is given, that value in the Authenticator field (the
/// request's authenticator for a reply, zeros for accounting and dynamic
/// authorisation requests). The comparison takes constant time.
MessageAuthenticatorCheck check_message_authenticator(std::span<const std::uint8_t> bytes,
                                                      std::string_view secret,
                                                      const Authenticator* header_authenticator);

/// MD5(Code | Identifier | Length | `authenticator` | Attributes | `secret`)
/// over the packet in `bytes`, which must hold at least the 20-octet header
/// (its Length field bounds it). With the request's authenticator this is a
/// reply's Response Authenticator; with zeros, an Accounting-Request's.
Authenticator compute_response_authenticator(std::span<const std::uint8_t> bytes,
                                             const Authenticator& authenticator,
                                             std::string_view secret);

/// Whether the reply in `bytes` carries the Response Authenticator computed
/// from `request_authenticator` and `secret`; false when `bytes` is not a
/// packet.
bool verify_response_authenticator(std::span<const std::uint8_t> bytes,
                                   const Authenticator& request_authenticator,
                                   std::string_view secret);

/// Whether an Accounting-Request, Disconnect-Request or CoA-Request in
/// `bytes` carries the Request Authenticator computed over 16 zero octets.
bool verify_request_digest(std::span<const std::uint8_t> bytes, std::string_view secret);

}  // namespace korvel::radius
