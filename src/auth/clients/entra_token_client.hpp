#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "net/http_request.hpp"

namespace korvel {

/// Where and as whom the OAuth2 token requests of one Entra ID application go.
struct EntraTokenClientSettings {
    /// The authority (for example "https://login.microsoftonline.com/{tenant}").
    std::string authority;
    std::string client_id;
    /// The application secret's value; sent in the request body.
    std::string client_secret;
    /// The one scope asked for, e.g. "https://graph.microsoft.com/.default".
    std::string scope;
    /// Limit for each wait of a request (connect, send, each read).
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
    HttpTlsOptions tls;
};

/// The OAuth2 confidential client of an Entra ID application: posts
/// form-encoded token requests straight to "{authority}/oauth2/v2.0/token"
/// (no discovery: the endpoint is known) with the client secret in the body.
/// Tokens are neither cached nor reused. Holds no state between calls, so
/// any number of requests may run at once; calls run on the loop's kept
/// connections and complete on the loop.
class EntraTokenClient {
public:
    /// Receives the token endpoint's JSON object whatever the HTTP status (an
    /// answer with "access_token", or one with "error"), or an error when
    /// there is no such answer: the transport failed or timed out, TLS failed,
    /// or the answer was not a JSON object. The error's text says which.
    using Completion = std::function<void(std::exception_ptr error, nlohmann::json result)>;

    /// Largest token answer accepted.
    static constexpr std::size_t MAX_ANSWER_SIZE = 1024 * 1024;

    EntraTokenClient(boost::asio::any_io_executor executor, EntraTokenClientSettings settings);

    /// "{authority}/oauth2/v2.0/token".
    const std::string& token_url() const { return token_url_; }
    const EntraTokenClientSettings& settings() const { return settings_; }

    /// The resource-owner password grant for `username` and `password`.
    void async_password_grant(const std::string& username, const std::string& password, Completion done) const;
    /// The client-credentials grant (an application token).
    void async_client_credentials_grant(Completion done) const;

private:
    void post_form_(std::string body, Completion done) const;

    boost::asio::any_io_executor executor_;
    EntraTokenClientSettings settings_;
    std::string token_url_;
};

/// `value` percent-encoded for an application/x-www-form-urlencoded body:
/// every byte but ASCII letters, digits, "-", ".", "_" and "~" as %XX.
std::string form_encode(std::string_view value);

}  // namespace korvel
