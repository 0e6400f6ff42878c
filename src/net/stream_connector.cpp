/*
 * Connects to a server or its proxy over TCP, then adds a CONNECT tunnel and TLS where the address
 * and options call for them. The constructor settles the proxy; open() runs connect(),
 * open_tunnel() and start_tls() in that order, leaving out what is not needed, and the caller then
 * collects the result with take_plain() or take_tls(). The stream lives in tcp_ until start_tls()
 * moves it into tls_, and socket() finds whichever holds it. cancel() sets a flag and breaks the
 * pending wait, and the steps test that flag after each wait, before they look at its error code.
 */
#include "net/stream_connector.hpp"

#include "net/client_tls_context.hpp"
#include "net/host_resolver.hpp"
#include "net/seconds_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Completion errors come back as values instead of exceptions, which lets each step test for
// cancellation and timeout before it picks the error to report.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Largest answer header of a proxy accepted.
constexpr std::uint32_t PROXY_HEADER_LIMIT = 64 * 1024;

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

void throw_http_error(HttpErrorKind kind, std::string message) {
    throw HttpFailed{HttpError{kind, std::move(message)}};
}

// Two categories count as TLS: errors from the OpenSSL library itself, and those of Asio's TLS
// stream, such as a connection cut off without a TLS close.
bool is_tls_error(const error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

/// The system resolver cannot be interrupted, so its outcome goes to this
/// shared record and the connector waits on a timer that the outcome (or a
/// cancel) wakes; a resolution still running then is left behind.
struct StreamConnector::Resolution {
    explicit Resolution(const asio::any_io_executor& executor) : resolver(executor), wake(executor) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    // Set by whichever comes first, the outcome or the end of waiting. A handler that finds it
    // already set leaves the record alone.
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
};

// Reads url_ rather than the parameter, which has been moved from by the time the body runs. With
// no proxy configured for the address proxy_ stays empty and the connection is direct; a proxy
// address that cannot be parsed throws instead of falling back to a direct connection.
StreamConnector::StreamConnector(asio::any_io_executor executor, HttpUrl url, Options options)
    : executor_(std::move(executor)), url_(std::move(url)), options_(std::move(options)) {
    if (const auto proxy_url = proxy_url_from_environment(url_.scheme, url_.host)) {
        std::string reason;
        proxy_ = parse_proxy_url(*proxy_url, &reason);
        if (!proxy_)
            throw_http_error(HttpErrorKind::ConnectionFailure,
                             "Unable to connect to proxy " + mask_proxy_url(*proxy_url) + ": " + reason);
    }
}

asio::awaitable<void> StreamConnector::open() {
    co_await connect();
    if (!url_.is_https()) {
        if (proxy_ && options_.tunnel_plain) co_await open_tunnel();
        // The deadline of the last step is still armed on the stream and would otherwise cut off
        // the caller's later reads and writes.
        tcp_->expires_never();
        co_return;
    }
    std::string reason;
    // Built before the tunnel is requested, so unusable TLS settings fail without troubling the
    // proxy for one.
    const auto context = client_tls_context(options_.tls, reason);
    if (!context) throw_http_error(HttpErrorKind::TlsFailure, reason);
    if (proxy_) co_await open_tunnel();
    co_await start_tls(*context);
}

beast::tcp_stream StreamConnector::take_plain() {
    beast::tcp_stream stream(std::move(*tcp_));
    tcp_.reset();
    return stream;
}

StreamConnector::TlsStream StreamConnector::take_tls() {
    TlsStream stream(std::move(*tls_));
    tls_.reset();
    return stream;
}

// The flag is set before anything is woken, so the resumed step reports a cancellation and not the
// error of the closed socket. It is not cleared again, so a cancelled connector stays cancelled.
void StreamConnector::cancel() {
    cancelled_ = true;
    if (resolution_) resolution_->wake.cancel();
    if (beast::tcp_stream* lowest = socket()) {
        error_code ignored;
        lowest->socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest->close();
    }
}

beast::tcp_stream* StreamConnector::socket() {
    if (tls_) return &beast::get_lowest_layer(*tls_);
    if (tcp_) return &*tcp_;
    return nullptr;
}

void StreamConnector::check_cancelled() const {
    if (cancelled_)
        throw_http_error(HttpErrorKind::ConnectionFailure, "Connection aborted: the connection was cancelled");
}

/// Name resolution and TCP connection to the server or the proxy, within
/// one timeout.
asio::awaitable<void> StreamConnector::connect() {
    const std::string& host = proxy_ ? proxy_->host : url_.host;
    const std::uint16_t port = proxy_ ? proxy_->port : url_.port;
    const std::string peer = proxy_ ? "proxy " + proxy_->masked_url : bracket_ipv6(host) + ":" + std::to_string(port);
    const std::string timed_out =
        "Connection to " + peer + " timed out. (connect timeout=" + seconds_text(options_.timeout) + ")";
    // One fixed point in time serves both the lookup and the TCP connection: with a timeout of 10
    // s and a lookup of 3 s, 7 s remain for connecting.
    const auto deadline = std::chrono::steady_clock::now() + options_.timeout;

    check_cancelled();
    resolution_ = std::make_shared<Resolution>(executor_);
    // This copy keeps the record usable after the member is reset below, and the handler's own
    // copy keeps it alive if the lookup finishes after the connector is gone.
    auto resolution = resolution_;
    resolution->wake.expires_at(deadline);
    auto resolved_handler = [resolution](const error_code& ec, tcp::resolver::results_type results) {
        if (resolution->done) return;
        resolution->done = true;
        resolution->ec = ec;
        resolution->results = std::move(results);
        resolution->wake.cancel();
    };
    if (options_.resolver) options_.resolver->async_resolve(host, std::to_string(port), std::move(resolved_handler));
    else resolution->resolver.async_resolve(host, std::to_string(port), std::move(resolved_handler));
    // The result of the wait is ignored because it cannot tell an arrived outcome from a cancel():
    // both cancel the timer. The done and cancelled_ flags decide instead.
    co_await resolution->wake.async_wait(use_tuple);
    resolution_.reset();
    const bool resolved = resolution->done;
    if (!resolved) {
        // Marks the record as abandoned, so a late outcome is dropped by the handler.
        resolution->done = true;
        resolution->resolver.cancel();
    }
    check_cancelled();
    if (!resolved) throw_http_error(HttpErrorKind::Timeout, timed_out);
    if (resolution->ec) {
        const std::string what =
            proxy_ ? "Unable to connect to proxy " + proxy_->masked_url : "Failed to resolve '" + host + "'";
        throw_http_error(HttpErrorKind::ConnectionFailure, what + ": " + resolution->ec.message());
    }

    tcp_.emplace(executor_);
    tcp_->expires_at(deadline);
    // Tries the resolved endpoints in turn until one accepts; the deadline covers the whole
    // series, not each attempt.
    auto [ec, endpoint] = co_await tcp_->async_connect(resolution->results, use_tuple);
    check_cancelled();
    if (ec == beast::error::timeout) throw_http_error(HttpErrorKind::Timeout, timed_out);
    if (ec) {
        const std::string what = proxy_ ? "Unable to connect to proxy " + proxy_->masked_url
                                        : "Failed to establish a new connection to " + peer;
        throw_http_error(HttpErrorKind::ConnectionFailure, what + ": " + ec.message());
    }
}

/// Asks the proxy for a tunnel to the server (CONNECT host:port).
asio::awaitable<void> StreamConnector::open_tunnel() {
    const ProxyServer& proxy = *proxy_;
    const std::string where = " (proxy " + proxy.masked_url + ")";
    const std::string timed_out =
        "Tunnel connection timed out" + where + ". (timeout=" + seconds_text(options_.timeout) + ")";
    http::request<http::empty_body> message{http::verb::connect, url_.host_port(), 11};
    message.set(http::field::host, url_.host_port());
    if (proxy.has_credentials()) message.set(http::field::proxy_authorization, proxy.basic_authorization());

    tcp_->expires_after(options_.timeout);
    auto [write_ec, written] = co_await http::async_write(*tcp_, message, use_tuple);
    check_cancelled();
    if (write_ec == beast::error::timeout) throw_http_error(HttpErrorKind::Timeout, timed_out);
    if (write_ec)
        throw_http_error(HttpErrorKind::ConnectionFailure, "Tunnel connection failed: " + write_ec.message() + where);

    http::response_parser<http::empty_body> parser;
    parser.header_limit(PROXY_HEADER_LIMIT);
    parser.skip(true);  // an answer to CONNECT has no body we read
    // A read may fetch more than the header. The surplus stays in this local buffer and would be
    // lost on return, hence the size check at the end.
    beast::flat_buffer buffer;
    while (!parser.is_header_done()) {
        // The header may arrive in several pieces, and the time limit starts afresh for each read.
        tcp_->expires_after(options_.timeout);
        auto [ec, n] = co_await http::async_read_some(*tcp_, buffer, parser, use_tuple);
        check_cancelled();
        if (ec == beast::error::timeout) throw_http_error(HttpErrorKind::Timeout, timed_out);
        if (ec) throw_http_error(HttpErrorKind::ConnectionFailure, "Tunnel connection failed: " + ec.message() + where);
    }
    const auto& answer = parser.get();
    // Integer division keeps the first digit of the status: 200 gives 2 and passes, 407 gives 4
    // and is reported as a refusal.
    if (answer.result_int() / 100 != 2)
        throw_http_error(HttpErrorKind::ConnectionFailure, "Tunnel connection failed: " +
                                                               std::to_string(answer.result_int()) + " " +
                                                               std::string(answer.reason()) + where);
    // bytes after the answer would be taken for the server's own
    if (buffer.size() != 0)
        throw_http_error(HttpErrorKind::ConnectionFailure,
                         "Tunnel connection failed: unexpected data after the answer" + where);
}

/// TLS over the connected socket (or tunnel): server name, host-name check, handshake.
asio::awaitable<void> StreamConnector::start_tls(ssl::context& context) {
    // The TLS stream takes over the connected socket, and tcp_ is emptied at once so that socket()
    // and cancel() act on the new owner. No wait lies between the two lines.
    tls_.emplace(std::move(*tcp_), context);
    tcp_.reset();
    SSL* handle = tls_->native_handle();
    const std::string& host = url_.host;
    const bool ip_host = is_ip_literal(host);
    // server name indication carries host names only, never addresses
    if (!ip_host && SSL_set_tlsext_host_name(handle, host.c_str()) != 1)
        throw_http_error(HttpErrorKind::TlsFailure, "Cannot set the TLS server name '" + host + "'");
    if (options_.tls.verify) {
        // An address is matched against the certificate's IP entries and a name against its DNS
        // names, so the two need different calls. Both must precede the handshake, which does the
        // matching.
        const int set = ip_host ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str())
                                : SSL_set1_host(handle, host.c_str());
        if (set != 1)
            throw_http_error(HttpErrorKind::TlsFailure, "Cannot set the expected TLS host name '" + host + "'");
        // A wildcard must fill a whole label: "*.example.org" can match, "w*.example.org" cannot.
        SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }

    // a refused or stale session only costs a full handshake
    if (options_.tls_session) SSL_set_session(handle, options_.tls_session);

    beast::get_lowest_layer(*tls_).expires_after(options_.timeout);
    auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, use_tuple);
    check_cancelled();
    if (ec == beast::error::timeout)
        throw_http_error(HttpErrorKind::Timeout, "TLS handshake with " + url_.host_port() + " timed out. (timeout=" +
                                                     seconds_text(options_.timeout) + ")");
    if (ec) {
        // The verification result names the cause, such as an expired certificate, where the
        // handshake error only says that verification failed. It is consulted only when
        // verification was asked for.
        const long verify_result = SSL_get_verify_result(handle);
        const std::string why = options_.tls.verify && verify_result != X509_V_OK
                                    ? std::string("certificate verify failed: ") +
                                          X509_verify_cert_error_string(verify_result)
                                    : ec.message();
        throw_http_error(HttpErrorKind::TlsFailure, "TLS handshake with " + url_.host_port() + " failed: " + why);
    }
    beast::get_lowest_layer(*tls_).expires_never();
}

}  // namespace korvel
