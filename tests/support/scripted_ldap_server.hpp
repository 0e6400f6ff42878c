#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "proto/ldap/ldap_message.hpp"

namespace korvel::test {

/// What a scripted directory does after one request.
struct ScriptedReply {
    /// Octets written one piece after the other (whole messages, parts of
    /// messages, or anything else).
    std::vector<ldap::Bytes> pieces;
    /// Close the connection after writing.
    bool close_after = false;
    /// Start TLS (as the server) after writing, on the server context.
    bool start_tls_after = false;
};

/// The encoded form of `message`, as one piece.
ldap::Bytes encoded(const ldap::LdapMessage& message);

/// A directory on 127.0.0.1 (port chosen by the system) whose answers a
/// test scripts: every request a connection sends is decoded, kept, and
/// handed to the script, whose reply is written back. It runs on the
/// test's own io_context. With a TLS context, connections may use
/// StartTLS (ScriptedReply::start_tls_after) or, with `ldaps`, TLS from the
/// first byte.
class ScriptedLdapServer {
public:
    /// The request and how many requests the connection has sent before it.
    using Script = std::function<ScriptedReply(const ldap::LdapMessage& request, std::size_t index)>;

    ScriptedLdapServer(boost::asio::io_context& io, Script script,
                       std::shared_ptr<boost::asio::ssl::context> tls = nullptr, bool ldaps = false);
    ~ScriptedLdapServer();

    std::uint16_t port() const { return port_; }

    struct Received {
        ldap::LdapMessage message;
        /// Whether it came over TLS.
        bool over_tls = false;
        /// Which connection, counted from 0.
        std::size_t connection = 0;
    };
    /// Every request received so far, in order.
    const std::vector<Received>& received() const;
    /// Connections accepted so far.
    std::size_t connections() const;
    /// Connections the peer has closed (end of stream or reset).
    std::size_t closed_by_peer() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace korvel::test
