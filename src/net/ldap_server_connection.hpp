#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "proto/ldap/ldap_message.hpp"

namespace korvel {

/// The server side of one LDAP client connection, on the event loop: hands
/// each whole message the client sends to its handler, in order; writes
/// messages in order; upgrades to TLS for StartTLS; ends cleanly.
///
/// A client that sends something that cannot be decoded (or a message over
/// the size cap) gets a Notice of Disconnection (protocolError) and the
/// connection closes. Reading from a client that sends without reading its
/// answers pauses while more than MAX_PENDING_WRITE octets of them wait.
class LdapServerConnection : public std::enable_shared_from_this<LdapServerConnection> {
public:
    /// A message and the octets it took on the wire.
    using MessageHandler = std::function<void(ldap::LdapMessage message, std::size_t octets)>;
    /// The end of the connection: null for a clean close by the client or
    /// by us, else why it broke.
    using CloseHandler = std::function<void(std::exception_ptr reason)>;

    /// Octets of answers waiting to be written beyond which reading pauses.
    static constexpr std::size_t MAX_PENDING_WRITE = 1024 * 1024;

    /// `tls` is the listener's server context (null for plain listeners
    /// without StartTLS); with `tls_from_start` (LDAPS) the connection
    /// begins with the TLS handshake.
    LdapServerConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls,
                         bool tls_from_start);
    ~LdapServerConnection();
    LdapServerConnection(const LdapServerConnection&) = delete;
    LdapServerConnection& operator=(const LdapServerConnection&) = delete;

    /// Starts reading; call once. The handlers run on the loop.
    void start(MessageHandler on_message, CloseHandler on_close);

    /// Queues `message` for the client; ignored once closed.
    void send(const ldap::LdapMessage& message);
    /// Queues octets already encoded (one or more whole messages), written
    /// in one piece; ignored once closed.
    void send_encoded(ldap::Bytes octets);

    /// Starts TLS as the server once every message queued so far is
    /// written (the StartTLS response first); no further message is read
    /// before the handshake has ended. A failed handshake closes the connection.
    void start_tls();

    /// Closes once every queued message is written.
    void close_after_writes();
    /// Closes at once.
    void close();

    bool is_open() const { return !closed_; }
    boost::asio::any_io_executor executor();
    bool tls_active() const;
    /// The client's IP address as text.
    const std::string& peer_address() const { return peer_address_; }
    /// Octets queued and not yet written.
    std::size_t pending_write() const { return pending_write_; }

private:
    class Stream;

    void handshake();
    void read_some();
    void on_read(const boost::system::error_code& ec, std::span<const std::uint8_t> octets);
    void pump();
    void finish(std::exception_ptr reason);

    std::unique_ptr<Stream> stream_;
    std::shared_ptr<boost::asio::ssl::context> tls_context_;
    bool tls_from_start_;
    std::string peer_address_;
    MessageHandler on_message_;
    CloseHandler on_close_;

    struct Reader;
    std::unique_ptr<Reader> reader_;
    bool reading_ = false;
    bool read_paused_ = false;
    bool upgrade_pending_ = false;
    bool handshaking_ = false;

    std::deque<ldap::Bytes> write_queue_;
    std::size_t pending_write_ = 0;
    bool writing_ = false;
    bool close_after_writes_ = false;
    bool closed_ = false;
};

}  // namespace korvel
