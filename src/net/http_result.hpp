#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel {

/// An answer of the server, whatever its status code.
struct HttpResponse {
    unsigned status_code = 0;
    /// Header fields in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    /// Body bytes.
    std::string body;

    /// The first value of the header `name` (compared ignoring case), or
    /// nullptr when the answer has none.
    const std::string* header(std::string_view name) const;
};

/// Why a call gave no answer.
enum class HttpErrorKind {
    /// The server or the proxy could not be reached, refused the connection
    /// or the tunnel, or dropped the connection before answering.
    ConnectionFailure,
    /// Connecting, or a wait for data, took longer than the call's timeout.
    Timeout,
    /// The TLS handshake or the certificate verification failed.
    TlsFailure,
    /// The request could not be formed, or the answer was not a well-formed
    /// HTTP answer (truncated, malformed, too large).
    HttpFailure,
};

/// "ConnectionFailure", "Timeout", "TlsFailure" or "HttpFailure".
std::string_view to_string(HttpErrorKind kind);

/// A call that gave no answer: its kind and the platform's error text.
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::HttpFailure;
    std::string message;
};

/// The outcome of one call: an answer or an error.
class HttpResult {
public:
    /// An HTTP failure without a message (the state of a call that has not ended).
    HttpResult() : value_(HttpError{}) {}
    HttpResult(HttpResponse response) : value_(std::move(response)) {}
    HttpResult(HttpError error) : value_(std::move(error)) {}

    /// Whether the server answered (with any status code).
    bool ok() const { return std::holds_alternative<HttpResponse>(value_); }
    /// The answer; only when ok().
    const HttpResponse& response() const { return std::get<HttpResponse>(value_); }
    HttpResponse& response() { return std::get<HttpResponse>(value_); }
    /// The error; only when !ok().
    const HttpError& error() const { return std::get<HttpError>(value_); }

private:
    std::variant<HttpResponse, HttpError> value_;
};

}  // namespace korvel
