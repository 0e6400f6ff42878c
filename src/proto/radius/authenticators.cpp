/*
 * Computes and checks the two MD5-based proofs of a RADIUS packet: the Authenticator field in the
 * header and the Message-Authenticator attribute. Both checks first cut the input to its Length
 * field with `packet_bytes`, so octets after the packet do not count and later offsets stay in
 * bounds. The attribute check then walks the attributes to find the value and runs an HMAC over
 * the packet with that value zeroed. The header checks share one digest function, and requests
 * signed over zeros use the reply check with `ZEROS` as the authenticator.
 */
#include "proto/radius/authenticators.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <optional>
#include <stdexcept>

#include "proto/radius/packet_codes.hpp"

namespace korvel::radius {
namespace {

constexpr std::size_t HEADER_LENGTH = 20;
constexpr std::size_t MIN_LENGTH = 20;
constexpr std::size_t MAX_LENGTH = 4096;
constexpr Authenticator ZEROS{};

/// The packet within `bytes` as its Length field gives it, or an empty span
/// when the bytes are no well-formed packet.
std::span<const std::uint8_t> packet_bytes(std::span<const std::uint8_t> bytes) noexcept {
    // The size must be known to reach 20 before octets 2 and 3 are read. They hold the length,
    // high octet first: 01 2C is 300. A buffer longer than that is cut, a shorter one refused. A
    // span that is not empty therefore holds a whole header.
    if (bytes.size() < HEADER_LENGTH) return {};
    const std::size_t length = (static_cast<std::size_t>(bytes[2]) << 8) | bytes[3];
    if (length < MIN_LENGTH || length > MAX_LENGTH || length > bytes.size()) return {};
    return bytes.first(length);
}

/// Where the Message-Authenticator value sits in `packet` (absent when there is
/// none); `invalid` when there are several, one is not 18 octets long, or the
/// attributes do not parse.
struct MaLocation {
    std::optional<std::size_t> value_offset;
    bool invalid = false;
};

MaLocation locate_message_authenticator(std::span<const std::uint8_t> packet) noexcept {
    MaLocation location;
    std::size_t pos = HEADER_LENGTH;
    while (pos < packet.size()) {
        if (packet.size() - pos < 2) return {std::nullopt, true};
        const std::uint8_t type = packet[pos];
        const std::size_t length = packet[pos + 1];
        // The length counts the type and length octets themselves, so less than 2 is malformed,
        // and a 0 would keep the loop from advancing.
        if (length < 2 || length > packet.size() - pos) return {std::nullopt, true};
        if (type == MESSAGE_AUTHENTICATOR) {
            // The walk goes on after a fault, and the offset is set even then, so callers must
            // look at `invalid` before using `value_offset`.
            if (location.value_offset || length != 2 + 16) location.invalid = true;
            location.value_offset = pos + 2;
        }
        pos += length;
    }
    return location;
}

}  // namespace

Authenticator random_authenticator() {
    Authenticator value{};
    // `RAND_bytes` reports success only with 1; throwing on anything else keeps the zero-filled
    // array from being returned as a random value.
    if (RAND_bytes(value.data(), static_cast<int>(value.size())) != 1) {
        throw std::runtime_error("The random generator failed to produce an authenticator");
    }
    return value;
}

MessageAuthenticatorCheck check_message_authenticator(std::span<const std::uint8_t> bytes,
                                                      std::string_view secret,
                                                      const Authenticator* header_authenticator) {
    const auto packet = packet_bytes(bytes);
    if (packet.empty()) return MessageAuthenticatorCheck::Invalid;
    const MaLocation location = locate_message_authenticator(packet);
    if (!location.value_offset) {
        return location.invalid ? MessageAuthenticatorCheck::Invalid : MessageAuthenticatorCheck::Missing;
    }
    // Must precede the slicing below: only a value of exactly 16 octets guarantees that `offset +
    // 16` stays inside the packet.
    if (location.invalid) return MessageAuthenticatorCheck::Invalid;

    const std::size_t offset = *location.value_offset;
    // Feeds the packet to the HMAC in pieces, so it needs no copy with the value zeroed. For an
    // attribute at position 20 the offset is 22, and the pieces are 4, 16, 2 and 16 octets, then
    // the rest.
    const std::array<std::span<const std::uint8_t>, 5> parts{
        packet.first(4),
        header_authenticator != nullptr ? std::span<const std::uint8_t>(*header_authenticator)
                                        : packet.subspan(4, 16),
        packet.subspan(HEADER_LENGTH, offset - HEADER_LENGTH),
        std::span<const std::uint8_t>(ZEROS),
        packet.subspan(offset + 16),
    };
    const Authenticator expected = hmac_md5(secret, parts);
    return CRYPTO_memcmp(expected.data(), packet.data() + offset, expected.size()) == 0
               ? MessageAuthenticatorCheck::Valid
               : MessageAuthenticatorCheck::Invalid;
}

Authenticator compute_response_authenticator(std::span<const std::uint8_t> bytes,
                                             const Authenticator& authenticator,
                                             std::string_view secret) {
    if (bytes.size() < HEADER_LENGTH) throw std::invalid_argument("RADIUS packet shorter than its header");
    std::size_t length = (static_cast<std::size_t>(bytes[2]) << 8) | bytes[3];
    // A Length field that is too small or exceeds the buffer does not fail here: the whole buffer
    // is hashed instead. The four header octets still enter the digest as they stand.
    if (length < HEADER_LENGTH || length > bytes.size()) length = bytes.size();
    // One hasher per thread is reused without locking. It outlives the call, so `reset` has to
    // come before the first update.
    thread_local Md5 md5;
    md5.reset();
    md5.update(bytes.data(), 4);
    md5.update(authenticator.data(), authenticator.size());
    // Starts after the header: octets 4 to 19 are left out because `authenticator` was hashed in
    // their place.
    md5.update(bytes.data() + HEADER_LENGTH, length - HEADER_LENGTH);
    md5.update(secret);
    return md5.finish();
}

bool verify_response_authenticator(std::span<const std::uint8_t> bytes,
                                   const Authenticator& request_authenticator,
                                   std::string_view secret) {
    const auto packet = packet_bytes(bytes);
    if (packet.empty()) return false;
    // Passes the trimmed `packet`, not `bytes`, so its Length field equals the span's size and the
    // fallback to the whole buffer does not apply.
    const Authenticator expected = compute_response_authenticator(packet, request_authenticator, secret);
    return CRYPTO_memcmp(expected.data(), packet.data() + 4, expected.size()) == 0;
}

bool verify_request_digest(std::span<const std::uint8_t> bytes, std::string_view secret) {
    return verify_response_authenticator(bytes, ZEROS, secret);
}

}  // namespace korvel::radius
