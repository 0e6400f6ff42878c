#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "auth/handlers/abstract_ldap_replier.hpp"
#include "auth/korvel_authenticator.hpp"

namespace korvel {

/// The handler of an LDAP server backed by Entra ID: no directory takes the
/// bind, so the password is checked here against the Entra source before the
/// second factor; the configured access user binds with its password alone.
class LdapProxyEntraAuthHandler : public AbstractAuthHandler {
public:
    LdapProxyEntraAuthHandler(LoggerPtr logger, PrimaryAuthenticators primary_authenticators,
                              std::shared_ptr<KorvelAuthenticator> korvel_authenticator,
                              std::optional<std::string> access_user);

    /// The replier must be an LDAP replier; it is answered once, or not at
    /// all while the same user's login is in flight.
    void authenticate(const ReplierPtr& replier) override;

    const std::shared_ptr<KorvelAuthenticator> korvel_authenticator;
    const std::optional<std::string> access_user;

private:
    void authenticate_in_gate_(const LdapReplierPtr& replier, UserGate::Pass pass);
    bool is_access_user_(const AbstractLdapReplier& replier) const;
    void first_factor_failed_(const LdapReplierPtr& replier, const std::exception_ptr& error) const;
};

}  // namespace korvel
