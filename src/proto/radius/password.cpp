#include "proto/radius/password.hpp"

#include <algorithm>

#include "proto/radius/packet_error.hpp"

namespace korvel::radius {
namespace {

constexpr std::size_t BLOCK = 16;

}  // namespace

Bytes hide_password(std::string_view password, std::string_view secret, const Authenticator& authenticator) {
    if (password.size() > MAX_PASSWORD_LENGTH) throw PasswordError("Password is longer than 128 octets");
    const std::size_t padded = password.empty() ? BLOCK : (password.size() + BLOCK - 1) / BLOCK * BLOCK;
    Bytes hidden(padded, 0);
    std::copy(password.begin(), password.end(), hidden.begin());

    thread_local Md5 md5;
    const std::uint8_t* previous = authenticator.data();
    for (std::size_t block = 0; block < padded; block += BLOCK) {
        md5.reset();
        md5.update(secret);
        md5.update(previous, BLOCK);
        const Authenticator key = md5.finish();
        for (std::size_t i = 0; i < BLOCK; ++i) hidden[block + i] ^= key[i];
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

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
        const unsigned char lead = byte(0);
        if (lead < 0x80) {
            ++pos;
            continue;
        }
        std::size_t length;
        unsigned char second_min = 0x80;
        unsigned char second_max = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) second_min = 0xA0;  // overlong
            if (lead == 0xED) second_max = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) second_min = 0x90;  // overlong
            if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (text.size() - pos < length) return false;
        if (byte(1) < second_min || byte(1) > second_max) return false;
        for (std::size_t i = 2; i < length; ++i) {
            if ((byte(i) & 0xC0) != 0x80) return false;
        }
        pos += length;
    }
    return true;
}

}  // namespace korvel::radius
