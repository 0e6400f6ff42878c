#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/ldap_server_connection.hpp"

namespace korvel {

/// The listening socket of one LDAP server: accepts TCP connections and
/// makes each an LdapServerConnection (beginning with the TLS handshake for
/// LDAPS; able to start TLS later when a context is given).
class LdapListener {
public:
    using Accepted = std::function<void(std::shared_ptr<LdapServerConnection> connection)>;

    LdapListener(boost::asio::any_io_executor executor, std::shared_ptr<boost::asio::ssl::context> tls, bool ldaps);
    ~LdapListener();
    LdapListener(const LdapListener&) = delete;
    LdapListener& operator=(const LdapListener&) = delete;

    /// Binds `host`:`port` and listens; returns the bound endpoint. Throws
    /// boost::system::system_error when the address cannot be used.
    boost::asio::ip::tcp::endpoint listen(const std::string& host, std::uint16_t port);

    /// Accepts connections until stop(); each goes to `on_accept` (not yet started).
    void start(Accepted on_accept);

    /// Stops accepting and releases the socket.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace korvel
