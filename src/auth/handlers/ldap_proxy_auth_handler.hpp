#pragma once

#include <memory>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "auth/korvel_authenticator.hpp"

namespace korvel {

/// The handler of an LDAP proxy server whose sources are directories: the
/// directory has already accepted the forwarded bind, so only the second
/// factor runs here.
class LdapProxyAuthHandler : public AbstractAuthHandler {
public:
    LdapProxyAuthHandler(LoggerPtr logger, std::shared_ptr<KorvelAuthenticator> korvel_authenticator);

    /// The replier must be an LDAP replier; the second factor answers it.
    void authenticate(const ReplierPtr& replier) override;

    const std::shared_ptr<KorvelAuthenticator> korvel_authenticator;
};

}  // namespace korvel
