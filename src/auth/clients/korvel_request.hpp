#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_request.hpp"
#include "net/http_result.hpp"

namespace korvel {

/// Time limit of one call to the MFA service when the caller gives none.
inline constexpr std::chrono::seconds DEFAULT_KORVEL_TIMEOUT{10};

/// Header that carries the body's signature.
inline constexpr std::string_view SIGNATURE_HEADER = "X-Korvel-Signature";

/// One signed POST to the MFA service; made for one call, then dropped.
struct Request {
    /// The API address followed by the endpoint path.
    std::string url;
    /// The HMAC key; never sent.
    std::string secret;
    /// Trusted CA certificates; absent means the system's default trust store.
    std::optional<std::filesystem::path> ca_certs_bundle;
    /// Limit for connecting and for each wait for data; zero or less means
    /// DEFAULT_KORVEL_TIMEOUT.
    std::chrono::milliseconds timeout = DEFAULT_KORVEL_TIMEOUT;

    /// The HTTP call that posts `body` (the exact signed bytes) with the
    /// Accept, Content-Type and signature headers, no redirects followed, and
    /// certificate checks as KORVEL_VERIFY_SSL says.
    HttpRequest http_request(std::string body) const;
};

/// HMAC-SHA256 of `body` keyed with `secret`, as 64 lower-case hex digits.
std::string korvel_signature(std::string_view secret, std::string_view body);

/// The outcome of one call turned into the answer object, or thrown as its
/// error: network errors become ConnectionFailure, TlsFailure or HttpFailure;
/// the answer's own errors become members of the KorvelException family.
/// An answer without "result" is returned unchanged.
nlohmann::json process_answer(const HttpResult& result);

}  // namespace korvel
