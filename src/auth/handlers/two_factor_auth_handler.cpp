/*
 * Takes a RADIUS login through the per-user gate and on to the first factor, with the second
 * factor behind it. The gate belongs to the shared authenticator, so a request waits there for an
 * earlier one of the same user name and then asks the in-flight table before any password source
 * is tried. Errors end in a reject, while a user who is already in flight gets no answer.
 */
#include "auth/handlers/two_factor_auth_handler.hpp"

#include <utility>

#include "auth/handlers/radius_replier_cast.hpp"

namespace korvel {

TwoFactorAuthHandler::TwoFactorAuthHandler(LoggerPtr logger, PrimaryAuthenticators primary_authenticators,
                                           std::shared_ptr<KorvelAuthenticator> korvel_authenticator,
                                           bool use_append_mode, std::string append_mode_separator)
    : AbstractAuthHandler(std::move(logger), std::move(primary_authenticators)),
      korvel_authenticator(std::move(korvel_authenticator)),
      use_append_mode(use_append_mode),
      append_mode_separator(std::move(append_mode_separator)) {}

void TwoFactorAuthHandler::authenticate(const ReplierPtr& replier) {
    try {
        // Throws for a replier of another kind. The cast therefore sits inside the try, and the
        // catch answers through the plain replier, the one pointer it can still use.
        auto radius = require_radius_replier(replier);
        // the in-flight check must come after a first factor of the same user that is still running
        korvel_authenticator->gate().enter(
            radius->username(), [self = shared_as<TwoFactorAuthHandler>(), radius](UserGate::Pass pass) {
                self->authenticate_in_gate_(radius, std::move(pass));
            });
    } catch (...) {
        log_unexpected_first_factor(std::current_exception(), ":");
        if (replier) replier->send_reject_response();
    }
}

void TwoFactorAuthHandler::authenticate_in_gate_(const RadiusReplierPtr& replier, UserGate::Pass pass) {
    try {
        AppendMode append_mode(replier->password(), append_mode_separator, use_append_mode);
        // Zero or less covers both no login in flight and one past its time, which the
        // authenticator replaces when it starts the new one.
        const int time_to_wait = korvel_authenticator->can_start_2fa_in(replier->username());
        if (time_to_wait > 0) {
            logger->info("User " + replier->username() + " is currently undergoing authentication. They need to wait " +
                         std::to_string(time_to_wait) +
                         " seconds for their initial login to be rejected so that they can re-authenticate.");
            return;
        }
        primary_auth_with_2fa(replier, append_mode, pass,
                              [self = shared_as<TwoFactorAuthHandler>(), replier, pass](std::exception_ptr error) {
                                  // On success the pass is not released here: the authenticator
                                  // gives back a pass it was handed once the method has started or
                                  // the login has ended.
                                  if (!error) return;
                                  self->first_factor_failed_(replier, error);
                                  pass->release();
                              });
    } catch (...) {
        first_factor_failed_(replier, std::current_exception());
    }
}

void TwoFactorAuthHandler::first_factor_failed_(const RadiusReplierPtr& replier,
                                                const std::exception_ptr& error) const {
    // a refused password and an unreachable last source were logged by the source and the fallback
    if (!is_primary_auth_error(error) && !is_connection_failure(error)) log_unexpected_first_factor(error, ":");
    replier->send_reject_response();
}

}  // namespace korvel
