#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "logging/abstract_logger.hpp"
#include "proto/radius/dictionary.hpp"
#include "proto/radius/packet.hpp"

namespace korvel {

/// The settings of one upstream RADIUS server.
struct RadiusClientSettings {
    /// Host name or IP address of the upstream server.
    std::string host;
    std::uint16_t port = 1812;
    /// The source's shared secret, as UTF-8 bytes.
    std::string secret;
    /// Wait for a reply after each transmission.
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
    /// Transmissions of one request in all.
    int retries = 3;
    /// NAS-IP-Address of every request, when set.
    std::optional<std::string> nas_ip;
    /// Name of the reply attribute that carries the user's e-mail address.
    std::string email_attr_name = "Korvel-Email";
    /// Take the user name as the e-mail address when it is one (plain exchange).
    bool use_username_as_email = false;
    /// Refuse a reply without Message-Authenticator (plain exchange).
    bool force_message_authenticator = true;
};

/// The client of one upstream RADIUS server, on the event loop.
///
/// Every exchange is asynchronous: the request goes out, the loop serves
/// everything else, and the completion runs on the loop when the reply
/// arrives or the last transmission's wait ends. Many exchanges may be
/// outstanding at once. Their Identifiers are unique among the outstanding
/// requests of a socket: when the wanted Identifier is taken (or, for a
/// request of our own, all 256 are), the exchange goes out on another socket
/// of the source, up to MAX_SOCKETS; beyond that it waits, in arrival order,
/// for an exchange to end. Sockets are opened when first needed and stay
/// open until close().
///
/// A datagram is the reply of an outstanding request only when it comes from
/// the server's address and port, carries the request's Identifier and its
/// Response Authenticator verifies; anything else is ignored.
class RadiusClient : public std::enable_shared_from_this<RadiusClient> {
public:
    static constexpr std::size_t MAX_SOCKETS = 16;
    /// The connection failure of an exchange that got no reply.
    static constexpr const char* TIMEOUT_MESSAGE = "Radius: Connection failed due to exceeded timeout.";

    /// Completion of the plain exchange: the e-mail address (may be empty).
    using EmailDone = std::function<void(std::exception_ptr error, std::string email)>;
    /// Completion of a forwarded request: the upstream's reply, or an error.
    using ReplyDone = std::function<void(std::exception_ptr error, std::optional<radius::Packet> reply)>;

    RadiusClient(boost::asio::any_io_executor executor, std::shared_ptr<const radius::Dictionary> dictionary,
                 RadiusClientSettings settings, LoggerPtr logger);
    ~RadiusClient();
    RadiusClient(const RadiusClient&) = delete;
    RadiusClient& operator=(const RadiusClient&) = delete;

    /// The plain exchange: an Access-Request of our own with the user name,
    /// the hidden password, NAS-IP-Address when configured and a
    /// Message-Authenticator. Completes with the e-mail address, a member of
    /// the PrimaryAuthException family for a refusal, or ConnectionFailure
    /// (TIMEOUT_MESSAGE) when no reply came.
    void authenticate(const std::string& username, const std::string& password, EmailDone done);

    /// The e-mail address a reply carries: the first value of the configured
    /// attribute as text; empty when there is none. Throws
    /// UnexpectedStateException for a value that is not UTF-8.
    std::string get_email_from_response(const radius::Packet& reply) const;

    /// Forwards a client's request: NAS-IP-Address replaced when configured,
    /// encoded with the client's code, Identifier (when free on some socket),
    /// Request Authenticator and attributes, with `secret` for its
    /// Message-Authenticator and for checking the reply. Completes with the
    /// reply, ready to be relayed: its request authenticator is the client's
    /// and its Identifier the client's.
    void proxy_request(radius::Packet request, const std::string& secret, ReplyDone done);

    /// Closes the sockets; outstanding and waiting exchanges are dropped
    /// without completion.
    void close();

    const RadiusClientSettings& settings() const noexcept { return settings_; }
    /// Exchanges waiting for a reply, and exchanges waiting for an Identifier.
    std::size_t outstanding() const noexcept;
    std::size_t waiting() const noexcept;
    std::size_t socket_count() const noexcept;

private:
    struct Core;

    /// Reduces the reply of a plain exchange to the e-mail address or a refusal.
    std::string check_plain_reply_(const std::string& username, const radius::Packet& reply) const;

    RadiusClientSettings settings_;
    std::shared_ptr<const radius::Dictionary> dictionary_;
    LoggerPtr logger_;
    std::shared_ptr<Core> core_;
};

}  // namespace korvel
