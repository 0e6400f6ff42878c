#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "logging/abstract_logger.hpp"
#include "net/event_loop.hpp"
#include "net/socketio_client.hpp"

namespace korvel {

/// The MFA service's event channel of one proxy server: a Socket.IO
/// connection opened on demand, closed again `socket_lifetime` after the last
/// authentication start, subscribed to the channel of every transaction the
/// proxy opens. Transaction events go to the hooks of the subclass.
///
/// Everything runs on the event-loop thread: the Socket.IO client delivers
/// its events there too.
class KorvelEventsSubscriber : public std::enable_shared_from_this<KorvelEventsSubscriber> {
public:
    /// Outcome of connect(): null when the channel is open, else the failure.
    using ConnectDone = std::function<void(std::exception_ptr error)>;

    /// Engine.IO path of the channel below `socket_url`.
    static constexpr std::string_view SOCKET_PATH = "/ws/socket.io";
    /// Limit of one connect, until the namespace is joined.
    static constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

    /// `debug` sends the Socket.IO client's own diagnostics to `logger`;
    /// otherwise they are discarded. Call attach() once the object is owned
    /// by a shared_ptr.
    KorvelEventsSubscriber(EventLoop& loop, std::string socket_url, std::chrono::milliseconds socket_lifetime,
                           LoggerPtr logger, bool debug,
                           std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT);
    virtual ~KorvelEventsSubscriber();
    KorvelEventsSubscriber(const KorvelEventsSubscriber&) = delete;
    KorvelEventsSubscriber& operator=(const KorvelEventsSubscriber&) = delete;

    /// Base address of the channel: the API address of the Korvel section.
    const std::string socket_url;
    /// Idle lifetime of the connection.
    const std::chrono::milliseconds socket_lifetime;

    /// Makes sure the connection is open and restarts its lifetime. `done`
    /// runs at once when it is open; otherwise when the connect ends. While a
    /// connect is under way, further calls wait for that same one.
    void connect(ConnectDone done);
    /// Closes an open connection, then runs _on_disconnect(); does nothing
    /// when the connection is not open.
    void disconnect();
    /// Subscribes to the channel of transaction `tid`; nothing is awaited.
    void subscribe(const std::string& tid);
    /// Whether the connection is open.
    bool connected() const;

    /// The transaction id of a channel name: the text between its first "."
    /// and the next "." (or the end). Absent when the name has no "." or the
    /// id is empty.
    static std::optional<std::string> _parse_tid(std::string_view channel);

    /// One event from the channel: its name and its arguments. A transaction
    /// event needs the channel name as text and an event object; anything
    /// else is ignored.
    void on_event(const std::string& name, const nlohmann::json& args);

protected:
    /// Registers the client's handlers and the action that closes the
    /// channel before the event loop shuts down.
    void attach();

    /// The connection is established.
    virtual void _on_connect();
    /// The connection is closed: by disconnect(), by the lifetime, or dropped.
    virtual void _on_disconnect();
    virtual void _on_transaction_confirmed(const std::string& channel, const nlohmann::json& event) = 0;
    virtual void _on_transaction_denied(const std::string& channel, const nlohmann::json& event) = 0;
    virtual void _on_transaction_expired(const std::string& channel, const nlohmann::json& event) = 0;
    /// What the stop of the event loop does: closes the connection, also one
    /// that is still being made.
    virtual void before_shutdown();

    /// Ends a connect under way (its waiters see a failure) and closes an open
    /// connection.
    void close_channel();

    EventLoop& loop;
    LoggerPtr logger;

private:
    /// (Re)arms the lifetime timer: disconnect() after `socket_lifetime`.
    void _create_disconnect_task();
    void cancel_disconnect_task_();
    void connect_finished_(std::exception_ptr error);

    SocketIoClient client_;
    /// The lifetime timer.
    boost::asio::steady_timer disconnect_task;
    bool disconnect_task_pending_ = false;
    std::uint64_t disconnect_task_generation_ = 0;
    bool connecting_ = false;
    std::vector<ConnectDone> connect_waiters_;
};

}  // namespace korvel
