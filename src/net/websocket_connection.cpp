/*
 * Runs one client WebSocket as coroutines on a single executor. Opening goes from the URL through
 * a StreamConnector to the WebSocket stream and its handshake; after that a reader delivers
 * incoming text and a separate writer drains an outgoing queue, sleeping on a timer while there is
 * nothing to send. Sending and closing change flags and the queue, then cancel that timer so the
 * writer looks again. No lock guards this state, so calls and handlers must not run at the same
 * time as each other.
 */
#include "net/websocket_connection.hpp"

#include "net/http_url.hpp"
#include "net/seconds_text.hpp"
#include "net/stream_connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cctype>
#include <deque>

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainWebSocket = websocket::stream<beast::tcp_stream>;
using TlsWebSocket = websocket::stream<StreamConnector::TlsStream>;

/// The address of a ws:// or wss:// URL, parsed as its http:// or https:// twin.
HttpUrl parse_websocket_url(const std::string& url) {
    const auto sep = url.find("://");
    std::string scheme = sep == std::string::npos ? std::string() : url.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "ws" && scheme != "wss")
        throw_http_error(HttpErrorKind::HttpFailure, "Invalid WebSocket URL: the scheme must be ws:// or wss://");
    std::string reason;
    auto parsed = parse_http_url((scheme == "wss" ? "https" : "http") + url.substr(sep), &reason);
    if (!parsed) throw_http_error(HttpErrorKind::HttpFailure, "Invalid WebSocket URL: " + reason);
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
        // run takes a shared pointer and its own copy of url, so neither the caller's string nor
        // its pointer has to outlive this call.
        asio::co_spawn(executor_, run(shared_from_this(), url), [](std::exception_ptr) {});
    }

    void send(std::string text) override {
        if (finished_) return;
        outbox_.push_back(std::move(text));
        // Cancelling wakes a sleeping writer and does nothing otherwise. Text queued before the
        // connection is open stays in outbox_ until write_loop starts.
        wake_.cancel();
    }

    void close() override {
        if (!open_) {
            abort();
            return;
        }
        if (finished_) return;
        // Silences the handlers at once, while the writer still sends the queue and the close
        // frame. A second close() stops at the test above.
        finished_ = true;
        closing_ = true;
        wake_.cancel();
    }

    void abort() override {
        // Set before the socket is shut, so the errors that pending operations then return reach
        // no handler.
        finished_ = true;
        aborted_ = true;
        outbox_.clear();
        shut();
        wake_.cancel();
    }

private:
    /// Closes whatever socket is in use; pending operations end with an error.
    void shut() {
        // During opening the connector holds the socket, after adopt() the WebSocket stream does,
        // so at most one of the two is set.
        if (connector_) connector_->cancel();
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
        // Reader and writer can both fail on one broken socket; the first to arrive reports it and
        // the second stops here, as does a failure after close().
        if (finished_) return;
        finished_ = true;
        outbox_.clear();
        if (on_closed_) on_closed_(error, std::move(reason));
    }

    static asio::awaitable<void> run(std::shared_ptr<Connection> self, std::string url) {
        std::optional<HttpError> failure;
        try {
            co_await self->open_and_serve(url);
        } catch (const HttpFailed& failed) {
            failure = failed.error;
        } catch (const std::exception& e) {
            failure = HttpError{HttpErrorKind::HttpFailure, std::string("Unexpected WebSocket error: ") + e.what()};
        }
        if (!failure) co_return;
        // open_ decides which handler hears of it: an exception from on_message_, say, ends the
        // connection through on_closed_, while a bad URL goes to on_open_.
        if (self->open_) {
            self->report_closed(true, failure->message);
        } else {
            self->shut();
            self->report_open(failure);
        }
    }

    asio::awaitable<void> open_and_serve(const std::string& url_text) {
        const HttpUrl url = parse_websocket_url(url_text);
        if (aborted_) co_return;  // aborted before this coroutine first ran
        // through a proxy always a tunnel: proxies seldom pass an upgrade in absolute form
        auto connector = std::make_shared<StreamConnector>(
            executor_, url, StreamConnector::Options{options_.timeout, options_.tls, true});
        connector_ = connector;
        co_await connector->open();
        // abort() may have run while the coroutine was suspended, and the stream must not be taken
        // over then.
        if (aborted_) co_return;

        if (!url.is_https()) {
            auto ws = std::make_shared<PlainWebSocket>(connector->take_plain());
            adopt(ws);
            co_await serve(ws, url);
        } else {
            auto ws = std::make_shared<TlsWebSocket>(connector->take_tls());
            adopt(ws);
            co_await serve(ws, url);
        }
    }

    /// Takes over the connected stream inside the WebSocket stream.
    template <typename Ws>
    void adopt(const std::shared_ptr<Ws>& ws) {
        // stream_ keeps the stream alive for lowest_, which points into it, and hides its type so
        // that shut() serves plain and TLS alike. Nothing suspends before connector_ is dropped,
        // so abort() finds one or the other.
        stream_ = ws;
        lowest_ = &beast::get_lowest_layer(*ws);
        connector_.reset();
    }

    /// The WebSocket handshake, then the connection's life: a reader here
    /// and a writer of its own.
    template <typename Ws>
    asio::awaitable<void> serve(std::shared_ptr<Ws> ws, const HttpUrl& url) {
        // from here on the WebSocket stream keeps its own time limits
        beast::get_lowest_layer(*ws).expires_never();
        websocket::stream_base::timeout limits{};
        // Beast applies this limit to the closing handshake too, which bounds the async_close in
        // write_loop.
        limits.handshake_timeout = options_.timeout;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws->set_option(limits);
        ws->read_message_max(options_.max_message_size);

        websocket::response_type answer;
        auto [ec] = co_await ws->async_handshake(answer, url.authority(), url.target, use_tuple);
        if (aborted_) co_return;
        if (ec == beast::error::timeout)
            throw_http_error(HttpErrorKind::Timeout, "WebSocket handshake with " + url.host_port() +
                                                         " timed out. (timeout=" + seconds_text(options_.timeout) + ")");
        // Tested ahead of the general case, which would call it a connection failure; a 403 reply
        // ends the message with "HTTP 403".
        if (ec == websocket::error::upgrade_declined)
            throw_http_error(HttpErrorKind::HttpFailure, "WebSocket upgrade refused by " + url.host_port() +
                                                             ": HTTP " + std::to_string(answer.result_int()));
        if (is_tls_error(ec))
            throw_http_error(HttpErrorKind::TlsFailure, "TLS error during the WebSocket handshake: " + ec.message());
        if (ec)
            throw_http_error(HttpErrorKind::ConnectionFailure,
                             "WebSocket handshake with " + url.host_port() + " failed: " + ec.message());

        // Set before the handler runs, so a close() made inside it takes the orderly path: the
        // writer started below sends the queue and a close frame. An abort() made there is caught
        // by the test that follows.
        open_ = true;
        report_open(std::nullopt);
        if (aborted_) co_return;
        // Beast allows one read and one write at a time, so messages are written from this one
        // coroutine while the reader runs here.
        asio::co_spawn(executor_, write_loop(shared_from_this(), ws), [](std::exception_ptr) {});
        co_await read_loop(ws);
    }

    template <typename Ws>
    asio::awaitable<void> read_loop(std::shared_ptr<Ws> ws) {
        for (;;) {
            // async_read appends one whole message, so a fresh buffer keeps messages apart.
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
            // After close() reading goes on with messages discarded, so the peer's close frame can
            // still be received.
            if (finished_ || !ws->got_text()) continue;
            if (on_message_) on_message_(beast::buffers_to_string(buffer.data()));
        }
    }

    template <typename Ws>
    static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self, std::shared_ptr<Ws> ws) {
        for (;;) {
            if (self->aborted_) co_return;
            if (!self->outbox_.empty()) {
                // Moved out first, because the text must stay in place until the write completes
                // and outbox_ may be changed or cleared meanwhile.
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
            // Reached with an empty queue only: after two send() calls and close(), both texts go
            // out before the close frame.
            if (self->closing_) {
                co_await ws->async_close(websocket::close_code::normal, use_tuple);
                self->shut();
                co_return;
            }
            // The timer never expires by itself, so the wait lasts until something cancels it.
            // Nothing suspends between the tests above and the wait, so a message queued earlier
            // has already been seen.
            self->wake_.expires_at(asio::steady_timer::time_point::max());
            co_await self->wake_.async_wait(use_tuple);
        }
    }

    // Declared ahead of wake_, which is constructed from it; members are initialised in
    // declaration order.
    asio::any_io_executor executor_;
    Options options_;
    asio::steady_timer wake_;  ///< wakes the writer when there is something to do
    OpenHandler on_open_;
    MessageHandler on_message_;
    ClosedHandler on_closed_;

    std::shared_ptr<StreamConnector> connector_;  ///< opens the stream, until the WebSocket stream takes it
    std::shared_ptr<void> stream_;                ///< the WebSocket stream, plain or TLS
    beast::tcp_stream* lowest_ = nullptr;         ///< the socket under the WebSocket stream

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
