#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/clients/entra_ropc_auth_source.hpp"
#include "auth/handlers/abstract_authenticator.hpp"
#include "auth/korvel_authenticator.hpp"
#include "logging/abstract_logger.hpp"

namespace korvel {

/// A first-factor source backed by Microsoft Entra ID: the password is
/// checked with the resource-owner password grant, and the user principal
/// name stands for the e-mail address of the second factor.
class EntraAuthenticator : public AbstractAuthenticator {
public:
    EntraAuthenticator(const EntraAuthSourceConfig& source, std::shared_ptr<KorvelAuthenticator> korvel_authenticator,
                       LoggerPtr logger);
    /// With the TLS options of the token requests given (tests).
    EntraAuthenticator(const EntraAuthSourceConfig& source, std::shared_ptr<KorvelAuthenticator> korvel_authenticator,
                       LoggerPtr logger, HttpTlsOptions tls);

    /// Completes with the user principal name (the name with the domain
    /// appended when it had none and one is configured).
    void authenticate(const std::string& username, const std::string& password, EmailDone done) override;

    /// The user is the replier's Entra user name when it has one (LDAP), else
    /// its user name (RADIUS); the password the append mode's.
    void authenticate_with_2fa(const ReplierPtr& replier, const AppendMode& append_mode, UserGate::Pass pass,
                               Done done) override;

    const std::shared_ptr<KorvelAuthenticator> korvel_authenticator;
    const std::optional<std::string> append_domain;
    const std::shared_ptr<const EntraROPCAuthSource> entra_auth_source;
    const LoggerPtr logger;
};

}  // namespace korvel
