/*
 * Hides and unhides a password by XORing it in 16-octet blocks with MD5 digests. Both directions
 * derive each digest from the secret and the preceding hidden block, or the authenticator for the
 * first, so they need the same secret and authenticator. Unhiding works on raw octets, and a
 * separate wrapper adds the text check.
 */
#include "proto/radius/password.hpp"

#include <algorithm>

#include "proto/radius/packet_error.hpp"
#include "text/utf8.hpp"

namespace korvel::radius {
namespace {

constexpr std::size_t BLOCK = 16;

}  // namespace

Bytes hide_password(std::string_view password, std::string_view secret, const Authenticator& authenticator) {
    if (password.size() > MAX_PASSWORD_LENGTH) throw PasswordError("Password is longer than 128 octets");
    // Rounds up to whole blocks: 17 octets give (17 + 15) / 16 * 16 = 32, while 16 stay 16.
    const std::size_t padded = password.empty() ? BLOCK : (password.size() + BLOCK - 1) / BLOCK * BLOCK;
    Bytes hidden(padded, 0);
    std::copy(password.begin(), password.end(), hidden.begin());

    // One hasher per thread is reused, so it must be reset before each block.
    thread_local Md5 md5;
    const std::uint8_t* previous = authenticator.data();
    for (std::size_t block = 0; block < padded; block += BLOCK) {
        md5.reset();
        md5.update(secret);
        md5.update(previous, BLOCK);
        const Authenticator key = md5.finish();
        for (std::size_t i = 0; i < BLOCK; ++i) hidden[block + i] ^= key[i];
        // Points at the block just XORed in place; `hidden` is never resized, so the pointer stays
        // valid.
        previous = hidden.data() + block;
    }
    return hidden;
}

std::string unhide_password_bytes(std::span<const std::uint8_t> hidden, std::string_view secret,
                                  const Authenticator& authenticator) {
    if (hidden.size() > MAX_PASSWORD_LENGTH) throw PasswordError("User-Password is longer than 128 octets");
    std::string password(hidden.size(), '\0');

    thread_local Md5 md5;
    const std::uint8_t* previous = authenticator.data();
    for (std::size_t block = 0; block < hidden.size(); block += BLOCK) {
        md5.reset();
        md5.update(secret);
        md5.update(previous, BLOCK);
        const Authenticator key = md5.finish();
        // The chain runs over the hidden blocks, not the recovered ones.
        const std::size_t count = std::min(BLOCK, hidden.size() - block);
        for (std::size_t i = 0; i < count; ++i) {
            password[block + i] = static_cast<char>(hidden[block + i] ^ key[i]);
        }
        previous = hidden.data() + block;
    }
    // Padding and zeros ending the password look alike, so both go; all zeros or empty input gives
    // an empty string.
    const auto end = password.find_last_not_of('\0');
    password.resize(end == std::string::npos ? 0 : end + 1);
    return password;
}

std::string unhide_password(std::span<const std::uint8_t> hidden, std::string_view secret,
                            const Authenticator& authenticator) {
    std::string password = unhide_password_bytes(hidden, secret, authenticator);
    if (!is_valid_utf8(password)) throw PasswordError("User-Password is not valid UTF-8");
    return password;
}

}  // namespace korvel::radius
