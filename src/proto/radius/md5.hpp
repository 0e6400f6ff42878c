#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace korvel::radius {

/// 16 octets: an MD5 digest, an authenticator or a Message-Authenticator.
using Authenticator = std::array<std::uint8_t, 16>;

/// Incremental MD5 through OpenSSL's EVP interface. One object can be reset
/// and reused, which saves the context allocation on hot paths.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    /// Starts a new digest.
    void reset();
    void update(const void* data, std::size_t size);
    void update(std::span<const std::uint8_t> data) { update(data.data(), data.size()); }
    void update(std::string_view data) { update(data.data(), data.size()); }
    /// Ends the digest; `reset()` before the next one.
    Authenticator finish();

private:
    EVP_MD_CTX* context_;
};

/// HMAC-MD5 (RFC 2104) of the concatenation of `parts`, keyed with `key`.
/// Uses a context kept per thread.
Authenticator hmac_md5(std::string_view key, std::span<const std::span<const std::uint8_t>> parts);

}  // namespace korvel::radius
