/*
 * Passes an LDAP login straight to the KorvelAuthenticator, which then gives the answer. The
 * handler itself replies only when the replier is not an LDAP one.
 */
#include "auth/handlers/ldap_proxy_auth_handler.hpp"

#include <utility>

#include "auth/handlers/abstract_ldap_replier.hpp"
#include "exceptions/korvel_exception.hpp"

namespace korvel {

LdapProxyAuthHandler::LdapProxyAuthHandler(LoggerPtr logger, std::shared_ptr<KorvelAuthenticator> korvel_authenticator)
    : AbstractAuthHandler(std::move(logger), {}), korvel_authenticator(std::move(korvel_authenticator)) {}

void LdapProxyAuthHandler::authenticate(const ReplierPtr& replier) {
    const auto ldap = std::dynamic_pointer_cast<AbstractLdapReplier>(replier);
    if (!ldap) {
        reject_unexpected(replier, std::make_exception_ptr(
                                       UnexpectedStateException("The LDAP handler was given a non-LDAP request.")));
        return;
    }
    // No source ran here, so there is no email to pass on; append_mode() supplies what the login
    // said about the second factor.
    korvel_authenticator->authenticate("", replier, ldap->append_mode());
}

}  // namespace korvel
