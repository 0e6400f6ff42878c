#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "config/model/ldap_auth_source_config.hpp"
#include "ldap_proxy/base_ldap_proxy_service.hpp"
#include "ldap_proxy/ldap_proxy_server.hpp"

namespace korvel {

/// The listener of an LDAP proxy server: every accepted client gets its own
/// LdapProxyServer with its own upstream connection to the proxy server's
/// directories. The listener's transport is that of the first source.
class LDAPService : public BaseLdapProxyService {
public:
    LDAPService(boost::asio::any_io_executor executor, std::shared_ptr<const LdapProxyServerConfig> server_config,
                std::shared_ptr<AbstractAuthHandler> auth_handler, std::vector<std::string> hosts_whitelist,
                LoggerPtr logger, bool dev_debug);

    /// The proxy server's LDAP sources, in order.
    const std::vector<std::shared_ptr<const LdapAuthSourceConfig>>& auth_sources_configs() const {
        return auth_sources_configs_;
    }

protected:
    LdapListener::Accepted build_server_factory() override;

private:
    std::vector<std::shared_ptr<const LdapAuthSourceConfig>> auth_sources_configs_;
    std::shared_ptr<LdapProxyServerSettings> settings_;
    bool dev_debug_;
};

}  // namespace korvel
