#pragma once

#include "net/http_request.hpp"
#include "net/http_result.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

/// One client WebSocket carrying text messages: ws:// or wss://, directly or
/// through the HTTP proxy of the process environment (HTTP_PROXY for ws://,
/// HTTPS_PROXY for wss://, always as a CONNECT tunnel, since proxies seldom
/// pass an upgrade in absolute form). Everything runs on one executor, and
/// the handlers run there, never inside the call that started the work.
class WebSocketConnection {
public:
    struct Options {
        /// Limit for each step of opening (name resolution and connect,
        /// tunnel, TLS handshake, WebSocket handshake) and for the closing
        /// handshake. Reads and writes of an open connection have none.
        std::chrono::milliseconds timeout = std::chrono::seconds(5);
        /// Server checks for wss:// addresses.
        HttpTlsOptions tls;
        /// Largest message accepted; a larger one ends the connection with an error.
        std::size_t max_message_size = 1024 * 1024;
    };

    /// The outcome of open(): no value when the connection is open.
    using OpenHandler = std::function<void(std::optional<HttpError>)>;
    /// One text message (binary messages are skipped).
    using MessageHandler = std::function<void(std::string)>;
    /// The connection ended by itself: closed by the peer (`error` false) or
    /// failed (`error` true); `reason` says how. Not called after close() or abort().
    using ClosedHandler = std::function<void(bool error, std::string reason)>;

    virtual ~WebSocketConnection() = default;

    /// A connection that is not open yet.
    static std::shared_ptr<WebSocketConnection> create(boost::asio::any_io_executor executor, Options options);

    /// Opens `url` (ws:// or wss://, host, optional port, path and query).
    /// `on_open` runs once; after a success `on_message` runs for every text
    /// message and `on_closed` at most once. Call once per connection.
    virtual void open(const std::string& url, OpenHandler on_open, MessageHandler on_message,
                      ClosedHandler on_closed) = 0;

    /// Queues one text message; queued messages go out in order once open.
    virtual void send(std::string text) = 0;

    /// Sends what is queued, then a close frame, then closes the socket
    /// (within the timeout). No handler runs afterwards. Before the
    /// connection is open this is abort().
    virtual void close() = 0;

    /// Closes the socket at once, dropping what is queued. No handler runs afterwards.
    virtual void abort() = 0;
};

}  // namespace korvel
