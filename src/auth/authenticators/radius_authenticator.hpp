#pragma once

#include <memory>
#include <string>

#include "auth/clients/radius_client.hpp"
#include "auth/handlers/abstract_authenticator.hpp"
#include "auth/handlers/abstract_radius_replier.hpp"
#include "auth/korvel_authenticator.hpp"
#include "logging/abstract_logger.hpp"
#include "proto/radius/dictionary.hpp"

namespace korvel {

/// A first-factor source backed by an upstream RADIUS server.
///
/// With `proxy_requests` off it checks the password by a plain exchange of
/// its own; with it on, the client's Access-Request is forwarded (sharing
/// the front end's secret with the upstream): an Access-Accept leads to the
/// second factor with the reply's attributes kept for the final accept, and
/// any other answer is relayed to the client.
///
/// The upstream exchange runs on the event loop without holding it; the
/// user's gate is held until the exchange has ended, so a retransmission of
/// the same login does not start a second exchange.
class RadiusAuthenticator : public AbstractAuthenticator, public std::enable_shared_from_this<RadiusAuthenticator> {
public:
    RadiusAuthenticator(std::shared_ptr<const radius::Dictionary> dictionary, RadiusClientSettings settings,
                        bool proxy_requests, std::shared_ptr<KorvelAuthenticator> korvel_authenticator,
                        LoggerPtr logger);

    /// Writes "User {username} started authentication." and checks the
    /// password by the plain exchange, whatever `proxy_requests` says.
    void authenticate(const std::string& username, const std::string& password, EmailDone done) override;

    void authenticate_with_2fa(const ReplierPtr& replier, const AppendMode& append_mode, UserGate::Pass pass,
                               Done done) override;

    const std::shared_ptr<RadiusClient> radius_client;
    const bool proxy_requests;
    const std::shared_ptr<KorvelAuthenticator> korvel_authenticator;
    const LoggerPtr logger;
    const bool force_message_authenticator;

private:
    void proxy_with_2fa_(const RadiusReplierPtr& replier, const AppendMode& append_mode, UserGate::Pass pass,
                         Done done);
    /// What becomes of the upstream's answer to a forwarded request.
    void relay_or_continue_(const RadiusReplierPtr& replier, const AppendMode& append_mode, UserGate::Pass pass,
                            radius::Packet reply) const;
};

}  // namespace korvel
