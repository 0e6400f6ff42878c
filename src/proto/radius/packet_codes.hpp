#pragma once

#include <cstdint>

namespace korvel::radius {

/// Packet codes (RFC 2865, 2866, 5176, 5997).
inline constexpr std::uint8_t ACCESS_REQUEST = 1;
inline constexpr std::uint8_t ACCESS_ACCEPT = 2;
inline constexpr std::uint8_t ACCESS_REJECT = 3;
inline constexpr std::uint8_t ACCOUNTING_REQUEST = 4;
inline constexpr std::uint8_t ACCOUNTING_RESPONSE = 5;
inline constexpr std::uint8_t ACCESS_CHALLENGE = 11;
inline constexpr std::uint8_t STATUS_SERVER = 12;
inline constexpr std::uint8_t STATUS_CLIENT = 13;
inline constexpr std::uint8_t DISCONNECT_REQUEST = 40;
inline constexpr std::uint8_t DISCONNECT_ACK = 41;
inline constexpr std::uint8_t DISCONNECT_NAK = 42;
inline constexpr std::uint8_t COA_REQUEST = 43;
inline constexpr std::uint8_t COA_ACK = 44;
inline constexpr std::uint8_t COA_NAK = 45;

/// Attribute numbers the codec itself works with.
inline constexpr std::uint8_t USER_NAME = 1;
inline constexpr std::uint8_t USER_PASSWORD = 2;
inline constexpr std::uint8_t REPLY_MESSAGE = 18;
inline constexpr std::uint8_t STATE = 24;
inline constexpr std::uint8_t VENDOR_SPECIFIC = 26;
inline constexpr std::uint8_t PROXY_STATE = 33;
inline constexpr std::uint8_t MESSAGE_AUTHENTICATOR = 80;

/// How a packet's Authenticator field is made.
enum class AuthenticatorKind {
    /// Request Authenticator chosen by the sender (Access-Request, Status-Server
    /// and codes the codec does not know).
    Random,
    /// MD5 over the packet with 16 zero octets in the field (Accounting-Request,
    /// Disconnect-Request, CoA-Request).
    RequestDigest,
    /// Response Authenticator over the request's authenticator (every reply).
    Response,
};

/// The authenticator kind of packets with `code`.
constexpr AuthenticatorKind authenticator_kind(std::uint8_t code) noexcept {
    switch (code) {
        case ACCOUNTING_REQUEST:
        case DISCONNECT_REQUEST:
        case COA_REQUEST:
            return AuthenticatorKind::RequestDigest;
        case ACCESS_ACCEPT:
        case ACCESS_REJECT:
        case ACCOUNTING_RESPONSE:
        case ACCESS_CHALLENGE:
        case DISCONNECT_ACK:
        case DISCONNECT_NAK:
        case COA_ACK:
        case COA_NAK:
            return AuthenticatorKind::Response;
        default:
            return AuthenticatorKind::Random;
    }
}

}  // namespace korvel::radius
