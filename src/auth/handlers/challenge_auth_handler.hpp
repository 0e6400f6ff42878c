#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "auth/handlers/abstract_radius_replier.hpp"
#include "auth/korvel_authenticator.hpp"

namespace korvel {

/// What a challenge state stands for: the transaction opened at the first
/// step of a challenge login, and the user it was issued to.
struct StateDetails {
    std::string email;
    std::string tid;
    /// Methods the service offered at init; absent when its answer had none.
    std::optional<std::vector<std::string>> init_methods;
    /// The user name the state was issued to; only that user may answer it.
    std::string username;
};

/// The "challenge" RADIUS mode. The first request of a login is checked by
/// the sources, the transaction is opened, and the client receives an
/// Access-Challenge with a fresh State. The answer to the challenge carries
/// that State and the user's method or code; it starts the second factor of
/// the transaction. A state is good for one answer, by the same user, within
/// STATE_LIFETIME.
class ChallengeAuthHandler : public AbstractAuthHandler {
public:
    /// How long an issued state may be answered.
    static constexpr std::chrono::seconds STATE_LIFETIME{300};

    ChallengeAuthHandler(LoggerPtr logger, PrimaryAuthenticators primary_authenticators,
                         std::shared_ptr<KorvelAuthenticator> korvel_authenticator,
                         std::optional<std::string> challenge_message,
                         std::chrono::milliseconds state_lifetime = STATE_LIFETIME);

    /// The replier must be a RADIUS replier.
    void authenticate(const ReplierPtr& replier) override;

    /// A new state id: 15 bytes from the operating system's cryptographic
    /// random source, Base64 with the standard alphabet (20 characters).
    static std::string make_state_id();

    const std::shared_ptr<KorvelAuthenticator> korvel_authenticator;
    /// Reply-Message of the challenge; absent: none.
    const std::optional<std::string> challenge_message;
    const std::chrono::milliseconds state_lifetime;

    /// Number of states that may still be answered.
    std::size_t state_count() const { return states.size(); }

private:
    /// An issued state with its removal timer.
    struct IssuedState {
        IssuedState(StateDetails details, const boost::asio::any_io_executor& executor)
            : details(std::move(details)), expiry(executor) {}
        StateDetails details;
        boost::asio::steady_timer expiry;
    };
    using IssuedStatePtr = std::shared_ptr<IssuedState>;

    void issue_challenge_(const RadiusReplierPtr& replier, UserGate::Pass pass);
    void challenge_after_init_(const RadiusReplierPtr& replier, const std::string& email,
                               const std::exception_ptr& error, TransactionInit init);
    void answer_challenge_(const RadiusReplierPtr& replier, const std::string& state);
    std::string store_state_(StateDetails details);

    /// Forgets an issued state (answered or expired).
    void remove_state_(std::unordered_map<std::string, IssuedStatePtr>::iterator it);

    /// The issued states by id.
    std::unordered_map<std::string, IssuedStatePtr> states;
};

}  // namespace korvel
