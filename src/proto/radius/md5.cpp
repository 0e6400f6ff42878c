/*
 * Computes MD5 digests through OpenSSL and builds HMAC-MD5 on them. Each digest takes reset,
 * update and finish in that order, and hmac_md5 runs this two or three times on one object.
 */
#include "proto/radius/md5.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace korvel::radius {
namespace {

constexpr std::size_t MD5_BLOCK_SIZE = 64;

/// The MD5 implementation, fetched once from the default provider.
const EVP_MD* md5_algorithm() {
    // Initialised once even if several threads call, and kept for the life of the process.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (algorithm == nullptr) throw std::runtime_error("MD5 is not available from OpenSSL");
    return algorithm;
}

}  // namespace

Md5::Md5() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) throw std::bad_alloc();
    reset();
}

Md5::~Md5() { EVP_MD_CTX_free(context_); }

void Md5::reset() {
    if (EVP_DigestInit_ex2(context_, md5_algorithm(), nullptr) != 1) {
        throw std::runtime_error("MD5 initialisation failed");
    }
}

void Md5::update(const void* data, std::size_t size) {
    if (size != 0) EVP_DigestUpdate(context_, data, size);
}

Authenticator Md5::finish() {
    Authenticator digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    return digest;
}

Authenticator hmac_md5(std::string_view key, std::span<const std::span<const std::uint8_t>> parts) {
    thread_local Md5 md5;
    std::array<std::uint8_t, MD5_BLOCK_SIZE> block{};
    // A key above 64 octets is replaced by its 16-octet digest. A shorter one is filled up by the
    // zeros already in `block`.
    if (key.size() > MD5_BLOCK_SIZE) {
        md5.reset();
        md5.update(key);
        const Authenticator hashed = md5.finish();
        std::copy(hashed.begin(), hashed.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }

    std::array<std::uint8_t, MD5_BLOCK_SIZE> pad;
    for (std::size_t i = 0; i < MD5_BLOCK_SIZE; ++i) pad[i] = block[i] ^ 0x36;
    md5.reset();
    md5.update(pad.data(), pad.size());
    for (const auto part : parts) md5.update(part);
    const Authenticator inner = md5.finish();

    for (std::size_t i = 0; i < MD5_BLOCK_SIZE; ++i) pad[i] = block[i] ^ 0x5c;
    // `inner` is a copy, so the same context can be restarted for the outer digest.
    md5.reset();
    md5.update(pad.data(), pad.size());
    md5.update(inner.data(), inner.size());
    return md5.finish();
}

}  // namespace korvel::radius
