/*
 * Prepares what the client connections of one LDAP proxy listener share and wires up a server for
 * each accepted client. The constructor validates the sources and fills the settings;
 * build_server_factory then adds the metrics and returns the callable that runs per connection.
 * Settings and sources are shared between connections, while each client gets its own upstream
 * factory.
 */
#include "ldap_proxy/ldap_service.hpp"

#include <utility>

#include "exceptions/korvel_exception.hpp"
#include "ldap_proxy/ldap_proxy_ldap_client_factory.hpp"

namespace korvel {
namespace {

// Keeps the configured order and throws on a source of another kind or an empty list, so a caller
// may use front() on the result unchecked.
std::vector<std::shared_ptr<const LdapAuthSourceConfig>> ldap_sources_of(const LdapProxyServerConfig& config) {
    std::vector<std::shared_ptr<const LdapAuthSourceConfig>> sources;
    for (const auto& source : config.auth_sources) {
        auto ldap = std::dynamic_pointer_cast<const LdapAuthSourceConfig>(source);
        if (!ldap) {
            throw UnexpectedStateException("The LDAP proxy server " + config.name +
                                           " has a source that is not an LDAP directory.");
        }
        sources.push_back(std::move(ldap));
    }
    if (sources.empty()) throw UnexpectedStateException("The LDAP proxy server " + config.name + " has no source.");
    return sources;
}

// PLAIN, like a value outside the enumerators, ends at the plain transport.
LdapTransport transport_of(TransportType type) {
    switch (type) {
        case TransportType::START_TLS: return LdapTransport::starttls;
        case TransportType::SSL: return LdapTransport::ssl;
        case TransportType::PLAIN: break;
    }
    return LdapTransport::plain;
}

}  // namespace

// The first source's transport is used for the whole service, also when later sources are
// configured differently. server_config is copied to the base, not moved, because the later
// initializers and the body still read it.
LDAPService::LDAPService(boost::asio::any_io_executor executor,
                         std::shared_ptr<const LdapProxyServerConfig> server_config,
                         std::shared_ptr<AbstractAuthHandler> auth_handler, std::vector<std::string> hosts_whitelist,
                         LoggerPtr logger, bool dev_debug)
    : BaseLdapProxyService(std::move(executor), server_config, std::move(logger),
                           transport_of(ldap_sources_of(*server_config).front()->transport_type)),
      auth_sources_configs_(ldap_sources_of(*server_config)),
      dev_debug_(dev_debug) {
    auto settings = std::make_shared<LdapProxyServerSettings>();
    settings->auth_handler = std::move(auth_handler);
    settings->use_append_mode = server_config->use_append_mode;
    settings->append_mode_separator = server_config->append_mode_separator;
    settings->allow_anonymous_bind = server_config->allow_anonymous_bind;
    settings->hosts_whitelist = std::move(hosts_whitelist);
    settings->use_tls = start_tls_mode();
    settings->dev_debug = dev_debug;
    settings_ = std::move(settings);
}

LdapListener::Accepted LDAPService::build_server_factory() {
    // The metrics are read here and not in the constructor, so they must be set before this call
    // to reach the connections.
    settings_->metrics = metrics_;
    return [executor = executor_, settings = settings_, sources = auth_sources_configs_, logger = logger_,
            transport = transport_type(), dev_debug = dev_debug_](std::shared_ptr<LdapServerConnection> client) {
        // the factory names the source it reached to the server it serves
        auto server_ref = std::make_shared<std::weak_ptr<LdapProxyServer>>();
        // The server's connector owns this factory, and the factory's callback owns the slot; a
        // strong pointer in the slot would close a cycle and the server would never be freed.
        auto factory = std::make_shared<LdapProxyLdapClientFactory>(
            executor, sources, transport, logger, dev_debug,
            [server_ref](std::shared_ptr<const LdapAuthSourceConfig> source) {
                // Once the server is gone, lock() gives null and the reported source is dropped.
                if (const auto target = server_ref->lock()) target->set_active_auth_source_config(std::move(source));
            });
        auto server = std::make_shared<LdapProxyServer>(
            settings, std::move(client), logger,
            [factory](LdapProxyServer::ClientReady ready) { factory->client_connector(std::move(ready)); });
        *server_ref = server;
        // Starting opens the upstream connection, so the slot is filled first; otherwise a source
        // reported early would find no server.
        server->start();
    };
}

}  // namespace korvel
