#pragma once

#include "logging/abstract_logger.hpp"
#include "net/http_request.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace korvel {

/// Settings of a SocketIoClient.
struct SocketIoClientOptions {
    /// Limit from connect() until the server has accepted the namespace.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    /// Limit for each wait of a single request (a POST, the handshake
    /// GET, each step of opening or closing the WebSocket). The WebSocket
    /// probe as a whole gets twice this.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
    /// Move to a WebSocket when the server offers it.
    bool upgrade = true;
    /// Server checks for https:// and wss://: by default the system trust
    /// store and the host name.
    HttpTlsOptions tls;
};

/// A Socket.IO v5 client (Engine.IO v4) on the default namespace, with no
/// authentication payload: it opens the session over HTTP long-polling, joins
/// the namespace, and upgrades to a WebSocket when the server offers one. A
/// WebSocket that cannot be opened stays on polling, except for a TLS failure,
/// which ends the session as one (a failed connect reports a TlsFailure).
/// It answers the server's pings, watches for missing ones, and reports a
/// connection that ends by itself exactly once as a disconnect.
///
/// Everything runs on the executor given at construction, which must be
/// driven by one thread: the public operations must be called on that
/// thread, and every callback runs there too, always posted, never inside the
/// call that caused it. HTTPS and WSS servers are checked against the
/// system's trust store with host-name verification; the proxy variables of
/// the process environment apply (HTTP_PROXY for http/ws, HTTPS_PROXY for
/// https/wss, NO_PROXY): polling requests to an http:// server go to the
/// proxy in absolute form, everything else through a CONNECT tunnel.
/// Diagnostics go to the logger at debug level and name events, never their
/// contents.
class SocketIoClient {
public:
    using Options = SocketIoClientOptions;

    /// Where the client stands.
    enum class State { Disconnected, Connecting, Connected };
    /// What carries the packets of the current connection.
    enum class Transport { None, Polling, WebSocket };

    /// The outcome of connect(): null when connected, otherwise a
    /// ConnectionFailure (or TlsFailure) saying why.
    using ConnectDone = std::function<void(std::exception_ptr error)>;
    /// The server has accepted the namespace.
    using ConnectHandler = std::function<void()>;
    /// A connected client is no longer connected. Reasons: "io client
    /// disconnect" (disconnect()), "io server disconnect" (the server left
    /// the namespace), "ping timeout", "transport close" (the server closed
    /// the session or the socket), "transport error", "parse error" (the
    /// server sent what is not Engine.IO).
    using DisconnectHandler = std::function<void(const std::string& reason)>;
    /// An event from the server: its name and the array of its arguments.
    using EventHandler = std::function<void(const std::string& name, const nlohmann::json& args)>;

    SocketIoClient(boost::asio::any_io_executor executor, LoggerPtr logger = nullptr, Options options = {});
    SocketIoClient(boost::asio::io_context& context, LoggerPtr logger = nullptr, Options options = {});
    /// Drops the connection without a callback.
    ~SocketIoClient();
    SocketIoClient(const SocketIoClient&) = delete;
    SocketIoClient& operator=(const SocketIoClient&) = delete;

    void on_connect(ConnectHandler handler);
    void on_disconnect(DisconnectHandler handler);
    void on_event(EventHandler handler);

    /// Connects to the server at `url` (http://, https://, ws:// or wss://;
    /// only scheme, host and port are used) with the Engine.IO `path` (for
    /// example "/socket.io"). `on_done` runs once: when the namespace is
    /// joined, when the attempt fails, or when `connect_timeout` passes.
    /// Already connected: `on_done` succeeds at once. Already connecting:
    /// `on_done` waits for the attempt under way.
    void connect(const std::string& url, const std::string& path, ConnectDone on_done);

    /// Sends the event `name` with `args` (an array of arguments; any other
    /// value is taken as the only argument). While connecting the event
    /// waits until the namespace is joined. False, and nothing sent, when
    /// the client is disconnected or the name is reserved.
    bool emit(const std::string& name, nlohmann::json args);

    /// Leaves the namespace and closes the session ("41", then "1", then
    /// the WebSocket close) and reports the disconnect once. While
    /// connecting it ends the attempt, which fails. Otherwise nothing.
    void disconnect();

    State state() const;
    bool connected() const { return state() == State::Connected; }
    Transport transport() const;

private:
    struct Shared;
    class Session;

    std::shared_ptr<Shared> shared_;
};

}  // namespace korvel
