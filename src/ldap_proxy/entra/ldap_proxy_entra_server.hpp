#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "config/model/entra_auth_source_config.hpp"
#include "ldap_proxy/entra/entra_snapshot.hpp"
#include "logging/abstract_logger.hpp"
#include "net/ldap_server_connection.hpp"
#include "proto/ldap/ldap_message.hpp"

namespace korvel {

class LdapSearchRequestHandler;

/// What every connection of one Entra-backed LDAP server shares.
struct LdapProxyEntraServerSettings {
    /// The server's handler: Entra ID first factor, then the second factor.
    std::shared_ptr<AbstractAuthHandler> auth_handler;
    bool use_append_mode = false;
    std::string append_mode_separator = ",";
    bool allow_anonymous_bind = false;
    /// Client addresses allowed; empty for all.
    std::vector<std::string> hosts_whitelist;
    std::shared_ptr<const EntraAuthSourceConfig> entra_source;
    /// The listener has a server TLS context (the server section names a
    /// certificate and key): StartTLS is answered success and TLS starts.
    /// Without one StartTLS is answered unavailable (52).
    bool use_tls = false;
    /// The server's metrics, or null.
    std::shared_ptr<ServerMetrics> metrics;
};

/// One client connection of an Entra-backed LDAP server: binds are checked
/// against Entra ID and the second factor, searches are answered from the
/// cached tenant snapshot, unbind closes. There is no upstream directory.
/// Every bind and every search gets exactly one answer (a bind of a user whose
/// login is already in flight excepted); StartTLS starts TLS when the
/// listener has a certificate; other operations are refused with
/// unwillingToPerform in a response of their own type.
class LdapProxyEntraServer : public std::enable_shared_from_this<LdapProxyEntraServer> {
public:
    /// Answers waiting for the client to read them, beyond which it is
    /// disconnected (a search answers with the whole result at once).
    static constexpr std::size_t MAX_CLIENT_BACKLOG = 64 * 1024 * 1024;

    LdapProxyEntraServer(std::shared_ptr<const LdapProxyEntraServerSettings> settings,
                         std::shared_ptr<LdapServerConnection> client, std::shared_ptr<EntraSnapshotSource> snapshots,
                         LoggerPtr logger);
    ~LdapProxyEntraServer();

    /// Starts serving the client; the connection owns this server until it closes.
    void start();

    /// Whether the connection's last bind succeeded.
    bool bound() const { return bound_; }

private:
    void on_message_(ldap::LdapMessage message);
    void on_bind_(ldap::LdapMessage message);
    void on_search_(ldap::LdapMessage message);
    void on_start_tls_(std::int32_t message_id);
    void answer_bind_(std::int32_t message_id, ldap::LdapResult result);
    void send_(ldap::LdapMessage message);
    /// Messages already encoded, sent as one piece.
    void send_octets_(ldap::Bytes octets);
    bool whitelisted_() const;

    std::shared_ptr<const LdapProxyEntraServerSettings> settings_;
    std::shared_ptr<LdapServerConnection> client_;
    LoggerPtr logger_;
    std::shared_ptr<LdapSearchRequestHandler> search_handler_;
    std::string client_ip_;
    bool bound_ = false;
    /// The connection was closed for a backlog of unread answers.
    bool client_closed_ = false;
    /// Binds and searches taken and not yet answered (StartTLS waits for none).
    std::size_t outstanding_ = 0;
};

}  // namespace korvel
