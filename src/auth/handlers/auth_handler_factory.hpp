#pragma once

#include <memory>

#include "auth/clients/korvel_client.hpp"
#include "auth/handlers/abstract_auth_handler.hpp"
#include "auth/handlers/abstract_authenticator.hpp"
#include "auth/korvel_authenticator.hpp"
#include "config/model/base_auth_source_config.hpp"
#include "config/model/log_config.hpp"
#include "config/model/proxy_server_config.hpp"
#include "logging/abstract_logger.hpp"
#include "net/event_loop.hpp"

namespace korvel {

/// Builds, for one proxy server, its KorvelAuthenticator, its first-factor
/// sources and its authentication handler.
class AuthHandlerFactory {
public:
    /// Creates the server's KorvelAuthenticator on `loop` (its channel closes
    /// before the loop shuts down). `logger` is the server logger.
    AuthHandlerFactory(std::shared_ptr<const BaseProxyServerConfig> server_config, const LogConfig& log_config,
                       std::shared_ptr<const KorvelClient> korvel_client, EventLoop& loop, LoggerPtr logger,
                       KorvelAuthenticatorOptions options = {});

    /// The handler of the server's kind and mode, or null when the section is
    /// of neither proxy kind. A handler or source that this build lacks
    /// throws UnexpectedStateException naming it.
    std::shared_ptr<AbstractAuthHandler> get_auth_handler() const;

    const std::shared_ptr<const BaseProxyServerConfig> server_config;
    const LoggerPtr logger;
    const std::shared_ptr<const KorvelClient> korvel_client;
    const std::shared_ptr<KorvelAuthenticator> korvel_authenticator;

private:
    /// One new source object per configured source, in the server's order.
    AbstractAuthHandler::PrimaryAuthenticators _get_primary_authenticators() const;
    /// The source object of one source section.
    std::shared_ptr<AbstractAuthenticator> make_primary_authenticator_(const BaseAuthSourceConfig& source) const;
};

}  // namespace korvel
