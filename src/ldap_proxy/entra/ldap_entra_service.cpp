/*
 * Ties an Entra ID source to an LDAP listener. The constructor gathers the bind options, the
 * whitelist and the source into one settings object, and the connection factory hands that same
 * object to the server it makes for each accepted client. Starting goes through the base class
 * first and then checks whether passwords would travel unencrypted.
 */
#include "ldap_proxy/entra/ldap_entra_service.hpp"

#include <utility>

#include <boost/asio/ip/address.hpp>

#include "exceptions/korvel_exception.hpp"
#include "ldap_proxy/entra/entra_ldif_cache_manager.hpp"

namespace korvel {
namespace {

// Only the first configured source counts; an Entra source further down the list is not found. An
// empty list and a first source of another type both give null and end in the exception, so no
// service is constructed without a source.
std::shared_ptr<const EntraAuthSourceConfig> entra_source_of(const LdapProxyServerConfig& config) {
    auto source = config.auth_sources.empty()
                      ? nullptr
                      : std::dynamic_pointer_cast<const EntraAuthSourceConfig>(config.auth_sources.front());
    if (!source) {
        throw UnexpectedStateException("The LDAP proxy server " + config.name + " has no Entra ID source.");
    }
    return source;
}

/// An Entra source has no transport of its own: the listener offers StartTLS
/// when the server section names a certificate or a key (the base then checks
/// that both are there and load), and is plain otherwise.
LdapTransport transport_of(const LdapProxyServerConfig& config) {
    // An empty path counts as not set, so two empty strings give a plain listener.
    const bool cert = config.cert_path.has_value() && !config.cert_path->empty();
    const bool key = config.pkey_path.has_value() && !config.pkey_path->empty();
    return cert || key ? LdapTransport::starttls : LdapTransport::plain;
}

bool is_loopback(const boost::asio::ip::address& address) {
    if (address.is_loopback()) return true;
    return address.is_v6() && address.to_v6().is_v4_mapped() &&
           boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
}

}  // namespace

LDAPEntraService::LDAPEntraService(boost::asio::any_io_executor executor,
                                   std::shared_ptr<const LdapProxyServerConfig> server_config,
                                   std::shared_ptr<AbstractAuthHandler> auth_handler,
                                   std::vector<std::string> hosts_whitelist, LoggerPtr logger)
    : BaseLdapProxyService(std::move(executor), server_config, std::move(logger), transport_of(*server_config)) {
    // server_config was copied to the base, not moved, because these lines still read it.
    auto settings = std::make_shared<LdapProxyEntraServerSettings>();
    settings->auth_handler = std::move(auth_handler);
    settings->use_append_mode = server_config->use_append_mode;
    settings->append_mode_separator = server_config->append_mode_separator;
    settings->allow_anonymous_bind = server_config->allow_anonymous_bind;
    settings->hosts_whitelist = std::move(hosts_whitelist);
    settings->entra_source = entra_source_of(*server_config);
    settings->use_tls = start_tls_mode();
    settings_ = std::move(settings);
}

void LDAPEntraService::start() {
    BaseLdapProxyService::start();
    if (!start_tls_mode() && !is_loopback(local_endpoint().address())) {
        logger_->warning("The LDAP proxy server " + server_config_->name + " serves an Entra ID source on " +
                         server_config_->host + ":" + std::to_string(server_config_->port) +
                         " without TLS: users' Entra ID passwords cross the network in the clear. Set cert_path "
                         "and pkey_path to offer StartTLS, or listen on a loopback address.");
    }
}

LdapListener::Accepted LDAPEntraService::build_server_factory() {
    // Set before the lambda is made; the connections reach it through the shared settings.
    settings_->metrics = metrics_;
    return [executor = executor_, settings = settings_, logger = logger_](std::shared_ptr<LdapServerConnection> client) {
        // the cache is asked for when each connection is set up (and made by the first)
        auto cache = EntraLdifCacheManager::of(executor).get_cache(settings->entra_source, logger);
        // Nothing here keeps the new server: the callbacks that its start() registers on the
        // client hold it.
        std::make_shared<LdapProxyEntraServer>(settings, std::move(client), std::move(cache), logger)->start();
    };
}

}  // namespace korvel
