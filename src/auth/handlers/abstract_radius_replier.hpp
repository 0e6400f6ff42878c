#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/handlers/abstract_replier.hpp"
#include "exceptions/korvel_exception.hpp"
#include "proto/radius/attribute_value.hpp"
#include "proto/radius/packet.hpp"

namespace korvel {

/// The replier of a RADIUS request: the request's view for the handlers, the
/// challenge answer, and what a source that forwards the client's request
/// needs (the packet, its secret, the accept attributes and the relay).
///
/// The forwarding operations are used on the event-loop thread only, before
/// any answer; a replier that cannot forward (one without a packet) throws
/// UnexpectedStateException from them.
class AbstractRadiusReplier : public AbstractReplier {
public:
    /// The first User-Password, decoded; empty text when there is none.
    virtual const std::string& password() const = 0;
    /// The first State value, byte for byte; absent when there is none.
    virtual const std::optional<std::string>& state() const = 0;
    /// Sends an Access-Challenge carrying Reply-Message (when given and not
    /// empty) and State.
    virtual void send_challenge_response(const std::optional<std::string>& message, const std::string& state) = 0;

    /// The client's request as the front end decoded it.
    virtual const radius::Packet& request_packet() const { cannot_forward_(); }
    /// The front end's shared secret, with which the request was decoded.
    virtual const std::string& request_secret() const { cannot_forward_(); }
    /// Puts `password`, hidden with the front end's secret and the request's
    /// own authenticator, in place of the request's User-Password.
    virtual void replace_password(const std::string& /*password*/) { cannot_forward_(); }
    /// Sets an attribute of the final Access-Accept, replacing the values of
    /// the same name (the configured Class among them).
    virtual void set_accept_attribute(std::string /*name*/, std::vector<radius::AttributeValue> /*values*/) {
        cannot_forward_();
    }
    /// Sends `reply` to the client as it is, apart from its authenticators:
    /// for relaying an upstream server's answer.
    virtual void send_response(radius::Packet /*reply*/) { cannot_forward_(); }

private:
    [[noreturn]] static void cannot_forward_() {
        throw UnexpectedStateException("This RADIUS replier cannot forward the client's request.");
    }
};

using RadiusReplierPtr = std::shared_ptr<AbstractRadiusReplier>;

}  // namespace korvel
