/*
 * Turns each configured proxy server into a listening service and puts it in the container. For
 * each server the control runs from the MFA client through the authentication handler to a
 * listener that passes its requests to that handler. The server's configuration type, and for LDAP
 * its first authentication source, decide which listener is built. One metrics object, when there
 * is an endpoint, is shared by the authenticator options, the handler and the listener. Nothing is
 * started here; an exception leaves the services added so far in the container.
 */
#include "app/server_wiring.hpp"

#include "auth/handlers/auth_handler_factory.hpp"
#include "config/model/ldap_proxy_server_config.hpp"
#include "environment.hpp"
#include "ldap_proxy/entra/ldap_entra_service.hpp"
#include "ldap_proxy/ldap_service.hpp"
#include "config/model/radius_proxy_server_config.hpp"
#include "exceptions/config_exception.hpp"
#include "logging/logging_setup.hpp"
#include "proto/radius/dictionary.hpp"
#include "proto/radius/radius_dict_path.hpp"
#include "radius_proxy/radius_proxy_server.hpp"
#include "radius_proxy/radius_service.hpp"
#include "version.hpp"

namespace korvel {
namespace {

// Builds the RADIUS listener in two layers: the proxy server, which gets the secret, the whitelist
// and the dictionary, and the service that ties it to the event loop. The dictionary is read from
// its file on each call, so every RADIUS server has its own copy.
std::shared_ptr<AbstractService> make_radius_service(const Config& config,
                                                     const std::shared_ptr<const RadiusProxyServerConfig>& server,
                                                     const std::shared_ptr<AbstractAuthHandler>& handler,
                                                     EventLoop& loop, const std::filesystem::path& data_dir,
                                                     const LoggerPtr& logger,
                                                     const std::shared_ptr<ServerMetrics>& metrics) {
    auto dictionary = std::make_shared<const radius::Dictionary>(
        radius::Dictionary::load_file(radius::get_radius_dict_path(data_dir)));
    // The callback holds the handler by shared pointer, which keeps it alive for as long as the
    // proxy server can still deliver a request to it.
    auto proxy_server = std::make_shared<RADIUSProxyServer>(
        server->radius_secret, config.hosts_whitelist, std::move(dictionary),
        [handler](const std::shared_ptr<RadiusReplier>& replier) { handler->authenticate(replier); },
        server->client_host_attr, server->radius_class_attr, logger, server->force_message_authenticator);
    proxy_server->set_metrics(metrics);
    return std::make_shared<RADIUSService>(loop, server, std::move(proxy_server), logger);
}

}  // namespace

void configure_servers_services(const Config& config, const KorvelClients& clients, EventLoop& loop,
                                const std::filesystem::path& data_dir, ServiceContainer& container,
                                MetricsEndpoint* metrics_endpoint) {
    for (const auto& server : config.proxy_servers) {
        const LoggerPtr logger = get_server_logger(server->name);
        auto client = clients.find(server->korvel_section_name);
        if (!client) throw ConfigException("Unable to find `" + server->korvel_section_name + "` in the configuration!");

        // Stays null without an endpoint, and this null is then passed on to the options, the
        // handler and the listener alike.
        const auto metrics = metrics_endpoint ? metrics_endpoint->add_server(server->name) : nullptr;
        KorvelAuthenticatorOptions options;
        options.metrics = metrics;
        // The factory has to outlive the handler's creation, because its authenticator is read
        // again below for the health report.
        AuthHandlerFactory factory(server, config.log, client, loop, logger, std::move(options));
        auto handler = factory.get_auth_handler();
        if (!handler) {
            throw UnexpectedStateException("Error occurred while creating server service. Please contact support at " +
                                           support_url());
        }
        handler->set_metrics(metrics);
        std::shared_ptr<AbstractService> service;
        // The order of the branches matters. `ldap` is declared in the second condition and stays
        // in scope for the third, so an LDAP server with no sources, or with a first source other
        // than Entra, falls through to the directory service.
        if (auto radius = std::dynamic_pointer_cast<const RadiusProxyServerConfig>(server)) {
            service = make_radius_service(config, radius, handler, loop, data_dir, logger, metrics);
        } else if (auto ldap = std::dynamic_pointer_cast<const LdapProxyServerConfig>(server);
                   ldap && !ldap->auth_sources.empty() && ldap->auth_sources.front()->type == AuthSourceType::ENTRA) {
            auto entra = std::make_shared<LDAPEntraService>(loop.context().get_executor(), ldap, handler,
                                                            config.hosts_whitelist, logger);
            entra->set_metrics(metrics);
            service = std::move(entra);
        } else if (ldap) {
            auto directory = std::make_shared<LDAPService>(loop.context().get_executor(), ldap, handler,
                                                           config.hosts_whitelist, logger,
                                                           environment_switches().dev_debug);
            directory->set_metrics(metrics);
            service = std::move(directory);
        } else {
            // Reached only when the configuration is neither of the two known server types.
            throw UnexpectedStateException("Configured server: " + server->name +
                                           " is in unexpected state! Cannot start Korvel Authentication Proxy. "
                                           "Please contact support at " + support_url());
        }
        // Has to come before the container takes the service, since the move below leaves
        // `service` empty.
        if (metrics_endpoint) metrics_endpoint->follow_server(metrics, service, factory.korvel_authenticator);
        container.add(std::move(service));
    }
}

}  // namespace korvel
