#pragma once

#include <memory>
#include <string>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "auth/handlers/abstract_radius_replier.hpp"
#include "auth/korvel_authenticator.hpp"

namespace korvel {

/// The "standard" RADIUS mode: the password (with an optional appended
/// method or code) is checked by the sources in order, then the second
/// factor runs. A request of a user whose authentication is in flight gets
/// no answer and asks no source.
class TwoFactorAuthHandler : public AbstractAuthHandler {
public:
    TwoFactorAuthHandler(LoggerPtr logger, PrimaryAuthenticators primary_authenticators,
                         std::shared_ptr<KorvelAuthenticator> korvel_authenticator, bool use_append_mode,
                         std::string append_mode_separator);

    /// The replier must be a RADIUS replier.
    void authenticate(const ReplierPtr& replier) override;

    const std::shared_ptr<KorvelAuthenticator> korvel_authenticator;
    const bool use_append_mode;
    const std::string append_mode_separator;

private:
    void authenticate_in_gate_(const RadiusReplierPtr& replier, UserGate::Pass pass);
    void first_factor_failed_(const RadiusReplierPtr& replier, const std::exception_ptr& error) const;
};

}  // namespace korvel
