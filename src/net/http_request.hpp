#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel {

/// Largest answer body an HTTP call accepts unless the caller says otherwise.
inline constexpr std::size_t DEFAULT_MAX_ANSWER_BODY_SIZE = 4 * 1024 * 1024;

/// How an https:// call checks the server.
struct HttpTlsOptions {
    /// Verify the certificate chain and the host name.
    bool verify = true;
    /// File of trusted CA certificates; when given it is the only trust
    /// source, else the system's default trust store is used.
    std::optional<std::string> ca_bundle_file;
};

/// One HTTP/1.1 call: one connection, no redirects followed.
struct HttpRequest {
    /// Request method, for example "POST".
    std::string method = "GET";
    /// "http://" or "https://", host, optional port, path and query.
    std::string url;
    /// Header fields in the order they are sent. Host, Content-Length,
    /// Transfer-Encoding and Connection are set by the client; values the
    /// caller gives for them are ignored.
    std::vector<std::pair<std::string, std::string>> headers;
    /// Body bytes, sent exactly as given.
    std::string body;
    /// Limit for connecting, and again for each wait for data (each read of
    /// the answer, each write). There is no limit on the whole call: a server
    /// that keeps sending a few bytes within every wait keeps it going, and
    /// `max_body_size` bounds what it can make the client hold.
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    /// Server checks for https:// addresses.
    HttpTlsOptions tls;
    /// Largest answer body accepted; a larger one ends the call with an
    /// HTTP failure.
    std::size_t max_body_size = DEFAULT_MAX_ANSWER_BODY_SIZE;
};

}  // namespace korvel
