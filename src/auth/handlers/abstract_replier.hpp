#pragma once

#include <memory>
#include <optional>
#include <string>

namespace korvel {

/// Answers one client request: made by the front end for every request that
/// reaches an authentication handler. An answer is sent at most once: every
/// send after the first is ignored. The network write always happens on the
/// event-loop thread, whichever thread asks.
class AbstractReplier {
public:
    virtual ~AbstractReplier() = default;

    /// Accepts the login; a non-empty message is shown where the protocol can.
    virtual void send_accept_response(const std::optional<std::string>& message = std::nullopt) = 0;
    /// Rejects the login; a non-empty message is shown where the protocol can.
    virtual void send_reject_response(const std::optional<std::string>& message = std::nullopt) = 0;

    /// The user name of the login: the key of the in-flight and blocker tables.
    virtual const std::string& username() const = 0;
    /// The client address reported to the MFA service.
    virtual const std::string& client_ip() const = 0;
};

using ReplierPtr = std::shared_ptr<AbstractReplier>;

}  // namespace korvel
