#include "net/websocket_connection.hpp"

#include "net/client_tls_context.hpp"
#include "net/http_proxy.hpp"
#include "net/http_url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Largest answer header of a proxy accepted.
constexpr std::uint32_t PROXY_HEADER_LIMIT = 64 * 1024;

using PlainWebSocket = websocket::stream<beast::tcp_stream>;
using TlsWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

/// Thrown inside the opening steps to end them with an error.
struct OpenFailed {
    HttpError error;
};

[[noreturn]] void fail(HttpErrorKind kind, std::string message) {
    throw OpenFailed{HttpError{kind, std::move(message)}};
}

bool is_tls_error(const error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms) / 1000.0);
    return text;
}

/// The address of a ws:// or wss:// URL, parsed as its http:// or https:// twin.
HttpUrl parse_websocket_url(const std::string& url) {
    const auto sep = url.find("://");
    std::string scheme = sep == std::string::npos ? std::string() : url.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "ws" && scheme != "wss")
        fail(HttpErrorKind::HttpFailure, "Invalid WebSocket URL: the scheme must be ws:// or wss://");
    std::string reason;
    auto parsed = parse_http_url((scheme == "wss" ? "https" : "http") + url.substr(sep), &reason);
    if (!parsed) fail(HttpErrorKind::HttpFailure, "Invalid WebSocket URL: " + reason);
    return std::move(*parsed);
}

class Connection final : public WebSocketConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::any_io_executor executor, Options options)
        : executor_(std::move(executor)), options_(std::move(options)), wake_(executor_) {}

    void open(const std::string& url, OpenHandler on_open, MessageHandler on_message, ClosedHandler on_closed) override {
        on_open_ = std::move(on_open);
        on_message_ = std::move(on_message);
        on_closed_ = std::move(on_closed);
        if (started_) {
            asio::post(executor_, [self = shared_from_this()] {
                self->report_open(HttpError{HttpErrorKind::HttpFailure, "The WebSocket was already opened"});
            });
            return;
        }
        started_ = true;
        asio::co_spawn(executor_, run(shared_from_this(), url), [](std::exception_ptr) {});
    }

    void send(std::string text) override {
        if (finished_) return;
        outbox_.push_back(std::move(text));
        wake_.cancel();
    }

    void close() override {
        if (!open_) {
            abort();
            return;
        }
        if (finished_) return;
        finished_ = true;
        closing_ = true;
        wake_.cancel();
    }

    void abort() override {
        finished_ = true;
        aborted_ = true;
        outbox_.clear();
        shut();
        wake_.cancel();
    }

private:
    /// Closes whatever socket is in use; pending operations end with an error.
    void shut() {
        if (resolution_) resolution_->wake.cancel();
        if (lowest_ != nullptr) {
            error_code ignored;
            lowest_->socket().shutdown(tcp::socket::shutdown_both, ignored);
            lowest_->close();
        }
    }

    void report_open(const std::optional<HttpError>& error) {
        if (finished_) return;
        if (error) finished_ = true;
        if (on_open_) on_open_(error);
    }

    void report_closed(bool error, std::string reason) {
        shut();
        wake_.cancel();
        if (finished_) return;
        finished_ = true;
        outbox_.clear();
        if (on_closed_) on_closed_(error, std::move(reason));
    }

    static asio::awaitable<void> run(std::shared_ptr<Connection> self, std::string url) {
        std::optional<HttpError> failure;
        try {
            co_await self->open_and_serve(url);
        } catch (const OpenFailed& failed) {
            failure = failed.error;
        } catch (const std::exception& e) {
            failure = HttpError{HttpErrorKind::HttpFailure, std::string("Unexpected WebSocket error: ") + e.what()};
        }
        if (!failure) co_return;
        if (self->open_) {
            self->report_closed(true, failure->message);
        } else {
            self->shut();
            self->report_open(failure);
        }
    }

    asio::awaitable<void> open_and_serve(const std::string& url_text) {
        const HttpUrl url = parse_websocket_url(url_text);
        std::optional<ProxyServer> proxy;
        if (const auto proxy_url = proxy_url_from_environment(url.scheme, url.host)) {
            std::string reason;
            proxy = parse_proxy_url(*proxy_url, &reason);
            if (!proxy)
                fail(HttpErrorKind::ConnectionFailure,
                     "Unable to connect to proxy " + mask_proxy_url(*proxy_url) + ": " + reason);
        }

        co_await connect(url, proxy);
        if (aborted_) co_return;
        if (proxy) co_await open_tunnel(url, *proxy);
        if (aborted_) co_return;

        if (!url.is_https()) {
            auto ws = std::make_shared<PlainWebSocket>(std::move(*tcp_));
            adopt(ws);
            co_await serve(ws, url);
            co_return;
        }

        std::string reason;
        const auto context = client_tls_context(options_.tls, reason);
        if (!context) fail(HttpErrorKind::TlsFailure, reason);
        auto ws = std::make_shared<TlsWebSocket>(std::move(*tcp_), *context);
        adopt(ws);
        SSL* handle = ws->next_layer().native_handle();
        const bool ip_host = is_ip_literal(url.host);
        // server name indication carries host names only, never addresses
        if (!ip_host && SSL_set_tlsext_host_name(handle, url.host.c_str()) != 1)
            fail(HttpErrorKind::TlsFailure, "Cannot set the TLS server name '" + url.host + "'");
        if (options_.tls.verify) {
            const int set = ip_host ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str())
                                    : SSL_set1_host(handle, url.host.c_str());
            if (set != 1) fail(HttpErrorKind::TlsFailure, "Cannot set the expected TLS host name '" + url.host + "'");
            SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        }
        beast::get_lowest_layer(*ws).expires_after(options_.timeout);
        auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, use_tuple);
        if (aborted_) co_return;
        if (ec == beast::error::timeout)
            fail(HttpErrorKind::Timeout, "TLS handshake with " + url.host_port() + " timed out. (timeout=" +
                                             seconds_text(options_.timeout) + ")");
        if (ec) {
            const long verify_result = SSL_get_verify_result(handle);
            const std::string why = options_.tls.verify && verify_result != X509_V_OK
                                        ? std::string("certificate verify failed: ") +
                                              X509_verify_cert_error_string(verify_result)
                                        : ec.message();
            fail(HttpErrorKind::TlsFailure, "TLS handshake with " + url.host_port() + " failed: " + why);
        }
        co_await serve(ws, url);
    }

    /// Takes over the connected socket inside the WebSocket stream.
    template <typename Ws>
    void adopt(const std::shared_ptr<Ws>& ws) {
        stream_ = ws;
        lowest_ = &beast::get_lowest_layer(*ws);
        tcp_.reset();
    }

    /// Name resolution and TCP connection to the server or the proxy.
    asio::awaitable<void> connect(const HttpUrl& url, const std::optional<ProxyServer>& proxy) {
        const std::string& host = proxy ? proxy->host : url.host;
        const std::uint16_t port = proxy ? proxy->port : url.port;
        const std::string peer = proxy ? "proxy " + proxy->masked_url : bracket_ipv6(host) + ":" + std::to_string(port);
        const auto deadline = std::chrono::steady_clock::now() + options_.timeout;

        // The system resolver cannot be interrupted: its outcome goes to a
        // shared record, and the wait is on a timer that the outcome (or an
        // abort) cancels. A resolution still running then is left behind.
        resolution_ = std::make_shared<Resolution>(executor_);
        auto resolution = resolution_;
        resolution->wake.expires_at(deadline);
        resolution->resolver.async_resolve(
            host, std::to_string(port), [resolution](const error_code& ec, tcp::resolver::results_type results) {
                if (resolution->done) return;
                resolution->done = true;
                resolution->ec = ec;
                resolution->results = std::move(results);
                resolution->wake.cancel();
            });
        co_await resolution->wake.async_wait(use_tuple);
        resolution_.reset();
        if (aborted_) co_return;
        if (!resolution->done) {
            resolution->done = true;
            resolution->resolver.cancel();
            fail(HttpErrorKind::Timeout,
                 "Connection to " + peer + " timed out. (connect timeout=" + seconds_text(options_.timeout) + ")");
        }
        if (resolution->ec) {
            const std::string what =
                proxy ? "Unable to connect to proxy " + proxy->masked_url : "Failed to resolve '" + host + "'";
            fail(HttpErrorKind::ConnectionFailure, what + ": " + resolution->ec.message());
        }

        tcp_ = std::make_shared<beast::tcp_stream>(executor_);
        lowest_ = tcp_.get();
        tcp_->expires_at(deadline);
        auto [ec, endpoint] = co_await tcp_->async_connect(resolution->results, use_tuple);
        if (aborted_) co_return;
        if (ec == beast::error::timeout)
            fail(HttpErrorKind::Timeout,
                 "Connection to " + peer + " timed out. (connect timeout=" + seconds_text(options_.timeout) + ")");
        if (ec) {
            const std::string what = proxy ? "Unable to connect to proxy " + proxy->masked_url
                                           : "Failed to establish a new connection to " + peer;
            fail(HttpErrorKind::ConnectionFailure, what + ": " + ec.message());
        }
    }

    /// Asks the proxy for a tunnel to the server (CONNECT host:port).
    asio::awaitable<void> open_tunnel(const HttpUrl& url, const ProxyServer& proxy) {
        const std::string where = " (proxy " + proxy.masked_url + ")";
        http::request<http::empty_body> message{http::verb::connect, url.host_port(), 11};
        message.set(http::field::host, url.host_port());
        if (proxy.has_credentials()) message.set(http::field::proxy_authorization, proxy.basic_authorization());

        tcp_->expires_after(options_.timeout);
        auto [write_ec, written] = co_await http::async_write(*tcp_, message, use_tuple);
        if (aborted_) co_return;
        if (write_ec == beast::error::timeout)
            fail(HttpErrorKind::Timeout,
                 "Tunnel connection timed out" + where + ". (timeout=" + seconds_text(options_.timeout) + ")");
        if (write_ec) fail(HttpErrorKind::ConnectionFailure, "Tunnel connection failed: " + write_ec.message() + where);

        http::response_parser<http::empty_body> parser;
        parser.header_limit(PROXY_HEADER_LIMIT);
        parser.skip(true);  // an answer to CONNECT has no body we read
        beast::flat_buffer buffer;
        while (!parser.is_header_done()) {
            tcp_->expires_after(options_.timeout);
            auto [ec, n] = co_await http::async_read_some(*tcp_, buffer, parser, use_tuple);
            if (aborted_) co_return;
            if (ec == beast::error::timeout)
                fail(HttpErrorKind::Timeout,
                     "Tunnel connection timed out" + where + ". (timeout=" + seconds_text(options_.timeout) + ")");
            if (ec) fail(HttpErrorKind::ConnectionFailure, "Tunnel connection failed: " + ec.message() + where);
        }
        const auto& answer = parser.get();
        if (answer.result_int() / 100 != 2)
            fail(HttpErrorKind::ConnectionFailure, "Tunnel connection failed: " + std::to_string(answer.result_int()) +
                                                       " " + std::string(answer.reason()) + where);
        // bytes after the answer would be taken for the server's own
        if (buffer.size() != 0)
            fail(HttpErrorKind::ConnectionFailure, "Tunnel connection failed: unexpected data after the answer" + where);
        tcp_->expires_never();
    }

    /// The WebSocket handshake, then the connection's life: a reader here
    /// and a writer of its own.
    template <typename Ws>
    asio::awaitable<void> serve(std::shared_ptr<Ws> ws, const HttpUrl& url) {
        // from here on the WebSocket stream keeps its own time limits
        beast::get_lowest_layer(*ws).expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = options_.timeout;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws->set_option(limits);
        ws->read_message_max(options_.max_message_size);

        websocket::response_type answer;
        auto [ec] = co_await ws->async_handshake(answer, url.authority(), url.target, use_tuple);
        if (aborted_) co_return;
        if (ec == beast::error::timeout)
            fail(HttpErrorKind::Timeout,
                 "WebSocket handshake with " + url.host_port() + " timed out. (timeout=" + seconds_text(options_.timeout) + ")");
        if (ec == websocket::error::upgrade_declined)
            fail(HttpErrorKind::HttpFailure, "WebSocket upgrade refused by " + url.host_port() + ": HTTP " +
                                                 std::to_string(answer.result_int()));
        if (is_tls_error(ec)) fail(HttpErrorKind::TlsFailure, "TLS error during the WebSocket handshake: " + ec.message());
        if (ec) fail(HttpErrorKind::ConnectionFailure, "WebSocket handshake with " + url.host_port() + " failed: " + ec.message());

        open_ = true;
        report_open(std::nullopt);
        if (aborted_) co_return;
        asio::co_spawn(executor_, write_loop(shared_from_this(), ws), [](std::exception_ptr) {});
        co_await read_loop(ws);
    }

    template <typename Ws>
    asio::awaitable<void> read_loop(std::shared_ptr<Ws> ws) {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
            if (ec == websocket::error::closed) {
                const auto code = ws->reason().code;
                // a close frame without a status code shows as 0 here
                report_closed(false, code == 0 ? std::string("closed by the server")
                                               : "closed by the server (code " + std::to_string(code) + ")");
                co_return;
            }
            if (ec) {
                report_closed(true, ec.message());
                co_return;
            }
            if (finished_ || !ws->got_text()) continue;
            if (on_message_) on_message_(beast::buffers_to_string(buffer.data()));
        }
    }

    template <typename Ws>
    static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self, std::shared_ptr<Ws> ws) {
        for (;;) {
            if (self->aborted_) co_return;
            if (!self->outbox_.empty()) {
                const std::string text = std::move(self->outbox_.front());
                self->outbox_.pop_front();
                ws->text(true);
                auto [ec, n] = co_await ws->async_write(asio::buffer(text), use_tuple);
                if (ec) {
                    self->report_closed(true, ec.message());
                    co_return;
                }
                continue;
            }
            if (self->closing_) {
                co_await ws->async_close(websocket::close_code::normal, use_tuple);
                self->shut();
                co_return;
            }
            self->wake_.expires_at(asio::steady_timer::time_point::max());
            co_await self->wake_.async_wait(use_tuple);
        }
    }

    struct Resolution {
        explicit Resolution(const asio::any_io_executor& executor) : resolver(executor), wake(executor) {}
        tcp::resolver resolver;
        asio::steady_timer wake;
        bool done = false;
        error_code ec;
        tcp::resolver::results_type results;
    };

    asio::any_io_executor executor_;
    Options options_;
    asio::steady_timer wake_;  ///< wakes the writer when there is something to do
    OpenHandler on_open_;
    MessageHandler on_message_;
    ClosedHandler on_closed_;

    std::shared_ptr<Resolution> resolution_;
    std::shared_ptr<beast::tcp_stream> tcp_;  ///< the socket until the WebSocket stream takes it
    std::shared_ptr<void> stream_;            ///< the WebSocket stream, plain or TLS
    beast::tcp_stream* lowest_ = nullptr;     ///< the socket under whichever of the two is in use

    std::deque<std::string> outbox_;
    bool started_ = false;
    bool open_ = false;
    bool closing_ = false;   ///< close() asked for: the writer ends with a close frame
    bool finished_ = false;  ///< no handler runs any more
    bool aborted_ = false;   ///< the socket is shut; every loop ends
};

}  // namespace

std::shared_ptr<WebSocketConnection> WebSocketConnection::create(boost::asio::any_io_executor executor, Options options) {
    return std::make_shared<Connection>(std::move(executor), std::move(options));
}

}  // namespace korvel
