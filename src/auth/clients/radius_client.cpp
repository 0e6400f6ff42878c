/*
 * Sends RADIUS requests over UDP and matches each reply to its request by socket and Identifier.
 * authenticate() builds a request from a name and password and judges the reply, while
 * proxy_request() forwards a given packet and hands the reply back; both give an Exchange to
 * Core::start(). Core resolves the server if needed, places the exchange on a socket or queues it,
 * resends on timeout and completes it at most once. No lock guards this state, so calls and
 * handlers must not run at the same time.
 */
#include "auth/clients/radius_client.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "exceptions/connection_failure.hpp"
#include "exceptions/korvel_exception.hpp"
#include "exceptions/primary_auth_exception.hpp"
#include "logging/packet_log_view.hpp"
#include "logging/radius_packet_log.hpp"
#include "proto/radius/packet_codes.hpp"
#include "proto/radius/password.hpp"
#include "text/utf8.hpp"
#include "utils/value_helpers.hpp"

namespace korvel {
namespace {

using boost::asio::ip::udp;

// The Identifier is one byte in the packet, so one socket can tell at most 256 outstanding
// requests apart; more need another socket.
constexpr std::size_t IDENTIFIERS = 256;
// 1 << 20 is 1,048,576 bytes, which is 256 replies of 4096 bytes, the longest packet RADIUS
// allows.
constexpr int RECEIVE_BUFFER_BYTES = 1 << 20;

/// An attribute value as text, which must be UTF-8.
std::string value_as_email(const radius::AttributeValue& value, const std::string& name) {
    std::string text = radius::value_text(value);
    if (!is_valid_utf8(text)) {
        throw UnexpectedStateException("The value of " + name + " in the response is not valid UTF-8.");
    }
    return text;
}

}  // namespace

/// The sockets, the outstanding exchanges and the queue of waiting ones.
/// Handlers of pending operations hold it, so it outlives the client until
/// they have run or been dropped.
struct RadiusClient::Core : std::enable_shared_from_this<RadiusClient::Core> {
    struct Socket;

    // One request from start() to its completion. It is either in the waiting queue or in one slot
    // of a socket's table, and pending send and timer handlers share its ownership.
    struct Exchange {
        Exchange(radius::Packet request, std::string secret, std::optional<std::uint8_t> wanted_identifier,
                 ReplyDone done)
            : request(std::move(request)),
              secret(std::move(secret)),
              wanted_identifier(wanted_identifier),
              done(std::move(done)) {}

        radius::Packet request;
        std::string secret;
        /// A forwarded request keeps the client's Identifier.
        std::optional<std::uint8_t> wanted_identifier;
        ReplyDone done;
        // The encoded bytes, kept for two reasons: an asynchronous send needs its buffer alive
        // until the handler runs, and a retransmission must send the same bytes.
        radius::Bytes datagram;
        int transmissions = 0;
        std::optional<boost::asio::steady_timer> timer;
        // A plain pointer, because the socket's table already holds the exchange and shared
        // ownership would be a cycle. After close() it is not followed, since finished is set and
        // finish_() returns first.
        Socket* socket = nullptr;
        // Guards against late handlers: a timer or send handler already queued when the exchange
        // ends still runs, and must then do nothing.
        bool finished = false;
    };
    using ExchangePtr = std::shared_ptr<Exchange>;

    struct Socket {
        explicit Socket(boost::asio::any_io_executor executor) : socket(std::move(executor)) {}
        udp::socket socket;
        // Indexed by Identifier; a null slot is free. in_use must change together with the slots,
        // since free_identifier() relies on it to know that a free one exists.
        std::array<ExchangePtr, IDENTIFIERS> outstanding{};
        std::size_t in_use = 0;
        std::uint8_t next_identifier = 0;
        std::array<std::uint8_t, radius::Packet::MAX_LENGTH> buffer{};
        udp::endpoint sender;

        /// A free Identifier: `wanted` when it is free, else (when any
        /// will do) the next free one.
        std::optional<std::uint8_t> free_identifier(std::optional<std::uint8_t> wanted) {
            if (wanted) return outstanding[*wanted] ? std::nullopt : wanted;
            // The full table must be ruled out first, or the search below would never end.
            // Otherwise it stops at a free slot, wrapping from 255 to 0 because the counter is
            // eight bits wide.
            if (in_use == IDENTIFIERS) return std::nullopt;
            while (outstanding[next_identifier]) ++next_identifier;
            // Moving on after each use spreads the numbers out, so a freed Identifier is not taken
            // again at once and a late reply is less likely to meet a new request.
            return next_identifier++;
        }
    };
    using SocketPtr = std::shared_ptr<Socket>;

    Core(boost::asio::any_io_executor executor, const RadiusClientSettings& settings, LoggerPtr logger)
        : executor(std::move(executor)),
          host(settings.host),
          port(settings.port),
          timeout(settings.timeout),
          transmissions(std::max(1, settings.retries)),
          logger(std::move(logger)) {
        boost::system::error_code ec;
        // A literal IP address gives the endpoint here and needs no lookup; for a name, server
        // stays empty until the first start() resolves it.
        const auto address = boost::asio::ip::make_address(host, ec);
        if (!ec) server = udp::endpoint(address, port);
    }

    // A closed core drops the exchange without calling its completion. Otherwise the exchange is
    // placed at once, or it waits for the address or for a free Identifier.
    void start(ExchangePtr exchange) {
        if (closed) return;
        if (!server) {
            waiting.push_back(std::move(exchange));
            resolve_();
            return;
        }
        if (!place_(exchange)) waiting.push_back(std::move(exchange));
    }

    // Drops outstanding and waiting exchanges without calling their completions. Pending handlers
    // may still run afterwards and find closed or finished set.
    void close() {
        closed = true;
        waiting.clear();
        for (const auto& socket : sockets) {
            for (auto& exchange : socket->outstanding) {
                if (!exchange) continue;
                // Set before the cancel, because cancelling cannot recall a timer handler that is
                // already queued without an error.
                exchange->finished = true;
                if (exchange->timer) exchange->timer->cancel();
                exchange.reset();
            }
            socket->in_use = 0;
            boost::system::error_code ignored;
            socket->socket.close(ignored);
        }
        sockets.clear();
    }

    std::size_t outstanding_count() const {
        std::size_t count = 0;
        for (const auto& socket : sockets) count += socket->in_use;
        return count;
    }

    boost::asio::any_io_executor executor;
    std::string host;
    std::uint16_t port;
    std::chrono::milliseconds timeout;
    int transmissions;
    LoggerPtr logger;
    std::optional<udp::endpoint> server;
    bool resolving = false;
    bool closed = false;
    std::vector<SocketPtr> sockets;
    std::deque<ExchangePtr> waiting;

private:
    void resolve_() {
        // One lookup serves all exchanges that queue up while it runs.
        if (resolving) return;
        resolving = true;
        auto resolver = std::make_shared<udp::resolver>(executor);
        resolver->async_resolve(
            host, std::to_string(port), udp::resolver::numeric_service,
            [self = shared_from_this(), resolver](const boost::system::error_code& ec, udp::resolver::results_type results) {
                self->resolving = false;
                if (self->closed) return;
                if (ec || results.empty()) {
                    // every login that waited for the address fails; the next one asks again
                    const auto error = std::make_exception_ptr(UnexpectedStateException(
                        "Cannot resolve the RADIUS server " + self->host + ": " +
                        (ec ? ec.message() : std::string("no address"))));
                    // The queue is emptied before any completion runs, because a completion may
                    // start a new request. That one joins the fresh queue and triggers its own
                    // lookup, which works since resolving is already false.
                    auto failed = std::exchange(self->waiting, {});
                    for (const auto& exchange : failed) self->complete_(exchange, error, std::nullopt);
                    return;
                }
                // The first address found is kept for the life of the core; later requests do no
                // new lookup.
                self->server = results.begin()->endpoint();
                self->place_waiting_();
            });
    }

    /// Sends `exchange` from a socket with a free Identifier; false when
    /// every socket is full and no other may be opened.
    bool place_(const ExchangePtr& exchange) {
        for (const auto& socket : sockets) {
            if (const auto identifier = socket->free_identifier(exchange->wanted_identifier)) {
                begin_(socket, exchange, *identifier);
                return true;
            }
        }
        if (sockets.size() >= MAX_SOCKETS) return false;
        const SocketPtr socket = open_socket_();
        // The dereference holds for any wanted Identifier, because all slots of a new socket are
        // free.
        begin_(socket, exchange, *socket->free_identifier(exchange->wanted_identifier));
        return true;
    }

    SocketPtr open_socket_() {
        auto socket = std::make_shared<Socket>(executor);
        socket->socket.open(server->protocol());
        socket->socket.bind(udp::endpoint(server->protocol(), 0));
        // up to 256 replies may arrive at once; best effort, the system may grant less
        boost::system::error_code ignored;
        socket->socket.set_option(boost::asio::socket_base::receive_buffer_size(RECEIVE_BUFFER_BYTES), ignored);
        sockets.push_back(socket);
        receive_(socket);
        return socket;
    }

    void place_waiting_() {
        while (!waiting.empty() && !closed) {
            // a forwarded request may wait for its own Identifier while others can go
            const auto it = std::find_if(waiting.begin(), waiting.end(), [this](const ExchangePtr& exchange) {
                // While another socket may be opened, the first in line can go. After that, a
                // forwarded request with Identifier 7 is passed over while slot 7 is taken in
                // every socket, and a later one may go ahead of it.
                if (sockets.size() < MAX_SOCKETS) return true;
                return std::any_of(sockets.begin(), sockets.end(), [&](const SocketPtr& socket) {
                    return exchange->wanted_identifier ? !socket->outstanding[*exchange->wanted_identifier]
                                                       : socket->in_use < IDENTIFIERS;
                });
            });
            if (it == waiting.end()) return;
            ExchangePtr exchange = std::move(*it);
            // Removed before placing, because a failed placement runs a completion that may change
            // the queue. The search starts over each time, so no iterator is kept across that
            // call.
            waiting.erase(it);
            try {
                place_(exchange);
            } catch (...) {
                complete_(exchange, std::current_exception(), std::nullopt);
            }
        }
    }

    void begin_(const SocketPtr& socket, const ExchangePtr& exchange, std::uint8_t identifier) {
        // The Identifier must be set before encoding, since it is part of the bytes that the
        // Message-Authenticator covers.
        exchange->request.set_identifier(identifier);
        exchange->datagram = exchange->request.encode(exchange->secret);
        exchange->socket = socket.get();
        socket->outstanding[identifier] = exchange;
        ++socket->in_use;
        exchange->timer.emplace(executor);
        transmit_(socket, exchange);
    }

    // Sends once and starts the timer for that attempt. The limit counts all sends, not only
    // repeats: with retries 3 and a timeout of 5 s the request goes out at 0, 5 and 10 s and fails
    // at 15 s. A setting of 0 or less still sends once.
    void transmit_(const SocketPtr& socket, const ExchangePtr& exchange) {
        ++exchange->transmissions;
        socket->socket.async_send_to(
            boost::asio::buffer(exchange->datagram), *server,
            [self = shared_from_this(), exchange](const boost::system::error_code& ec, std::size_t) {
                if (!ec || exchange->finished || ec == boost::asio::error::operation_aborted) return;
                self->finish_(exchange, std::make_exception_ptr(boost::system::system_error(
                                            ec, "Cannot send the request to the RADIUS server")),
                              std::nullopt);
            });
        exchange->timer->expires_after(timeout);
        exchange->timer->async_wait([self = shared_from_this(), socket, exchange](const boost::system::error_code& ec) {
            if (ec || exchange->finished) return;
            if (exchange->transmissions < self->transmissions) {
                // the same bytes again: same Identifier, same authenticator
                self->transmit_(socket, exchange);
                return;
            }
            self->finish_(exchange, std::make_exception_ptr(ConnectionFailure(TIMEOUT_MESSAGE)), std::nullopt);
        });
    }

    void receive_(const SocketPtr& socket) {
        socket->socket.async_receive_from(
            boost::asio::buffer(socket->buffer), socket->sender,
            [self = shared_from_this(), socket](const boost::system::error_code& ec, std::size_t size) {
                // A closed socket ends the chain of receives. Other errors do not, because the
                // socket serves many exchanges and one failed receive must not cut off the rest.
                if (self->closed || !socket->socket.is_open() || ec == boost::asio::error::operation_aborted) return;
                if (!ec) self->received_(*socket, size);
                // The next receive starts only after the datagram has been handled, as both use
                // the same buffer and sender. The check is repeated because a completion may have
                // closed the client.
                if (!self->closed && socket->socket.is_open()) self->receive_(socket);
            });
    }

    void received_(Socket& socket, std::size_t size) {
        if (socket.sender != *server || size < radius::Packet::HEADER_LENGTH) return;
        const std::span<const std::uint8_t> datagram(socket.buffer.data(), size);
        // Byte 1 of a RADIUS packet is the Identifier. The pointer is copied so that the exchange,
        // and the authenticator referred to below, outlive the slot that finish_() clears.
        const ExchangePtr exchange = socket.outstanding[datagram[1]];
        if (!exchange) return;
        const radius::Authenticator& authenticator = exchange->request.authenticator();
        // A reply not made with the shared secret for this very request is ignored and the
        // exchange goes on waiting, so a stray datagram cannot end a login that the real reply may
        // still settle.
        if (!radius::verify_response_authenticator(datagram, authenticator, exchange->secret)) return;
        std::optional<radius::Packet> reply;
        try {
            reply.emplace(radius::Packet::decode(datagram, exchange->request.dictionary_ptr()));
        } catch (const std::exception& e) {
            logger->debug(std::string("Ignoring a malformed response from the RADIUS server: ") + e.what());
            return;
        }
        // The Message-Authenticator of a reply is computed over the request's authenticator, so
        // the reply must carry it for check_plain_reply_() to verify.
        reply->set_request_authenticator(authenticator);
        finish_(exchange, nullptr, std::move(reply));
    }

    /// Ends an outstanding exchange: frees its Identifier, lets a waiting
    /// exchange have it, then completes.
    void finish_(const ExchangePtr& exchange, std::exception_ptr error, std::optional<radius::Packet> reply) {
        if (exchange->finished) return;
        exchange->finished = true;
        if (exchange->timer) exchange->timer->cancel();
        if (Socket* socket = exchange->socket) {
            auto& slot = socket->outstanding[exchange->request.identifier()];
            if (slot == exchange) {
                slot.reset();
                --socket->in_use;
            }
        }
        // Runs before the completion, so that a request started by the completion cannot take the
        // freed Identifier ahead of those already waiting.
        place_waiting_();
        complete_(exchange, std::move(error), std::move(reply));
    }

    void complete_(const ExchangePtr& exchange, std::exception_ptr error, std::optional<radius::Packet> reply) {
        exchange->finished = true;
        // The callback is taken out before the call, so it runs at most once and what it captured
        // is released afterwards.
        if (auto done = std::exchange(exchange->done, nullptr)) done(std::move(error), std::move(reply));
    }
};

// The core is built from the members, as the parameters have been moved from by then; settings_
// and logger_ must therefore be declared before core_.
RadiusClient::RadiusClient(boost::asio::any_io_executor executor, std::shared_ptr<const radius::Dictionary> dictionary,
                           RadiusClientSettings settings, LoggerPtr logger)
    : settings_(std::move(settings)),
      dictionary_(std::move(dictionary)),
      logger_(std::move(logger)),
      core_(std::make_shared<Core>(std::move(executor), settings_, logger_)) {}

// Pending handlers keep the core alive after the client is gone, so it must be closed here to stop
// sending and receiving.
RadiusClient::~RadiusClient() { core_->close(); }

void RadiusClient::close() { core_->close(); }

std::size_t RadiusClient::outstanding() const noexcept { return core_->outstanding_count(); }
std::size_t RadiusClient::waiting() const noexcept { return core_->waiting.size(); }
std::size_t RadiusClient::socket_count() const noexcept { return core_->sockets.size(); }

void RadiusClient::authenticate(const std::string& username, const std::string& password, EmailDone done) {
    // The Identifier 0 is a placeholder that begin_() replaces. The random authenticator must be
    // there before set_password(), since RADIUS hides the password with it and the secret.
    radius::Packet request(radius::ACCESS_REQUEST, 0, radius::random_authenticator(), dictionary_);
    // computed when the request is encoded; servers hardened against forged replies require it
    request.add_message_authenticator();
    request.add("User-Name", username);
    request.set_password(password, settings_.secret);
    if (settings_.nas_ip) request.add("NAS-IP-Address", *settings_.nas_ip);

    if (logger_->is_enabled_for(LogLevel::DEBUG)) {
        logger_->debug(build_radius_packet_log_msg("Sending authentication request.", PacketLogView(request)));
    }
    // weak: the exchange lives in this client's tables
    auto on_reply = [weak = weak_from_this(), username, done = std::move(done)](
                        std::exception_ptr error, std::optional<radius::Packet> reply) {
        // If the client is gone, done is not called.
        const auto self = weak.lock();
        if (!self) return;
        if (error) {
            done(std::move(error), {});
            return;
        }
        std::string email;
        // Refusals are thrown by the check and turned into an error here; done stays outside the
        // try, so its own exceptions do not call it again.
        try {
            email = self->check_plain_reply_(username, *reply);
        } catch (...) {
            done(std::current_exception(), {});
            return;
        }
        done(nullptr, std::move(email));
    };
    core_->start(std::make_shared<Core::Exchange>(std::move(request), settings_.secret, std::nullopt,
                                                  std::move(on_reply)));
}

std::string RadiusClient::check_plain_reply_(const std::string& username, const radius::Packet& reply) const {
    if (logger_->is_enabled_for(LogLevel::DEBUG)) {
        logger_->debug(
            build_radius_packet_log_msg("Response packet received from the RADIUS server.", PacketLogView(reply)));
    }
    // Checked before the code is read. An invalid value refuses the login whatever the settings
    // say, while a missing one does so only with force_message_authenticator.
    switch (reply.check_message_authenticator(settings_.secret)) {
        case radius::MessageAuthenticatorCheck::Missing:
            if (settings_.force_message_authenticator) {
                logger_->warning(
                    "Received no Message-Authenticator in the response from the RADIUS server. Rejecting access as "
                    "`force_message_authenticator` is set to true.");
                throw NoMessageAuthenticatorException();
            }
            logger_->debug(
                "Received no Message-Authenticator in the response from the RADIUS server. Continuing as "
                "force_message_authenticator is set to false.");
            break;
        case radius::MessageAuthenticatorCheck::Invalid:
            logger_->warning(
                "Received invalid Message-Authenticator in the response from the RADIUS server. Rejecting access.");
            throw InvalidMessageAuthenticatorException();
        case radius::MessageAuthenticatorCheck::Valid:
            break;
    }
    // Every code but Access-Accept counts as wrong credentials, an Access-Challenge included.
    if (reply.code() != radius::ACCESS_ACCEPT) {
        logger_->info("User " + username + " tried to log in with incorrect credentials.");
        throw InvalidCredentialsException();
    }
    logger_->info("User " + username + " successfully completed primary authentication.");
    if (settings_.use_username_as_email) {
        if (is_valid_email_address(username)) return username;
        logger_->info("Cannot use username: " + username + " as an email address.");
    }
    return get_email_from_response(reply);
}

// Returns the first value of the configured attribute, or an empty string if the reply has none;
// text that is not UTF-8 throws, which fails the login in authenticate().
std::string RadiusClient::get_email_from_response(const radius::Packet& reply) const {
    // a name the dictionary lacks finds nothing
    const auto value = reply.get_first(settings_.email_attr_name);
    return value ? value_as_email(*value, settings_.email_attr_name) : std::string();
}

void RadiusClient::proxy_request(radius::Packet request, const std::string& secret, ReplyDone done) {
    if (settings_.nas_ip) request.set("NAS-IP-Address", *settings_.nas_ip);
    // Read before the request is moved away. It is passed as the wanted Identifier, so the request
    // waits if that number is taken on every socket and no other may be opened.
    const std::uint8_t identifier = request.identifier();
    auto on_reply = [identifier, done = std::move(done)](std::exception_ptr error,
                                                         std::optional<radius::Packet> reply) {
        if (reply) reply->set_identifier(identifier);
        done(std::move(error), std::move(reply));
    };
    core_->start(std::make_shared<Core::Exchange>(std::move(request), secret, identifier, std::move(on_reply)));
}

}  // namespace korvel
