/*
 * Turns the configuration of one proxy server into the objects that answer its logins. The
 * constructor makes a single KorvelAuthenticator, which every handler and first-factor source
 * built here then shares. The class of the server section, and for RADIUS its mode, decides which
 * handler is made; handlers that check passwords themselves also receive sources built from the
 * server's source list. Settings are converted and ports checked while the sources are built, so a
 * bad port stops the handler from being made instead of failing at the first login.
 */
#include "auth/handlers/auth_handler_factory.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "auth/authenticators/entra_authenticator.hpp"
#include "auth/authenticators/ldap_authenticator.hpp"
#include "auth/authenticators/radius_authenticator.hpp"
#include "auth/handlers/challenge_auth_handler.hpp"
#include "auth/handlers/ldap_proxy_auth_handler.hpp"
#include "auth/handlers/ldap_proxy_entra_auth_handler.hpp"
#include "auth/handlers/no_cred_auth_handler.hpp"
#include "auth/handlers/two_factor_auth_handler.hpp"
#include "config/model/entra_auth_source_config.hpp"
#include "config/model/ldap_auth_source_config.hpp"
#include "config/model/ldap_proxy_server_config.hpp"
#include "config/model/radius_auth_source_config.hpp"
#include "config/model/radius_proxy_server_config.hpp"
#include "constants/enums.hpp"
#include "exceptions/config_exception.hpp"
#include "exceptions/korvel_exception.hpp"

namespace korvel {
namespace {

// The range is tested on the 64-bit value, before the cast: 65537 cast first would wrap to 1 and
// pass as a valid port. Zero is refused as well, and callers rely on that by passing 0 for an
// absent port.
std::uint16_t checked_port(const BaseAuthSourceConfig& source, std::int64_t port) {
    if (port < 1 || port > 65535) {
        throw ConfigException("Invalid port: " + std::to_string(port) + " for the authentication source " +
                              source.name + ". The port must be between 1 and 65535.");
    }
    return static_cast<std::uint16_t>(port);
}

// PLAIN leaves the switch and shares the last return, which also catches a value that is none of
// the three enumerators. A new transport therefore needs its own case, or its connections would be
// set up as plain.
LdapTransport ldap_transport_of(TransportType type) {
    switch (type) {
        case TransportType::START_TLS: return LdapTransport::starttls;
        case TransportType::SSL: return LdapTransport::ssl;
        case TransportType::PLAIN: break;
    }
    return LdapTransport::plain;
}

// Throws ConfigException when the port is absent, because value_or(0) gives checked_port a number
// it refuses. The email rule is a parameter since it belongs to the proxy server and not to the
// LDAP section.
LdapSourceSettings ldap_settings_of(const LdapAuthSourceConfig& ldap, bool use_username_as_email) {
    LdapSourceSettings settings;
    settings.host = ldap.host.value_or("");
    settings.port = checked_port(ldap, ldap.port.value_or(0));
    settings.timeout = std::chrono::seconds(ldap.timeout);
    settings.search_dn = ldap.search_dn;
    settings.username_attribute = ldap.username_attribute;
    settings.email_attribute = ldap.email_attribute;
    settings.access_user_dn = ldap.access_user_dn;
    settings.access_user_pass = ldap.access_user_password;
    settings.security_group_dn = ldap.security_group_dn;
    // syntax-checked when the configuration was loaded
    if (ldap.custom_filter) settings.custom_filter = ldap::parse_filter(*ldap.custom_filter);
    settings.transport_type = ldap_transport_of(ldap.transport_type);
    settings.tls_verify_hostname = ldap.tls_verify_hostname;
    settings.client_cert_path = ldap.client_cert_path;
    settings.client_pkey_path = ldap.client_pkey_path;
    settings.client_pkey_password = ldap.client_pkey_password;
    settings.client_p12_path = ldap.client_p12_path;
    settings.client_p12_password = ldap.client_p12_password;
    settings.use_username_as_email = use_username_as_email;
    return settings;
}

// The client must not be null, since its API host is read here. The two durations are bare numbers
// in the configuration and get their unit, seconds, at this point.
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

// Members are initialised in the order the header declares them, so korvel_authenticator has to
// stay declared after the other three. Its initialiser reads them through this-> because the
// parameters of the same names have already been moved from and would be null.
AuthHandlerFactory::AuthHandlerFactory(std::shared_ptr<const BaseProxyServerConfig> server_config,
                                       const LogConfig& log_config, std::shared_ptr<const KorvelClient> korvel_client,
                                       EventLoop& loop, LoggerPtr logger, KorvelAuthenticatorOptions options)
    : server_config(std::move(server_config)),
      logger(std::move(logger)),
      korvel_client(std::move(korvel_client)),
      korvel_authenticator(make_korvel_authenticator(*this->server_config, log_config, this->korvel_client, loop,
                                                     this->logger, std::move(options))) {}

// Each call makes a new handler with new source objects; only the KorvelAuthenticator is common to
// them. A challenge handler keeps its issued states in itself, so both requests of a challenge
// login must reach the same handler: call this once per server and keep the result.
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
        // STANDARD arrives here by leaving the switch, as would a mode value that has no case
        // above.
        return std::make_shared<TwoFactorAuthHandler>(logger, _get_primary_authenticators(), korvel_authenticator,
                                                      radius->use_append_mode, radius->append_mode_separator);
    }
    if (const auto* ldap = dynamic_cast<const LdapProxyServerConfig*>(server_config.get())) {
        // Only the first source is looked at. An empty list or a null first entry counts as not
        // Entra, and so does a list where an Entra source follows a directory.
        const bool entra = !ldap->auth_sources.empty() && ldap->auth_sources.front() &&
                           ldap->auth_sources.front()->type == AuthSourceType::ENTRA;
        if (entra) {
            // The type tag and the class of the object are separate facts, so a matching tag does
            // not prove the cast will succeed. The null test has to come before access_user is
            // read.
            const auto* source = dynamic_cast<const EntraAuthSourceConfig*>(ldap->auth_sources.front().get());
            if (source == nullptr) {
                throw UnexpectedStateException("The LDAP proxy server " + ldap->name +
                                               " has an ENTRA source without its settings.");
            }
            // The access user comes from the first source alone, while the handler receives a
            // source object for each entry that is not null.
            return std::make_shared<LdapProxyEntraAuthHandler>(logger, _get_primary_authenticators(),
                                                               korvel_authenticator, source->access_user);
        }
        // No source objects are made for this kind, so the port check and the filter parsing above
        // do not run for its directories.
        return std::make_shared<LdapProxyAuthHandler>(logger, korvel_authenticator);
    }
    return nullptr;
}

// Null entries are skipped, so the result can be shorter than the configured list, or empty. If
// one source cannot be built, its exception leaves this method and no partial list is returned.
AbstractAuthHandler::PrimaryAuthenticators AuthHandlerFactory::_get_primary_authenticators() const {
    AbstractAuthHandler::PrimaryAuthenticators sources;
    for (const auto& source : server_config->auth_sources) {
        if (!source) continue;
        sources.emplace_back(source->name, make_primary_authenticator_(*source));
    }
    return sources;
}

// The class of the section picks the branch; the type tag is used only in the text of the final
// exception. A new kind of source needs a branch here, or building a handler that uses it throws.
std::shared_ptr<AbstractAuthenticator> AuthHandlerFactory::make_primary_authenticator_(
    const BaseAuthSourceConfig& source) const {
    // each kind of source is built here, with the server's values (use_username_as_email,
    // the server logger, the KorvelAuthenticator) beside the source's own
    if (const auto* radius = dynamic_cast<const RadiusAuthSourceConfig*>(&source)) {
        RadiusClientSettings settings;
        settings.host = radius->host.value_or("");
        // As with LDAP, an absent port turns into 0 and is reported as a ConfigException naming
        // the source.
        settings.port = checked_port(source, radius->port.value_or(0));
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
    if (const auto* ldap = dynamic_cast<const LdapAuthSourceConfig*>(&source)) {
        return std::make_shared<LdapAuthenticator>(ldap_settings_of(*ldap, server_config->use_username_as_email),
                                                   ldap->ca_certs_dir_path, korvel_authenticator, logger);
    }
    if (const auto* entra = dynamic_cast<const EntraAuthSourceConfig*>(&source)) {
        return std::make_shared<EntraAuthenticator>(*entra, korvel_authenticator, logger);
    }
    throw UnexpectedStateException("Authentication source type " + std::string(enum_value(source.type)) +
                                   " is not supported by this build.");
}

}  // namespace korvel
