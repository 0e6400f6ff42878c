/*
 * Runs one LDAP client connection on an asio executor: it connects, sets up TLS from the start or
 * by StartTLS, and matches many simultaneous requests to their answers by message ID. Encoded
 * requests go to a write queue, or to a held queue until the connection is ready, and are written
 * in batches. A read loop cuts the input into messages and routes each to its waiting request.
 * Once the connection breaks or is closed, one shutdown routine fails whatever still waits. There
 * are no locks, so calls must not run at the same time as the executor's handlers.
 */
#include "net/ldap_connection.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <map>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "exceptions/connection_failure.hpp"
#include "exceptions/ldap_result_error.hpp"
#include "net/http_url.hpp"
#include "net/seconds_text.hpp"
#include "net/socket_reads.hpp"
#include "proto/ldap/ldap_frame_reader.hpp"

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using ldap::Bytes;

/// Answers still accepted (and dropped) for requests given up on.
constexpr std::size_t MAX_ABANDONED_REMEMBERED = 4096;
// 16 KiB is also the largest plaintext that one TLS record can carry.
constexpr std::size_t READ_CHUNK = 16 * 1024;
/// Messages handed to one write at most.
constexpr std::size_t MAX_GATHERED_WRITES = 64;

// Counts alternatives until `T` is met: for variant<A, B, C> and B, A adds 1, B sets `found` and
// adds 0, C adds 0, which gives 1. A type outside the variant gives the number of alternatives.
// Only the argument's type is used, so a null pointer will do.
template <typename T, typename... Ts>
constexpr std::size_t index_in(const std::variant<Ts...>*) {
    std::size_t index = 0;
    bool found = false;
    ((found = found || std::is_same_v<T, Ts>, index += found ? 0 : 1), ...);
    return index;
}

/// The variant index of operation `T`.
template <typename T>
constexpr std::size_t op_index() {
    return index_in<T>(static_cast<const ldap::ProtocolOp*>(nullptr));
}

/// The variant index of the final response of a request operation, or
/// absent for a request without response (Abandon, Unbind) or an operation
/// that is not a request.
std::optional<std::size_t> final_response_of(const ldap::ProtocolOp& op) {
    // This pairing decides when dispatch() takes a request as finished. A search maps to
    // SearchResultDone because entries and references may come before it.
    switch (op.index()) {
        case op_index<ldap::BindRequest>(): return op_index<ldap::BindResponse>();
        case op_index<ldap::SearchRequest>(): return op_index<ldap::SearchResultDone>();
        case op_index<ldap::ModifyRequest>(): return op_index<ldap::ModifyResponse>();
        case op_index<ldap::AddRequest>(): return op_index<ldap::AddResponse>();
        case op_index<ldap::DelRequest>(): return op_index<ldap::DelResponse>();
        case op_index<ldap::ModifyDnRequest>(): return op_index<ldap::ModifyDnResponse>();
        case op_index<ldap::CompareRequest>(): return op_index<ldap::CompareResponse>();
        case op_index<ldap::ExtendedRequest>(): return op_index<ldap::ExtendedResponse>();
        default: return std::nullopt;
    }
}


// OpenSSL's errors and asio's stream errors are in separate categories. handshake_done() uses this
// to tell a TLS failure from a socket that simply ended.
bool is_tls_error(const error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

std::exception_ptr connection_failure(const std::string& message) {
    return std::make_exception_ptr(ConnectionFailure(message));
}

std::exception_ptr protocol_error(const std::string& message) {
    return std::make_exception_ptr(LdapProtocolError(message));
}

}  // namespace

// Held by shared_ptr because its asynchronous operations outlast the calls that start them.
// Handlers for connecting, reading, writing and the deadline capture `self` and keep the object
// alive; request timers and the callbacks it stores about itself capture a weak pointer, so they
// do not. A callback run from the read loop may therefore destroy the public object, whose
// destructor only calls detach().
class LdapConnection::Impl : public std::enable_shared_from_this<Impl> {
public:
    Impl(asio::any_io_executor executor, Options options)
        : executor_(executor),
          options_(std::move(options)),
          resolver_(executor),
          socket_(executor),
          deadline_(executor) {}

    void connect(Done done);
    void start_tls(Done done);
    void when_tls_settled(std::function<void()> ready);
    std::int32_t request(ldap::ProtocolOp op, std::vector<ldap::Control> controls,
                         std::optional<std::chrono::milliseconds> time_limit, MessageHandler on_message,
                         ResponseDone done);
    void abandon(std::int32_t message_id);
    void unbind();
    /// Ends the connection of our own accord: waiting requests fail with
    /// `requests_error` (a plain "closed" failure when null); the close
    /// handler hears a clean close.
    void close(std::exception_ptr requests_error = nullptr);
    /// Goes quietly: no completion is called any more.
    void detach();

    void set_close_handler(CloseHandler handler) { close_handler_ = std::move(handler); }
    // True from connect() on, even before the socket is connected; requests made that early are
    // held and sent later.
    bool is_open() const { return state_ != State::closed && state_ != State::idle; }
    // The state is tested too because `tls_` already exists during the handshake and still exists
    // after a close.
    bool tls_active() const { return tls_.has_value() && state_ == State::ready; }
    std::size_t outstanding() const { return pending_.size(); }

private:
    // The usual path is idle, connecting, ready. StartTLS goes from ready through upgrading and
    // back to ready. closed is final, as connect() accepts only idle.
    enum class State { idle, connecting, upgrading, ready, closed };

    // One request waiting for its answer. `final_response` is the variant index that completes it.
    // `on_message` may be null, and then the parts before the final response are dropped. `timer`
    // is null for a request without a time limit.
    struct Pending {
        std::size_t final_response = 0;
        MessageHandler on_message;
        ResponseDone done;
        std::unique_ptr<asio::steady_timer> timer;
    };

    std::string peer() const { return bracket_ipv6(options_.host) + ":" + std::to_string(options_.port); }

    void arm_deadline(const char* timeout_message);
    void connect_endpoints(const tcp::resolver::results_type& endpoints);
    void connected();
    void handshake(bool after_start_tls);
    void handshake_done(const error_code& ec, bool after_start_tls);
    void established();
    void become_ready();
    void start_tls_answered(std::exception_ptr error, const ldap::LdapMessage& response);
    void fail_connect(std::exception_ptr error);

    void read_some();
    /// The failure of a connection that broke (`what` says how).
    std::exception_ptr loss(const std::string& what) const;
    void on_read(const error_code& ec, std::span<const std::uint8_t> octets);
    /// Routes one message from the directory; returns an error that ends the connection.
    std::exception_ptr dispatch(ldap::LdapMessage message);
    void time_out(std::int32_t message_id, std::chrono::milliseconds limit);
    void remember_abandoned(std::int32_t message_id, std::size_t final_response);

    std::int32_t next_message_id();
    void send(Bytes octets, bool bypass_hold = false);
    void pump();

    /// Ends the connection: every waiting request fails with `requests_error`,
    /// the close handler hears `reason`.
    void shut_down(std::exception_ptr requests_error, std::exception_ptr reason);
    void settle_tls();

    asio::any_io_executor executor_;
    Options options_;
    tcp::resolver resolver_;
    tcp::socket socket_;
    std::shared_ptr<ssl::context> ssl_context_;
    // Refers to `socket_` without owning it, so the socket has to stay declared above it and be
    // destroyed after it. Empty means plain: read_some() and pump() choose their path by it.
    std::optional<ssl::stream<tcp::socket&>> tls_;
    asio::steady_timer deadline_;
    // Raised whenever the deadline is set or withdrawn. Cancelling a timer cannot take back a
    // handler that is already queued, so a handler acts only if its number is still current: armed
    // as 3 and raised to 4 meanwhile, the late handler does nothing.
    std::uint64_t deadline_generation_ = 0;

    State state_ = State::idle;
    bool detached_ = false;
    bool unbinding_ = false;
    // Set when the first transport is up and not reset by closing. It separates a failed connect
    // from the loss of a connection, and so decides whether the close handler is called.
    bool established_ = false;
    Done connect_done_;
    Done start_tls_done_;
    std::optional<std::int32_t> start_tls_id_;
    bool upgrade_after_read_ = false;
    /// Whether anything came from the directory since TLS was up.
    bool answered_over_tls_ = false;
    // True once it is known whether the connection uses TLS: at once on a plain connection, after
    // the handshake with StartTLS. start_tls() sets it back to false.
    bool tls_settled_ = false;
    std::vector<std::function<void()>> tls_waiters_;
    CloseHandler close_handler_;

    std::map<std::int32_t, Pending> pending_;
    // Maps the ID of a request given up on to the index of its final response. A late answer found
    // here is dropped; without the entry it would count as an answer to nothing and end the
    // connection.
    std::map<std::int32_t, std::size_t> abandoned_;
    std::deque<std::int32_t> abandoned_order_;
    std::int32_t last_message_id_ = 0;

    std::deque<Bytes> held_;
    std::deque<Bytes> write_queue_;
    bool writing_ = false;
    bool close_after_writes_ = false;

    ldap::LdapFrameReader reader_;
    /// Only while TLS is up: a plain connection reads into the thread's scratch buffer.
    std::unique_ptr<std::array<std::uint8_t, READ_CHUNK>> tls_buffer_;
};

// ---- connecting ----------------------------------------------------------

void LdapConnection::Impl::connect(Done done) {
    // One object serves one connection: after a close this refuses too, and `done` runs before
    // connect() returns.
    if (state_ != State::idle) {
        if (done) done(protocol_error("LDAP: The connection was already opened."));
        return;
    }
    state_ = State::connecting;
    // Stored before the TLS check because fail_connect() takes the callback from the member.
    connect_done_ = std::move(done);
    if (options_.transport != LdapTransport::plain && !options_.tls) {
        fail_connect(std::make_exception_ptr(TlsFailure("LDAP: No TLS context is set for a TLS connection.")));
        return;
    }
    arm_deadline(CONNECT_TIMEOUT_MESSAGE);

    // A numeric address needs no lookup. It is wrapped as a list of results so that both cases go
    // on in connect_endpoints().
    error_code ec;
    const auto address = asio::ip::make_address(options_.host, ec);
    if (!ec) {
        connect_endpoints(tcp::resolver::results_type::create(tcp::endpoint(address, options_.port),
                                                              options_.host, std::to_string(options_.port)));
        return;
    }
    resolver_.async_resolve(options_.host, std::to_string(options_.port),
                            [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type results) {
                                // The deadline or a close may have ended the attempt while the
                                // lookup ran.
                                if (self->state_ != State::connecting || self->established_) return;
                                if (ec) {
                                    self->fail_connect(connection_failure("Could not resolve the host name " +
                                                                          self->options_.host + ": " + ec.message()));
                                    return;
                                }
                                self->connect_endpoints(results);
                            });
}

// Starts a fresh time limit for one phase and replaces the one before. With TLS from the start,
// lookup and TCP connect share one limit and the handshake gets another, so a limit of 10 s allows
// nearly 20 s in all. Only the pointer to the message is kept until the timer fires, so pass a
// string literal.
void LdapConnection::Impl::arm_deadline(const char* timeout_message) {
    const std::uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(options_.connect_timeout);
    deadline_.async_wait([self = shared_from_this(), generation, timeout_message](const error_code& ec) {
        if (ec || generation != self->deadline_generation_) return;
        if (self->state_ == State::connecting || self->state_ == State::upgrading) {
            self->fail_connect(connection_failure(timeout_message));
        }
    });
}

void LdapConnection::Impl::connect_endpoints(const tcp::resolver::results_type& endpoints) {
    asio::async_connect(socket_, endpoints,
                        [self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
                            if (self->state_ != State::connecting) return;
                            if (ec == asio::error::timed_out) {
                                self->fail_connect(connection_failure("LDAP: " + ec.message()));
                            } else if (ec) {
                                const std::string text = ec.message();
                                self->fail_connect(connection_failure(
                                    text.empty() ? "LDAP: Connection failed, check your connection details and try "
                                                   "again."
                                                 : "Could not connect to " + self->peer() + ": " + text));
                            } else {
                                self->connected();
                            }
                        });
}

void LdapConnection::Impl::connected() {
    error_code ignored;
    // Small requests go out at once instead of waiting for earlier data to be acknowledged. A
    // failure only costs delay, so it is ignored.
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    if (options_.transport == LdapTransport::ssl) {
        handshake(false);
        return;
    }
    established();
}

/// TLS on the open socket, with the connect time limit again.
void LdapConnection::Impl::handshake(bool after_start_tls) {
    try {
        ssl_context_ = options_.tls->ssl_context();
    } catch (...) {
        // a TLS setting that cannot be used (identity files): passed on as it is
        if (after_start_tls) {
            // After StartTLS the connection counts as established, so close() hands the error to
            // the waiting requests and to the StartTLS callback. Before that, the connect callback
            // has to hear it.
            close(std::current_exception());
        } else {
            fail_connect(std::current_exception());
        }
        return;
    }
    tls_.emplace(socket_, *ssl_context_);
    // The handle must have its settings before the handshake starts using them.
    if (!options_.tls->prepare_connection(tls_->native_handle())) {
        auto error = std::make_exception_ptr(
            TlsFailure("LDAP: Cannot set the expected TLS host name '" +
                       options_.tls->expected_host_name().value_or("") + "'"));
        after_start_tls ? close(error) : fail_connect(error);
        return;
    }
    if (after_start_tls) state_ = State::upgrading;
    arm_deadline(after_start_tls ? "LDAP: The TLS handshake after StartTLS timed out." : CONNECT_TIMEOUT_MESSAGE);
    tls_->async_handshake(ssl::stream_base::client,
                          [self = shared_from_this(), after_start_tls](const error_code& ec) {
                              self->handshake_done(ec, after_start_tls);
                          });
}

void LdapConnection::Impl::handshake_done(const error_code& ec, bool after_start_tls) {
    // A timeout or a close has already reported its own error; the aborted handshake seen here is
    // only its result.
    if (state_ == State::closed) return;
    ++deadline_generation_;
    deadline_.cancel();
    if (ec) {
        // The verify result is looked at first because it names the cause, such as an expired
        // certificate, while `ec` only tells that the handshake failed.
        const long verify_result = SSL_get_verify_result(tls_->native_handle());
        const std::string why = verify_result != X509_V_OK
                                    ? std::string("certificate verify failed: ") +
                                          X509_verify_cert_error_string(verify_result)
                                    : (is_tls_error(ec) ? ec.message() : "the connection ended: " + ec.message());
        auto error = std::make_exception_ptr(TlsFailure("LDAP: TLS handshake with " + peer() + " failed: " + why));
        after_start_tls ? close(error) : fail_connect(error);
        return;
    }
    if (after_start_tls) {
        // on_read() left the read loop stopped for the handshake. Held requests are queued first,
        // now over TLS, then reading starts again, and the StartTLS callback runs last.
        become_ready();
        read_some();
        if (auto done = std::exchange(start_tls_done_, nullptr)) done(nullptr);
        return;
    }
    established();
}

/// The connection is up (TCP, or TLS for LDAPS): reading starts and the
/// connect completes.
void LdapConnection::Impl::established() {
    // Must come before start_tls() and become_ready(), because pump() writes nothing while this is
    // false.
    established_ = true;
    ++deadline_generation_;
    deadline_.cancel();
    state_ = State::ready;
    read_some();
    // with StartTLS, the upgrade is asked for before anything else can be sent
    if (options_.transport == LdapTransport::starttls) {
        // The connect callback below still runs now, before TLS is up. Requests made from it are
        // held until the handshake is done; a caller that must know whether TLS is active first
        // uses when_tls_settled().
        start_tls(nullptr);
    } else {
        become_ready();
    }
    if (auto done = std::exchange(connect_done_, nullptr)) done(nullptr);
}

void LdapConnection::Impl::become_ready() {
    state_ = State::ready;
    // Moved in order and before the waiters run, so requests held during the upgrade go out ahead
    // of those that a waiter sends.
    while (!held_.empty()) {
        write_queue_.push_back(std::move(held_.front()));
        held_.pop_front();
    }
    pump();
    settle_tls();
}

void LdapConnection::Impl::settle_tls() {
    if (tls_settled_) return;
    tls_settled_ = true;
    // The list is taken out first because a waiter may call start_tls(), after which new waiters
    // are added to the member again while this loop still runs.
    auto waiters = std::exchange(tls_waiters_, {});
    for (auto& waiter : waiters) {
        if (detached_) return;
        waiter();
    }
}

void LdapConnection::Impl::when_tls_settled(std::function<void()> ready) {
    if (tls_settled_) {
        ready();
        return;
    }
    tls_waiters_.push_back(std::move(ready));
}

// Takes the connect callback out so that shut_down() does not call it, then calls it last, when
// everything is torn down. When the StartTLS deadline ends here, connect has long been reported
// and `established_` is true, so the close handler gets the error as its reason.
void LdapConnection::Impl::fail_connect(std::exception_ptr error) {
    if (state_ == State::closed) return;
    auto done = std::exchange(connect_done_, nullptr);
    shut_down(error, established_ ? error : nullptr);
    if (done && !detached_) done(error);
}

// ---- StartTLS ---------------------------------------------------------------

void LdapConnection::Impl::start_tls(Done done) {
    // Needs a ready connection without TLS and without a StartTLS under way. A refusal here or
    // below calls `done` at once and leaves the connection as it was.
    if (state_ != State::ready || tls_ || start_tls_id_) {
        auto error = protocol_error(state_ == State::ready ? "LDAP: TLS is already active or being started."
                                                           : "LDAP: The connection is not open.");
        if (done) done(error);
        return;
    }
    if (!options_.tls) {
        if (done) done(std::make_exception_ptr(TlsFailure("LDAP: No TLS context is set for StartTLS.")));
        return;
    }
    start_tls_done_ = std::move(done);
    tls_settled_ = false;
    // the request goes out now; every later one waits for the upgrade
    const std::int32_t id = next_message_id();
    Pending pending;
    pending.final_response = op_index<ldap::ExtendedResponse>();
    // Weak, because a strong pointer kept in `pending_` would make the object own itself.
    pending.done = [weak = weak_from_this()](std::exception_ptr error, ldap::LdapMessage response) {
        if (auto self = weak.lock()) self->start_tls_answered(std::move(error), response);
    };
    pending_.emplace(id, std::move(pending));
    start_tls_id_ = id;
    state_ = State::upgrading;
    arm_deadline("LDAP: The directory did not answer the StartTLS request in time.");
    // The state is already upgrading, so without `true` the request would be held for the very
    // upgrade it asks for, until the deadline ended the connection.
    send(ldap::encode({id, ldap::ExtendedRequest{std::string(ldap::START_TLS_OID), std::nullopt}, {}}), true);
}

void LdapConnection::Impl::start_tls_answered(std::exception_ptr error, const ldap::LdapMessage& response) {
    start_tls_id_.reset();
    if (error) return;  // the connection is ending; its requests fail with its error
    // dispatch() passes on only the operation chosen as final response in start_tls(), so this is
    // an ExtendedResponse.
    const auto& result = response.as<ldap::ExtendedResponse>().result;
    if (result.result_code != ldap::result_code::SUCCESS) {
        ++deadline_generation_;
        deadline_.cancel();
        auto refused = std::make_exception_ptr(
            LdapResultError(result.result_code, result.diagnostic_message, result.matched_dn));
        // A refused StartTLS ends the connection; it does not go on in plain text. The callback is
        // taken out before close() so that it runs last, after the waiting requests and the close
        // handler have been told.
        auto done = std::exchange(start_tls_done_, nullptr);
        close(refused);
        if (done && !detached_) done(refused);
        return;
    }
    // the handshake starts once the read loop has handed this message over
    upgrade_after_read_ = true;
}

// ---- requests -----------------------------------------------------------------

std::int32_t LdapConnection::Impl::next_message_id() {
    // IDs run from 1 to the largest 32-bit value and then start at 1 again; 0 is left out because
    // LDAP keeps it for messages sent without a request. IDs that still wait or are remembered as
    // abandoned are skipped, so that an old answer cannot reach a new request: after a wrap with 1
    // and 2 in use, the next ID is 3.
    do {
        last_message_id_ = last_message_id_ == std::numeric_limits<std::int32_t>::max() ? 1 : last_message_id_ + 1;
    } while (pending_.count(last_message_id_) != 0 || abandoned_.count(last_message_id_) != 0);
    return last_message_id_;
}

std::int32_t LdapConnection::Impl::request(ldap::ProtocolOp op, std::vector<ldap::Control> controls,
                                           std::optional<std::chrono::milliseconds> time_limit,
                                           MessageHandler on_message, ResponseDone done) {
    const auto final_response = final_response_of(op);
    // Tested before anything changes. Abandon and Unbind get no answer, so `done` would wait for
    // good; they have methods of their own.
    if (!final_response) {
        throw std::invalid_argument(std::string("LDAP: ") + std::string(ldap::operation_name(op)) +
                                    " is not a request with a response.");
    }
    if (state_ == State::closed || state_ == State::idle) {
        // Posted, so that `done` cannot run before the caller has the returned 0, an ID that no
        // sent request has. If the connection object is gone by then, `done` is not called.
        asio::post(executor_, [weak = weak_from_this(), done = std::move(done)] {
            const auto self = weak.lock();
            if (self && !self->detached_) done(connection_failure("LDAP: The connection is not open."), {});
        });
        return 0;
    }
    const std::int32_t id = next_message_id();
    Pending pending;
    pending.final_response = *final_response;
    pending.on_message = std::move(on_message);
    pending.done = std::move(done);
    // The limit counts from here, so it includes the time a request is held while the connection
    // is set up.
    if (time_limit) {
        pending.timer = std::make_unique<asio::steady_timer>(executor_, *time_limit);
        pending.timer->async_wait([weak = weak_from_this(), id, limit = *time_limit](const error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->time_out(id, limit);
        });
    }
    // Encoding comes before the entry in `pending_`, so that an exception from it leaves no
    // request waiting for an answer that cannot come.
    Bytes octets = ldap::encode({id, std::move(op), std::move(controls)});
    pending_.emplace(id, std::move(pending));
    send(std::move(octets));
    return id;
}

void LdapConnection::Impl::time_out(std::int32_t message_id, std::chrono::milliseconds limit) {
    const auto it = pending_.find(message_id);
    // The answer may have arrived while the handler of the expired timer was already queued.
    if (it == pending_.end()) return;
    // The entry leaves the map before `done` runs, because the callback may send new requests or
    // close the connection.
    Pending pending = std::move(it->second);
    pending_.erase(it);
    remember_abandoned(message_id, pending.final_response);
    // In other states no Abandon is sent; remembering the ID is enough to have a late answer
    // dropped.
    if (state_ == State::ready) send(ldap::encode({next_message_id(), ldap::AbandonRequest{message_id}, {}}));
    pending.done(std::make_exception_ptr(
                     LdapTimeoutError("LDAP: The directory did not answer within " + seconds_text(limit) + ".")),
                 {});
}

// A directory does not answer a request that it did abandon, so such an entry would stay for good;
// the oldest go once more than 4096 are queued. An ID that was answered meanwhile keeps its place
// in the queue, and erasing it from the map again does nothing.
void LdapConnection::Impl::remember_abandoned(std::int32_t message_id, std::size_t final_response) {
    abandoned_[message_id] = final_response;
    abandoned_order_.push_back(message_id);
    while (abandoned_order_.size() > MAX_ABANDONED_REMEMBERED) {
        abandoned_.erase(abandoned_order_.front());
        abandoned_order_.pop_front();
    }
}

// Drops the request without calling its callbacks; erasing the entry also destroys its timer. An
// ID that is unknown or already finished is ignored. During a StartTLS upgrade the Abandon is held
// too, behind a held request it names, so the order stays right.
void LdapConnection::Impl::abandon(std::int32_t message_id) {
    const auto it = pending_.find(message_id);
    if (it == pending_.end() || state_ == State::closed) return;
    remember_abandoned(message_id, it->second.final_response);
    pending_.erase(it);
    send(ldap::encode({next_message_id(), ldap::AbandonRequest{message_id}, {}}));
}

void LdapConnection::Impl::unbind() {
    // A repeated call does nothing. The Unbind waits until TLS is settled, because during an
    // upgrade it could not be sent in its proper place.
    if (state_ == State::closed || state_ == State::idle || unbinding_) return;
    unbinding_ = true;
    // the waiting connection keeps itself alive through its own reads and handshakes
    when_tls_settled([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->state_ == State::closed) return;
        self->send(ldap::encode({self->next_message_id(), ldap::UnbindRequest{}, {}}));
        // Tells the write handler to close once the queue is empty, so the socket stays open until
        // the Unbind is written.
        self->close_after_writes_ = true;
        // no answer comes to an Unbind; what was still waiting gets none either
        auto pending = std::exchange(self->pending_, {});
        for (auto& [id, waiting] : pending) {
            if (waiting.timer) waiting.timer->cancel();
            if (!self->detached_) waiting.done(connection_failure("LDAP: The connection was closed."), {});
        }
        if (self->write_queue_.empty() && !self->writing_) self->close();
    });
}

// ---- writing ----------------------------------------------------------------

void LdapConnection::Impl::send(Bytes octets, bool bypass_hold) {
    // After a close, messages are dropped without a word; their requests have already been failed
    // by shut_down().
    if (state_ == State::closed) return;
    if (state_ == State::ready || bypass_hold) {
        write_queue_.push_back(std::move(octets));
        pump();
    } else {
        held_.push_back(std::move(octets));
    }
}

void LdapConnection::Impl::pump() {
    // One write at a time, because two composed writes on one stream could mix their octets. A
    // call during a write returns here, and the write handler calls pump() again for what was
    // queued meanwhile.
    if (writing_ || write_queue_.empty() || state_ == State::closed || !established_) return;
    writing_ = true;
    // everything queued goes out in one write
    std::vector<asio::const_buffer> buffers;
    // With 100 messages queued, this write takes 64 and the next takes the other 36. The handler
    // keeps `count` to remove exactly the messages it wrote and leave newer ones.
    const std::size_t count = std::min(write_queue_.size(), MAX_GATHERED_WRITES);
    buffers.reserve(count);
    // The buffers point into the queued messages. Appending to a deque does not move its elements,
    // so new messages may be queued while the write runs.
    for (std::size_t i = 0; i < count; ++i) buffers.push_back(asio::buffer(write_queue_[i]));
    auto handler = [self = shared_from_this(), count](const error_code& ec, std::size_t) {
        self->writing_ = false;
        if (self->state_ == State::closed) return;
        if (ec) {
            auto error = self->loss(ec.message());
            self->shut_down(error, error);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) self->write_queue_.pop_front();
        if (self->write_queue_.empty() && self->close_after_writes_) {
            self->close();
            return;
        }
        self->pump();
    };
    // The StartTLS request itself goes out in plain, since `tls_` is empty until the directory has
    // accepted it.
    if (tls_ && (state_ == State::ready || !start_tls_id_)) {
        asio::async_write(*tls_, buffers, std::move(handler));
    } else {
        asio::async_write(socket_, buffers, std::move(handler));
    }
}

// ---- reading ----------------------------------------------------------------

std::exception_ptr LdapConnection::Impl::loss(const std::string& what) const {
    if (tls_ && !answered_over_tls_) {
        // with TLS 1.3 a directory checks the client certificate after the
        // handshake has completed for us: refusing it shows as the end of the
        // connection before any answer, seen by a read or by a write
        return std::make_exception_ptr(
            TlsFailure("LDAP: The directory ended the TLS connection before answering (" + what +
                       "); it may have refused the client certificate."));
    }
    return connection_failure("LDAP: " + what);
}

// Starts a single read; on_read() starts the next one after handling the data, so reads do not
// overlap. The TLS buffer is made at the first TLS read and then used again for each later one, so
// the octets must be taken over before the next read.
void LdapConnection::Impl::read_some() {
    if (tls_) {
        if (!tls_buffer_) tls_buffer_ = std::make_unique<std::array<std::uint8_t, READ_CHUNK>>();
        tls_->async_read_some(asio::buffer(*tls_buffer_), [self = shared_from_this()](const error_code& ec,
                                                                                      std::size_t n) {
            self->on_read(ec, std::span<const std::uint8_t>(self->tls_buffer_->data(), n));
        });
        return;
    }
    async_read_available(socket_, [self = shared_from_this()](const error_code& ec,
                                                              std::span<const std::uint8_t> octets) {
        self->on_read(ec, octets);
    });
}

void LdapConnection::Impl::on_read(const error_code& ec, std::span<const std::uint8_t> octets) {
    if (state_ == State::closed) return;
    if (ec) {
        // stream_truncated means that the peer closed the socket without the TLS closing message;
        // it is handled like an ordinary end.
        const bool eof = ec == asio::error::eof || ec == ssl::error::stream_truncated;
        // The end is clean only if no request waits and no part of a message is buffered; the
        // close handler then gets a null reason. With one search outstanding, the same end counts
        // as a loss, and both the search and the close handler get the error.
        if (eof && pending_.empty() && reader_.buffered() == 0) {
            shut_down(connection_failure("LDAP: The directory closed the connection."), nullptr);
            return;
        }
        auto error = loss(eof ? (reader_.buffered() != 0
                                     ? "The directory closed the connection in the middle of a message."
                                     : "The directory closed the connection.")
                              : ec.message());
        shut_down(error, error);
        return;
    }
    std::exception_ptr error;
    // From the first octets over TLS on, loss() no longer suggests a refused client certificate.
    if (tls_) answered_over_tls_ = true;
    try {
        reader_.feed(octets);
        // A read may bring several messages or part of one: of two and a half, two are dispatched
        // and the rest stays in the reader. A callback may close the connection, hence the test of
        // the state. After an accepted StartTLS the loop stops, so nothing further is handled as
        // plain LDAP.
        while (auto frame = reader_.next()) {
            error = dispatch(ldap::decode(*frame));
            if (error || state_ == State::closed || upgrade_after_read_) break;
        }
    } catch (const ldap::BerError& e) {
        error = protocol_error(std::string("LDAP: The directory sent a message that cannot be read: ") + e.what());
    }
    if (state_ == State::closed) return;
    if (error) {
        shut_down(error, error);
        return;
    }
    if (upgrade_after_read_) {
        upgrade_after_read_ = false;
        // What follows the StartTLS answer in the buffer was sent before the handshake, without
        // encryption. Keeping it would mix it with data that came over TLS, so the connection ends
        // instead.
        if (reader_.buffered() != 0) {
            auto refused = protocol_error("LDAP: The directory sent data after accepting StartTLS.");
            shut_down(refused, refused);
            return;
        }
        handshake(true);  // reading resumes once TLS is up
        return;
    }
    read_some();
}

std::exception_ptr LdapConnection::Impl::dispatch(ldap::LdapMessage message) {
    const std::int32_t id = message.message_id;
    const std::size_t index = message.op.index();
    // No request has ID 0. An ExtendedResponse with it is taken as notice that the directory is
    // ending the connection, whatever name it carries; another operation is a protocol error.
    if (id == 0) {
        if (message.is<ldap::ExtendedResponse>()) {
            const auto& result = message.as<ldap::ExtendedResponse>().result;
            return connection_failure("LDAP: The directory ended the connection (result " +
                                      std::to_string(result.result_code) +
                                      (result.diagnostic_message.empty() ? "" : ": " + result.diagnostic_message) +
                                      ").");
        }
        return protocol_error(std::string("LDAP: The directory sent an unsolicited ") + std::string(ldap::operation_name(message.op)) + ".");
    }
    const auto it = pending_.find(id);
    if (it == pending_.end()) {
        const auto abandoned = abandoned_.find(id);
        if (abandoned != abandoned_.end()) {
            // The ID is forgotten only with the final response. Entries of an abandoned search
            // that come before it are dropped and leave the ID in place.
            if (abandoned->second == index) abandoned_.erase(abandoned);
            return nullptr;
        }
        return protocol_error("LDAP: The directory answered message ID " + std::to_string(id) +
                              ", for which no request is waiting.");
    }
    Pending& pending = it->second;
    if (index == pending.final_response) {
        // Moved out and erased before `done` runs, because the callback may send a request or
        // close the connection, and both change `pending_`.
        Pending finished = std::move(pending);
        pending_.erase(it);
        if (finished.timer) finished.timer->cancel();
        finished.done(nullptr, std::move(message));
        return nullptr;
    }
    // Entries and references are accepted for a search only, an IntermediateResponse for any
    // request. None of them finishes the request or restarts its timer, so the time limit covers
    // the whole answer, not the gap between two messages.
    const bool search_part = pending.final_response == op_index<ldap::SearchResultDone>() &&
                             (index == op_index<ldap::SearchResultEntry>() ||
                              index == op_index<ldap::SearchResultReference>());
    if (search_part || index == op_index<ldap::IntermediateResponse>()) {
        if (pending.on_message) {
            // the handler may end the request (or the connection): it is called on a copy
            MessageHandler on_message = pending.on_message;
            on_message(message);
        }
        return nullptr;
    }
    return protocol_error(std::string("LDAP: The directory answered a request (message ID ") + std::to_string(id) +
                          ") with a " + std::string(ldap::operation_name(message.op)) + ".");
}

// ---- ending -------------------------------------------------------------------

void LdapConnection::Impl::close(std::exception_ptr requests_error) {
    if (state_ == State::closed) return;
    shut_down(requests_error ? requests_error : connection_failure("LDAP: The connection was closed."), nullptr);
}

void LdapConnection::Impl::detach() {
    // Set first, so that the shutdown started below calls nobody. Clearing the handlers also
    // releases what they captured.
    detached_ = true;
    close_handler_ = nullptr;
    connect_done_ = nullptr;
    start_tls_done_ = nullptr;
    // an Unbind on its way is still sent; anything else ends now
    if (!unbinding_) {
        tls_waiters_.clear();
        close();
    }
}

void LdapConnection::Impl::shut_down(std::exception_ptr requests_error, std::exception_ptr reason) {
    if (state_ == State::closed) return;
    const bool was_established = established_;
    // Changed before anything else: a callback below that calls close() or abandon() finds the
    // connection closed and returns, so the shutdown cannot start twice.
    state_ = State::closed;
    ++deadline_generation_;
    deadline_.cancel();
    resolver_.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    held_.clear();
    write_queue_.clear();
    start_tls_id_.reset();

    // Callbacks are moved out before the first one runs, since each may call back into this
    // object. They run in a fixed order: connect, requests, StartTLS, TLS waiters, close handler.
    // If one of them destroys the public object, `detached_` becomes true and the rest are
    // skipped.
    auto pending = std::exchange(pending_, {});
    auto start_tls_done = std::exchange(start_tls_done_, nullptr);
    auto connect_done = std::exchange(connect_done_, nullptr);
    if (detached_) return;
    // a connect still under way ends with the close
    if (connect_done) {
        connect_done(requests_error);
        if (detached_) return;
    }
    for (auto& [id, waiting] : pending) {
        if (waiting.timer) waiting.timer->cancel();
        waiting.done(requests_error, {});
        if (detached_) return;
    }
    if (start_tls_done) {
        start_tls_done(requests_error);
        if (detached_) return;
    }
    settle_tls();
    if (detached_) return;
    // A connection that was never up does not reach the close handler; its connect callback and
    // its requests carry the error. Taking the handler out makes it run once at most, and a null
    // `reason` stands for a clean close.
    if (was_established) {
        if (auto handler = std::exchange(close_handler_, nullptr)) handler(reason);
    }
}

// ---- the public face ------------------------------------------------------------

LdapConnection::LdapConnection(asio::any_io_executor executor, Options options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

// Only detaches: handlers that are still queued hold the Impl, which goes away with the last of
// them.
LdapConnection::~LdapConnection() { impl_->detach(); }

void LdapConnection::connect(Done done) { impl_->connect(std::move(done)); }

void LdapConnection::start_tls(Done done) { impl_->start_tls(std::move(done)); }

void LdapConnection::when_tls_settled(std::function<void()> ready) { impl_->when_tls_settled(std::move(ready)); }

std::int32_t LdapConnection::request(ldap::ProtocolOp op, std::vector<ldap::Control> controls,
                                     std::optional<std::chrono::milliseconds> time_limit, MessageHandler on_message,
                                     ResponseDone done) {
    return impl_->request(std::move(op), std::move(controls), time_limit, std::move(on_message), std::move(done));
}

std::int32_t LdapConnection::bind_simple(const std::string& name, const std::string& password,
                                         std::optional<std::chrono::milliseconds> time_limit, ResponseDone done) {
    // A rejected bind is not an error at this level: `done` gets a null error, and the refusal is
    // in the result code of the response.
    return request(ldap::BindRequest{3, name, ldap::SimpleAuthentication{password}}, {}, time_limit, nullptr,
                   std::move(done));
}

std::int32_t LdapConnection::search(ldap::SearchRequest search, std::vector<ldap::Control> controls,
                                    std::optional<std::chrono::milliseconds> time_limit, SearchDone done) {
    // Shared by both callbacks of the request. Entries gather here in memory until the final
    // response, so a large search costs as much memory as its whole result.
    auto collected = std::make_shared<LdapSearchResult>();
    return request(
        std::move(search), std::move(controls), time_limit,
        [collected](const ldap::LdapMessage& message) {
            if (message.is<ldap::SearchResultEntry>()) {
                collected->entries.push_back(message.as<ldap::SearchResultEntry>());
            } else if (message.is<ldap::SearchResultReference>()) {
                collected->references.push_back(message.as<ldap::SearchResultReference>());
            }
        },
        [collected, done = std::move(done)](std::exception_ptr error, ldap::LdapMessage response) {
            if (error) {
                // What was collected before a failure is not passed on: a timeout after 50 entries
                // gives the error and an empty result.
                done(std::move(error), {});
                return;
            }
            // Result codes other than success also come this way with a null error, so the caller
            // has to look at `result`, even when there are entries.
            collected->result = response.as<ldap::SearchResultDone>().result;
            collected->controls = std::move(response.controls);
            done(nullptr, std::move(*collected));
        });
}

void LdapConnection::abandon(std::int32_t message_id) { impl_->abandon(message_id); }

void LdapConnection::unbind() { impl_->unbind(); }

void LdapConnection::close() { impl_->close(); }

void LdapConnection::set_close_handler(CloseHandler handler) { impl_->set_close_handler(std::move(handler)); }

bool LdapConnection::is_open() const { return impl_->is_open(); }

bool LdapConnection::tls_active() const { return impl_->tls_active(); }

std::size_t LdapConnection::outstanding() const { return impl_->outstanding(); }

}  // namespace korvel
