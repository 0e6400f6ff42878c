#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/handlers/abstract_replier.hpp"

namespace korvel {

/// The replier of a RADIUS request: the request's view for the handlers, and
/// the challenge answer.
class AbstractRadiusReplier : public AbstractReplier {
public:
    /// The first User-Password, decoded; empty text when there is none.
    virtual const std::string& password() const = 0;
    /// The first State value, byte for byte; absent when there is none.
    virtual const std::optional<std::string>& state() const = 0;
    /// Sends an Access-Challenge carrying Reply-Message (when given and not
    /// empty) and State.
    virtual void send_challenge_response(const std::optional<std::string>& message, const std::string& state) = 0;
};

using RadiusReplierPtr = std::shared_ptr<AbstractRadiusReplier>;

}  // namespace korvel
