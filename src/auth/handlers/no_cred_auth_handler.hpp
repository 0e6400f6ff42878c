#pragma once

#include <memory>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "auth/korvel_authenticator.hpp"

namespace korvel {

/// The "nocred" RADIUS mode: no first factor. The password field chooses
/// the method ("push", a six-digit code, ...); anything else uses the
/// configured methods.
class NoCredAuthHandler : public AbstractAuthHandler {
public:
    NoCredAuthHandler(LoggerPtr logger, std::shared_ptr<KorvelAuthenticator> korvel_authenticator);

    /// The replier must be a RADIUS replier.
    void authenticate(const ReplierPtr& replier) override;

    const std::shared_ptr<KorvelAuthenticator> korvel_authenticator;
};

}  // namespace korvel
