#include "auth/handlers/auth_handler_factory.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "auth/authenticators/radius_authenticator.hpp"
#include "auth/handlers/challenge_auth_handler.hpp"
#include "auth/handlers/no_cred_auth_handler.hpp"
#include "auth/handlers/two_factor_auth_handler.hpp"
#include "config/model/ldap_proxy_server_config.hpp"
#include "config/model/radius_auth_source_config.hpp"
#include "config/model/radius_proxy_server_config.hpp"
#include "constants/enums.hpp"
#include "exceptions/config_exception.hpp"
#include "exceptions/korvel_exception.hpp"

namespace korvel {
namespace {

std::shared_ptr<KorvelAuthenticator> make_korvel_authenticator(const BaseProxyServerConfig& server,
                                                               const LogConfig& log_config,
                                                               const std::shared_ptr<const KorvelClient>& client,
                                                               EventLoop& loop, const LoggerPtr& logger,
                                                               KorvelAuthenticatorOptions options) {
    return KorvelAuthenticator::create(loop, client->api_host(), client, std::chrono::seconds(server.auth_interval),
                                       std::chrono::seconds(server.socket_lifetime), server.fail_mode,
                                       server.auth_methods, logger, log_config.debug, std::move(options));
}

}  // namespace

AuthHandlerFactory::AuthHandlerFactory(std::shared_ptr<const BaseProxyServerConfig> server_config,
                                       const LogConfig& log_config, std::shared_ptr<const KorvelClient> korvel_client,
                                       EventLoop& loop, LoggerPtr logger, KorvelAuthenticatorOptions options)
    : server_config(std::move(server_config)),
      logger(std::move(logger)),
      korvel_client(std::move(korvel_client)),
      korvel_authenticator(make_korvel_authenticator(*this->server_config, log_config, this->korvel_client, loop,
                                                     this->logger, std::move(options))) {}

std::shared_ptr<AbstractAuthHandler> AuthHandlerFactory::get_auth_handler() const {
    if (const auto* radius = dynamic_cast<const RadiusProxyServerConfig*>(server_config.get())) {
        switch (radius->mode) {
            case RadiusServerMode::NO_CRED:
                return std::make_shared<NoCredAuthHandler>(logger, korvel_authenticator);
            case RadiusServerMode::CHALLENGE:
                return std::make_shared<ChallengeAuthHandler>(logger, _get_primary_authenticators(),
                                                              korvel_authenticator, radius->challenge_message);
            case RadiusServerMode::STANDARD:
                break;
        }
        return std::make_shared<TwoFactorAuthHandler>(logger, _get_primary_authenticators(), korvel_authenticator,
                                                      radius->use_append_mode, radius->append_mode_separator);
    }
    if (const auto* ldap = dynamic_cast<const LdapProxyServerConfig*>(server_config.get())) {
        const bool entra = !ldap->auth_sources.empty() && ldap->auth_sources.front() &&
                           ldap->auth_sources.front()->type == AuthSourceType::ENTRA;
        throw UnexpectedStateException(entra ? "Proxy server type LDAP with an ENTRA authentication source is not "
                                               "supported by this build."
                                             : "Proxy server type LDAP is not supported by this build.");
    }
    return nullptr;
}

AbstractAuthHandler::PrimaryAuthenticators AuthHandlerFactory::_get_primary_authenticators() const {
    AbstractAuthHandler::PrimaryAuthenticators sources;
    for (const auto& source : server_config->auth_sources) {
        if (!source) continue;
        sources.emplace_back(source->name, make_primary_authenticator_(*source));
    }
    return sources;
}

std::shared_ptr<AbstractAuthenticator> AuthHandlerFactory::make_primary_authenticator_(
    const BaseAuthSourceConfig& source) const {
    // each kind of source is built here, with the server's values (use_username_as_email,
    // the server logger, the KorvelAuthenticator) beside the source's own
    if (const auto* radius = dynamic_cast<const RadiusAuthSourceConfig*>(&source)) {
        const std::int64_t port = radius->port.value_or(0);
        if (port < 1 || port > 65535) {
            throw ConfigException("Invalid port: " + std::to_string(port) + " for the authentication source " +
                                  source.name + ". The port must be between 1 and 65535.");
        }
        RadiusClientSettings settings;
        settings.host = radius->host.value_or("");
        settings.port = static_cast<std::uint16_t>(port);
        settings.secret = radius->secret;
        settings.timeout = std::chrono::seconds(radius->timeout);
        settings.retries = static_cast<int>(radius->retries);
        settings.nas_ip = radius->nas_host;
        settings.email_attr_name = radius->email_attr_name;
        settings.use_username_as_email = server_config->use_username_as_email;
        settings.force_message_authenticator = radius->force_message_authenticator;
        return std::make_shared<RadiusAuthenticator>(radius->dictionary, std::move(settings), radius->proxy_requests,
                                                     korvel_authenticator, logger);
    }
    throw UnexpectedStateException("Authentication source type " + std::string(enum_value(source.type)) +
                                   " is not supported by this build.");
}

}  // namespace korvel
