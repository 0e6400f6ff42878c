#pragma once

#include "net/http_proxy.hpp"
#include "net/http_request.hpp"
#include "net/http_result.hpp"
#include "net/http_url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

typedef struct ssl_session_st SSL_SESSION;

namespace korvel {

class HostResolver;

/// Thrown by the connecting steps, and by the HTTP and WebSocket code built
/// on them, to end a call with an error; caught where the call began.
struct HttpFailed {
    HttpError error;
};

/// Throws HttpFailed with `kind` and `message`.
[[noreturn]] void throw_http_error(HttpErrorKind kind, std::string message);

/// Whether `ec` comes from the TLS layer.
bool is_tls_error(const boost::system::error_code& ec);

/// Opens the byte stream under one HTTP call or WebSocket: name resolution
/// and TCP connection within one timeout, to the server or to the proxy of
/// the process environment chosen for the address, a CONNECT tunnel through
/// that proxy where one is needed, and TLS (server name, host-name and chain
/// verification) on top for https:// addresses. Each step after the TCP
/// connection has the timeout again. Errors are thrown as HttpFailed with
/// the kinds and texts the callers report; proxy passwords never show.
class StreamConnector {
public:
    using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    struct Options {
        /// Limit for resolution and connection together, and for each later step.
        std::chrono::milliseconds timeout = std::chrono::seconds(10);
        /// Server checks for https:// addresses.
        HttpTlsOptions tls;
        /// Through a proxy, an http:// address goes through a CONNECT tunnel
        /// too; otherwise its connection ends at the proxy, which then takes
        /// requests in absolute form.
        bool tunnel_plain = false;
        /// Name lookups go through this resolver (and its cache) when set;
        /// otherwise each connection looks the name up itself.
        HostResolver* resolver = nullptr;
        /// A TLS session of an earlier connection to the same server, offered
        /// for resumption; not owned.
        SSL_SESSION* tls_session = nullptr;
    };

    /// Chooses the proxy for `url` (http:// or https://) from the process
    /// environment. Throws HttpFailed (ConnectionFailure) when the proxy
    /// address that applies cannot be parsed.
    StreamConnector(boost::asio::any_io_executor executor, HttpUrl url, Options options);

    StreamConnector(const StreamConnector&) = delete;
    StreamConnector& operator=(const StreamConnector&) = delete;

    /// The proxy the connection goes through, if any.
    const std::optional<ProxyServer>& proxy() const { return proxy_; }

    /// Runs every step; afterwards the stream is open and has no time limit.
    /// Call once.
    boost::asio::awaitable<void> open();

    /// The open stream of an http:// address; the connector lets go of it.
    boost::beast::tcp_stream take_plain();
    /// The open stream of an https:// address; the connector lets go of it.
    TlsStream take_tls();

    /// Ends open() with an error as soon as possible: closes the socket and
    /// stops waiting for the name resolution.
    void cancel();

private:
    struct Resolution;

    boost::asio::awaitable<void> connect();
    boost::asio::awaitable<void> open_tunnel();
    boost::asio::awaitable<void> start_tls(boost::asio::ssl::context& context);
    void check_cancelled() const;
    boost::beast::tcp_stream* socket();

    boost::asio::any_io_executor executor_;
    HttpUrl url_;
    Options options_;
    std::optional<ProxyServer> proxy_;
    std::shared_ptr<Resolution> resolution_;  ///< while the resolution is awaited
    std::optional<boost::beast::tcp_stream> tcp_;
    std::optional<TlsStream> tls_;
    bool cancelled_ = false;
};

}  // namespace korvel
