/*
 * Checks the password of an LDAP bind against the Entra source and then starts the second factor,
 * all inside the user's gate. A login that arrives while another of the same user is in flight
 * gets no reply. The access user skips the second factor and is answered on its password alone.
 * Failures before the second factor meet in first_factor_failed_, which decides whether to log and
 * then rejects.
 */
#include "auth/handlers/ldap_proxy_entra_auth_handler.hpp"

#include <utility>

#include "exceptions/korvel_exception.hpp"
#include "utils/bind_identity.hpp"

namespace korvel {

LdapProxyEntraAuthHandler::LdapProxyEntraAuthHandler(LoggerPtr logger, PrimaryAuthenticators primary_authenticators,
                                                     std::shared_ptr<KorvelAuthenticator> korvel_authenticator,
                                                     std::optional<std::string> access_user)
    : AbstractAuthHandler(std::move(logger), std::move(primary_authenticators)),
      korvel_authenticator(std::move(korvel_authenticator)),
      access_user(std::move(access_user)) {}

void LdapProxyEntraAuthHandler::authenticate(const ReplierPtr& replier) {
    const auto ldap = std::dynamic_pointer_cast<AbstractLdapReplier>(replier);
    if (!ldap) {
        reject_unexpected(replier, std::make_exception_ptr(
                                       UnexpectedStateException("The LDAP handler was given a non-LDAP request.")));
        return;
    }
    try {
        // the in-flight check must come after a first factor of the same user that is still running
        korvel_authenticator->gate().enter(
            ldap->username(), [self = shared_as<LdapProxyEntraAuthHandler>(), ldap](UserGate::Pass pass) {
                self->authenticate_in_gate_(ldap, std::move(pass));
            });
    } catch (...) {
        first_factor_failed_(ldap, std::current_exception());
    }
}

bool LdapProxyEntraAuthHandler::is_access_user_(const AbstractLdapReplier& replier) const {
    if (!access_user) return false;
    // The comparison uses the Entra name of the bind, the same name that is later given to the
    // password check, and not username(), which keys the gate and the in-flight check.
    return is_entra_access_user(EntraBindIdentity::from_upn(replier.entra_username()), access_user);
}

void LdapProxyEntraAuthHandler::authenticate_in_gate_(const LdapReplierPtr& replier, UserGate::Pass pass) {
    try {
        // The result is a number of seconds, and only a positive one stops the login: 12 logs a
        // wait of 12 seconds, while 0 lets it go on. The test comes before the access user is
        // recognised, so it applies to that user too.
        const int time_to_wait = korvel_authenticator->can_start_2fa_in(replier->username());
        if (time_to_wait > 0) {
            logger->info("User " + replier->username() + " is currently undergoing authentication. They need to wait " +
                         std::to_string(time_to_wait) +
                         " seconds for their initial login to be rejected so that they can re-authenticate.");
            // Leaves without calling the replier: this request is dropped, not rejected.
            return;
        }
        if (is_access_user_(*replier)) {
            // no second factor and no table of the MFA authenticator is touched
            pass->release();
            // Only the password part of the append mode is checked, since this login has no second
            // factor to choose.
            primary_auth(replier->entra_username(), replier->append_mode().password,
                         [self = shared_as<LdapProxyEntraAuthHandler>(), replier](std::exception_ptr error,
                                                                                 std::string) {
                             if (error) return self->first_factor_failed_(replier, error);
                             self->logger->debug("Binding the access user, skipping the MFA process...");
                             replier->send_accept_response();
                         });
            return;
        }
        primary_auth_with_2fa(replier, replier->append_mode(), pass,
                              [self = shared_as<LdapProxyEntraAuthHandler>(), replier, pass](std::exception_ptr error) {
                                  // No error means there is nothing left to do here: the replier
                                  // and the pass were both given to primary_auth_with_2fa, and
                                  // answering or releasing at this point would come too early.
                                  if (!error) return;
                                  self->first_factor_failed_(replier, error);
                                  pass->release();
                              });
    } catch (...) {
        // The access user's branch may have released the pass already before primary_auth threw,
        // so this relies on a second release being harmless.
        pass->release();
        first_factor_failed_(replier, std::current_exception());
    }
}

void LdapProxyEntraAuthHandler::first_factor_failed_(const LdapReplierPtr& replier,
                                                     const std::exception_ptr& error) const {
    // a refused password and an unreachable source were logged by the source
    if (!is_primary_auth_error(error) && !is_connection_failure(error)) log_unexpected_first_factor(error, ":");
    // Sent for every kind of error, so the client cannot tell a wrong password from a failure of
    // the source.
    replier->send_reject_response();
}

}  // namespace korvel
