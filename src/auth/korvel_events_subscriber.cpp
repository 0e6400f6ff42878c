/*
 * Opens one Socket.IO connection on demand and turns its transaction events into calls of the
 * subclass's hooks. attach() wires the client's callbacks, without which no client event reaches
 * on_event(). connect() then opens the channel or joins an attempt under way, and
 * connect_finished_() arms the lifetime timer and answers the waiters. When that timer expires it
 * calls disconnect(). Callbacks hold weak pointers, so a late one finds the object gone and does
 * nothing.
 */
#include "auth/korvel_events_subscriber.hpp"

#include <cassert>
#include <utility>

namespace korvel {
namespace {

SocketIoClientOptions client_options(std::chrono::milliseconds connect_timeout) {
    SocketIoClientOptions options;
    options.connect_timeout = connect_timeout;
    return options;
}

bool is_transaction_event(const std::string& name) {
    return name == "transactionConfirmed" || name == "transactionDenied" || name == "transactionExpired";
}

}  // namespace

// The client gets this->logger because the parameter of the same name has already been moved from;
// this relies on logger being declared before client_.
KorvelEventsSubscriber::KorvelEventsSubscriber(EventLoop& loop, std::string socket_url,
                                               std::chrono::milliseconds socket_lifetime, LoggerPtr logger,
                                               bool debug, std::chrono::milliseconds connect_timeout)
    : socket_url(std::move(socket_url)),
      socket_lifetime(socket_lifetime),
      loop(loop),
      logger(std::move(logger)),
      client_(loop.context().get_executor(), debug ? this->logger : nullptr, client_options(connect_timeout)),
      disconnect_task(loop.context()) {}

KorvelEventsSubscriber::~KorvelEventsSubscriber() = default;

void KorvelEventsSubscriber::attach() {
    // A shared pointer stored in client_, itself a member, would form a cycle and keep the object
    // alive for good. In the constructor weak_from_this() would still be empty.
    const std::weak_ptr<KorvelEventsSubscriber> weak = weak_from_this();
    client_.on_connect([weak] {
        if (const auto self = weak.lock()) self->_on_connect();
    });
    client_.on_disconnect([weak](const std::string&) {
        if (const auto self = weak.lock()) self->_on_disconnect();
    });
    client_.on_event([weak](const std::string& name, const nlohmann::json& args) {
        if (const auto self = weak.lock()) self->on_event(name, args);
    });
    loop.add_before_shutdown([weak] {
        if (const auto self = weak.lock()) self->before_shutdown();
    });
}

void KorvelEventsSubscriber::connect(ConnectDone done) {
    assert(loop.running_in_this_thread());
    if (client_.connected()) {
        _create_disconnect_task();
        done(nullptr);
        return;
    }
    connect_waiters_.push_back(std::move(done));
    // The waiter is queued before this test, so three calls during one attempt leave three waiters
    // but start a single client connect.
    if (connecting_) return;
    connecting_ = true;
    logger->debug("Connecting to the socket...");
    const std::weak_ptr<KorvelEventsSubscriber> weak = weak_from_this();
    client_.connect(socket_url, std::string(SOCKET_PATH), [weak](std::exception_ptr error) {
        if (const auto self = weak.lock()) self->connect_finished_(std::move(error));
    });
}

void KorvelEventsSubscriber::connect_finished_(std::exception_ptr error) {
    connecting_ = false;
    // a failed connect leaves the lifetime timer as it was
    if (!error) {
        cancel_disconnect_task_();
        _create_disconnect_task();
    }
    // The list is emptied before the waiters run, and connecting_ is already false: a waiter may
    // call connect() again without changing the vector being walked.
    auto waiters = std::exchange(connect_waiters_, {});
    for (auto& waiter : waiters) waiter(error);
}

void KorvelEventsSubscriber::disconnect() {
    assert(loop.running_in_this_thread());
    if (!client_.connected()) return;
    client_.disconnect();
    cancel_disconnect_task_();
    _on_disconnect();
}

void KorvelEventsSubscriber::close_channel() {
    // a connect under way ends with a failure for its waiters
    if (connecting_ && !client_.connected()) client_.disconnect();
    disconnect();
    // disconnect() returns early when the connection is not open, so a timer left from a dropped
    // connection is cancelled here.
    cancel_disconnect_task_();
}

void KorvelEventsSubscriber::before_shutdown() { close_channel(); }

void KorvelEventsSubscriber::subscribe(const std::string& tid) {
    nlohmann::json channel = nlohmann::json::object();
    channel["channel"] = "transactionConfirmation." + tid;
    client_.emit("subscribe", nlohmann::json::array({std::move(channel)}));
}

bool KorvelEventsSubscriber::connected() const { return client_.connected(); }

std::optional<std::string> KorvelEventsSubscriber::_parse_tid(std::string_view channel) {
    // For "transactionConfirmation.abc.x" the first dot is at 23, the rest is "abc.x" and the id
    // "abc". Without a second dot, find() gives npos and substr() keeps the whole rest.
    const auto first = channel.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto rest = channel.substr(first + 1);
    const auto tid = rest.substr(0, rest.find('.'));
    if (tid.empty()) return std::nullopt;
    return std::string(tid);
}

void KorvelEventsSubscriber::on_event(const std::string& name, const nlohmann::json& args) {
    if (!is_transaction_event(name)) return;
    // The size is tested before the elements are read, since indexing a const array past its end
    // is undefined. Extra arguments are accepted.
    const bool well_formed = args.is_array() && args.size() >= 2 && args[0].is_string() && args[1].is_object();
    if (!well_formed) {
        logger->debug("Ignored a malformed " + name + " event.");
        return;
    }
    const auto& channel = args[0].get_ref<const std::string&>();
    if (name == "transactionConfirmed") {
        _on_transaction_confirmed(channel, args[1]);
    } else if (name == "transactionDenied") {
        _on_transaction_denied(channel, args[1]);
    } else {
        _on_transaction_expired(channel, args[1]);
    }
}

void KorvelEventsSubscriber::_on_connect() { logger->debug("Connection with the Korvel API established."); }

void KorvelEventsSubscriber::_on_disconnect() { logger->debug("Connection with the Korvel API closed."); }

void KorvelEventsSubscriber::_create_disconnect_task() {
    // a pending timer is restarted: its earlier wait ends as aborted
    disconnect_task.expires_after(socket_lifetime);
    disconnect_task_pending_ = true;
    // A cancel cannot recall a handler already queued as expired. If generation 4 is queued and
    // connect() rearms the timer as 5, the old handler sees the mismatch and leaves the connection
    // open.
    const auto generation = ++disconnect_task_generation_;
    const std::weak_ptr<KorvelEventsSubscriber> weak = weak_from_this();
    disconnect_task.async_wait([weak, generation](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (ec || !self || generation != self->disconnect_task_generation_) return;
        self->disconnect_task_pending_ = false;
        self->disconnect();
    });
}

void KorvelEventsSubscriber::cancel_disconnect_task_() {
    if (!disconnect_task_pending_) return;
    disconnect_task_pending_ = false;
    ++disconnect_task_generation_;
    disconnect_task.cancel();
}

}  // namespace korvel
