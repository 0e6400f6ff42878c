#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include "metrics/server_metrics.hpp"
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "auth/append_mode.hpp"
#include "auth/handlers/abstract_auth_handler.hpp"
#include "config/model/ldap_auth_source_config.hpp"
#include "ldap_proxy/ldap_proxy_ldap_client.hpp"
#include "logging/abstract_logger.hpp"
#include "net/ldap_server_connection.hpp"
#include "proto/ldap/dn.hpp"
#include "proto/ldap/ldap_message.hpp"

namespace korvel {

/// What every connection of one LDAP proxy listener shares.
struct LdapProxyServerSettings {
    /// The proxy server's handler, which runs the second factor.
    std::shared_ptr<AbstractAuthHandler> auth_handler;
    bool use_append_mode = false;
    std::string append_mode_separator = ",";
    bool allow_anonymous_bind = false;
    /// Client addresses allowed; empty for all.
    std::vector<std::string> hosts_whitelist;
    /// StartTLS mode: client StartTLS requests are answered with success
    /// and the upstream connection is upgraded before anything is forwarded.
    bool use_tls = false;
    /// Traces of the protocol steps (never with a password).
    bool dev_debug = false;
    /// The server's metrics, or null.
    std::shared_ptr<ServerMetrics> metrics;
};

/// The LDAP proxy of one client connection: forwards every request over one
/// upstream connection and relays the answers under the client's message
/// IDs, except that a bind the directory accepted is answered only after the
/// second factor.
///
/// Requests wait, in arrival order, while the upstream connection is being
/// made, while a bind of the client is in progress (up to its answer, the
/// whole second factor included) and while the upstream connection is being
/// returned to the anonymous state after a refused bind. At most
/// MAX_HELD_REQUESTS requests (MAX_HELD_OCTETS octets) may wait; a client
/// that sends more is disconnected.
class LdapProxyServer : public std::enable_shared_from_this<LdapProxyServer> {
public:
    using ClientReady = std::function<void(std::exception_ptr error, std::shared_ptr<LdapProxyLdapClient> client)>;
    /// Opens the upstream connection (the sources in order).
    using ClientConnector = std::function<void(ClientReady ready)>;

    static constexpr std::size_t MAX_HELD_REQUESTS = 256;
    static constexpr std::size_t MAX_HELD_OCTETS = 16 * 1024 * 1024;
    /// Answers waiting for a client to read them beyond which it is disconnected.
    static constexpr std::size_t MAX_CLIENT_BACKLOG = 64 * 1024 * 1024;
    /// How long a client whose directory cannot be reached may still send
    /// its bind (to be answered unavailable) before its connection closes.
    static constexpr std::chrono::seconds UNAVAILABLE_LINGER{5};

    LdapProxyServer(std::shared_ptr<const LdapProxyServerSettings> settings,
                    std::shared_ptr<LdapServerConnection> client, LoggerPtr logger, ClientConnector connector);
    ~LdapProxyServer();

    /// Starts serving the client and opening the upstream connection.
    void start();

    /// The source the upstream connection reached (set while connecting).
    void set_active_auth_source_config(std::shared_ptr<const LdapAuthSourceConfig> source);

    /// Whether the bind name `dn`, a standard DN, needs a search to give the
    /// user name: its first attribute type is not the source's user-name
    /// attribute, or the source has a group or a custom filter.
    bool search_needed(const ldap::Dn& dn, const std::string& request_dn) const;

private:
    /// A client bind on its way: what the interception needs.
    struct Bind {
        std::int32_t client_id = 0;
        std::string name;
        /// The password as forwarded (without an appended code).
        std::string forwarded_password;
        AppendMode append_mode{"", "", false};
        std::vector<ldap::Control> controls;
    };
    struct Held {
        ldap::LdapMessage message;
        std::size_t octets = 0;
    };

    void on_client_message_(ldap::LdapMessage message, std::size_t octets);
    void on_client_closed_(std::exception_ptr reason);
    void upstream_connected_(std::exception_ptr error, std::shared_ptr<LdapProxyLdapClient> upstream);
    void upstream_ready_(std::shared_ptr<LdapProxyLdapClient> upstream);
    void upstream_failed_(const std::exception_ptr& error);
    /// Answers a bind with unavailable (52); false for other requests.
    bool answer_unavailable_(const ldap::LdapMessage& request);
    void on_upstream_closed_(const std::exception_ptr& reason);

    void answer_start_tls_(const ldap::LdapMessage& request);
    bool can_forward_() const;
    void hold_(ldap::LdapMessage message, std::size_t octets);
    void flush_();
    void forward_(ldap::LdapMessage message);
    void forward_bind_(ldap::LdapMessage message);
    void relay_(std::int32_t client_id, const ldap::LdapMessage& response);

    void intercept_bind_(const Bind& bind, const ldap::LdapMessage& response);
    void intercept_user_bind_(const Bind& bind, const ldap::LdapMessage& response);
    void handle_access_user_(const Bind& bind, const ldap::LdapMessage& response);
    void handle_user_with_dn_(const Bind& bind, const ldap::Dn& dn);
    void handle_user_with_username_(const Bind& bind, const std::string& username);
    void username_found_(const Bind& bind, std::exception_ptr error, std::string username);
    void handle_korvel_auth_(const Bind& bind, const std::string& username);

    /// Answers the bind with `result` (a result of our own): first the
    /// anonymous rebind when the directory had accepted it, then the answer.
    void answer_bind_(const Bind& bind, ldap::LdapResult result, bool upstream_accepted);
    /// Answers the bind with the directory's own response.
    void relay_bind_(const Bind& bind, const ldap::LdapMessage& response);
    void bind_ended_();
    void rebind_anonymously_();

    void send_to_client_(ldap::LdapMessage message);
    void close_client_();

    std::shared_ptr<const LdapProxyServerSettings> settings_;
    std::shared_ptr<LdapServerConnection> client_;
    LoggerPtr logger_;
    ClientConnector connector_;
    std::string client_ip_;

    std::shared_ptr<LdapProxyLdapClient> upstream_;
    std::shared_ptr<const LdapAuthSourceConfig> active_source_;
    bool client_closed_ = false;
    bool bind_in_progress_ = false;
    bool rebind_pending_ = false;
    bool upstream_unavailable_ = false;
    std::unique_ptr<boost::asio::steady_timer> unavailable_timer_;

    std::deque<Held> held_;
    std::size_t held_octets_ = 0;
    /// Forwarded requests still waiting for their final response: the
    /// client's message ID to the upstream one, for Abandon.
    std::map<std::int32_t, std::int32_t> forwarded_;
};

}  // namespace korvel
