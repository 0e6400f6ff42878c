#include "ldap_proxy/entra/ldap_entra_service.hpp"

#include <utility>

#include "exceptions/korvel_exception.hpp"
#include "ldap_proxy/entra/entra_ldif_cache_manager.hpp"

namespace korvel {
namespace {

std::shared_ptr<const EntraAuthSourceConfig> entra_source_of(const LdapProxyServerConfig& config) {
    auto source = config.auth_sources.empty()
                      ? nullptr
                      : std::dynamic_pointer_cast<const EntraAuthSourceConfig>(config.auth_sources.front());
    if (!source) {
        throw UnexpectedStateException("The LDAP proxy server " + config.name + " has no Entra ID source.");
    }
    return source;
}

}  // namespace

LDAPEntraService::LDAPEntraService(boost::asio::any_io_executor executor,
                                   std::shared_ptr<const LdapProxyServerConfig> server_config,
                                   std::shared_ptr<AbstractAuthHandler> auth_handler,
                                   std::vector<std::string> hosts_whitelist, LoggerPtr logger)
    : BaseLdapProxyService(std::move(executor), server_config, std::move(logger),
                           // an Entra source is always plain
                           LdapTransport::plain) {
    auto settings = std::make_shared<LdapProxyEntraServerSettings>();
    settings->auth_handler = std::move(auth_handler);
    settings->use_append_mode = server_config->use_append_mode;
    settings->append_mode_separator = server_config->append_mode_separator;
    settings->allow_anonymous_bind = server_config->allow_anonymous_bind;
    settings->hosts_whitelist = std::move(hosts_whitelist);
    settings->entra_source = entra_source_of(*server_config);
    settings_ = std::move(settings);
}

LdapListener::Accepted LDAPEntraService::build_server_factory() {
    settings_->metrics = metrics_;
    return [executor = executor_, settings = settings_, logger = logger_](std::shared_ptr<LdapServerConnection> client) {
        // the cache is asked for when each connection is set up (and made by the first)
        auto cache = EntraLdifCacheManager::of(executor).get_cache(settings->entra_source, logger);
        std::make_shared<LdapProxyEntraServer>(settings, std::move(client), std::move(cache), logger)->start();
    };
}

}  // namespace korvel
