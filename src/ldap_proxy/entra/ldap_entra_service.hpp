#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "config/model/entra_auth_source_config.hpp"
#include "ldap_proxy/base_ldap_proxy_service.hpp"
#include "ldap_proxy/entra/ldap_proxy_entra_server.hpp"

namespace korvel {

/// The listener of an LDAP proxy server whose source is Entra ID: plain TCP,
/// with StartTLS when the server section has `cert_path` and `pkey_path`
/// (a bad or incomplete pair ends start-up as for any LDAP listener), one
/// LdapProxyEntraServer per client, and
/// every client of every such server with the same tenant and base DN
/// searching one shared snapshot cache.
class LDAPEntraService : public BaseLdapProxyService {
public:
    LDAPEntraService(boost::asio::any_io_executor executor, std::shared_ptr<const LdapProxyServerConfig> server_config,
                     std::shared_ptr<AbstractAuthHandler> auth_handler, std::vector<std::string> hosts_whitelist,
                     LoggerPtr logger);

    const EntraAuthSourceConfig& entra_source() const { return *settings_->entra_source; }

    /// Listens; without TLS on an address other than loopback, warns once
    /// that passwords would cross the network in the clear.
    void start() override;

protected:
    LdapListener::Accepted build_server_factory() override;

private:
    std::shared_ptr<LdapProxyEntraServerSettings> settings_;
};

}  // namespace korvel
