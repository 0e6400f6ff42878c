/*
 * Starts the second factor directly for a RADIUS login, without asking any source. The
 * KorvelAuthenticator gives the answer; the handler replies only when something throws.
 */
#include "auth/handlers/no_cred_auth_handler.hpp"

#include <utility>

#include "auth/handlers/radius_replier_cast.hpp"

namespace korvel {

NoCredAuthHandler::NoCredAuthHandler(LoggerPtr logger, std::shared_ptr<KorvelAuthenticator> korvel_authenticator)
    : AbstractAuthHandler(std::move(logger)), korvel_authenticator(std::move(korvel_authenticator)) {}

void NoCredAuthHandler::authenticate(const ReplierPtr& replier) {
    try {
        const auto radius = require_radius_replier(replier);
        // No first factor ran, so no email is known.
        korvel_authenticator->authenticate("", radius, AppendMode::from_method_str(radius->password()));
    } catch (...) {
        reject_unexpected(replier, std::current_exception());
    }
}

}  // namespace korvel
