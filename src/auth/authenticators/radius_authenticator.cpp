/*
 * Checks the first factor of a RADIUS login against an upstream RADIUS server and, when it passes,
 * hands the user to the Korvel second factor. authenticate_with_2fa takes one of two routes: a
 * password exchange of the source's own, or forwarding of the client's packet, whose answer
 * relay_or_continue_ judges. On either route the e-mail address, the replier and the user's pass
 * go on to korvel_authenticator. The exchanges are asynchronous, so their callbacks own copies of
 * what they need, and exceptions are turned into calls of done.
 */
#include "auth/authenticators/radius_authenticator.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/handlers/radius_replier_cast.hpp"
#include "logging/packet_log_view.hpp"
#include "logging/radius_packet_log.hpp"
#include "proto/radius/packet_codes.hpp"

namespace korvel {
namespace {


// A vendor's own attribute can carry the same type number as a standard one, so the number counts
// only when vendor_id is 0.
bool is_standard(const radius::AttributeView& view, std::uint8_t type) {
    return view.vendor_id == 0 && view.type == type;
}

/// The reply's attributes by dictionary name with all their values, for the
/// final Access-Accept. Proxy-State is left out: the front end adds the
/// client's own, once; Message-Authenticator is computed afresh there.
std::vector<std::pair<std::string, std::vector<radius::AttributeValue>>> accept_attributes_of(
    const radius::Packet& reply) {
    // A vector with a linear search keeps the names in the order of their first appearance: Class,
    // Reply-Message, Class gives Class with two values, then Reply-Message with one.
    std::vector<std::pair<std::string, std::vector<radius::AttributeValue>>> attributes;
    for (std::size_t i = 0; i < reply.attribute_count(); ++i) {
        const radius::AttributeView view = reply.attribute(i);
        if (is_standard(view, radius::PROXY_STATE) || is_standard(view, radius::MESSAGE_AUTHENTICATOR)) continue;
        // a Vendor-Specific left whole is of a vendor the dictionary does not know
        const radius::AttributeDef* definition =
            is_standard(view, radius::VENDOR_SPECIFIC) ? nullptr : reply.definition(i);
        // an attribute the dictionary does not name goes under its number, and the
        // front end leaves it out of the accept with a line
        std::string name = definition != nullptr ? definition->name
                           : view.vendor_id != 0
                               ? "26." + std::to_string(view.vendor_id) + "." + std::to_string(view.vendor_type)
                               : std::to_string(view.type);
        // The name is final by now: an undefined attribute 3 of vendor 9999 is "26.9999.3" and a
        // Vendor-Specific left whole is "26", so the two do not share an entry.
        auto it = std::find_if(attributes.begin(), attributes.end(),
                               [&name](const auto& entry) { return entry.first == name; });
        if (it == attributes.end()) it = attributes.insert(attributes.end(), {std::move(name), {}});
        it->second.push_back(reply.value(i));
    }
    return attributes;
}

/// `reply` with a Message-Authenticator (computed when it is encoded) before
/// its attributes, which keep their order.
radius::Packet with_message_authenticator_first(const radius::Packet& reply) {
    // Meant for a reply that has no Message-Authenticator yet: the loop copies each attribute, so
    // one already present would appear twice.
    radius::Packet signed_reply(reply.code(), reply.identifier(), reply.authenticator(), reply.dictionary_ptr());
    // The Message-Authenticator of a reply is an HMAC over the request's authenticator, not the
    // reply's own, so the new packet needs it before it is encoded.
    if (reply.request_authenticator()) signed_reply.set_request_authenticator(*reply.request_authenticator());
    signed_reply.add_message_authenticator();
    for (std::size_t i = 0; i < reply.attribute_count(); ++i) {
        const radius::AttributeView view = reply.attribute(i);
        // Values are copied raw, so attributes the dictionary cannot describe pass too; a
        // Vendor-Specific left whole has vendor_id 0 and goes by its plain type.
        if (view.vendor_id != 0) {
            signed_reply.add_vendor_raw(view.vendor_id, view.vendor_type, view.value);
        } else {
            signed_reply.add_raw(view.type, view.value);
        }
    }
    return signed_reply;
}

}  // namespace

// radius_client is the first member, so it is built while the korvel_authenticator parameter still
// holds its pointer, which a later initialiser moves away. Declaring it after korvel_authenticator
// would dereference an empty pointer.
RadiusAuthenticator::RadiusAuthenticator(std::shared_ptr<const radius::Dictionary> dictionary,
                                         RadiusClientSettings settings, bool proxy_requests,
                                         std::shared_ptr<KorvelAuthenticator> korvel_authenticator, LoggerPtr logger)
    : radius_client(std::make_shared<RadiusClient>(korvel_authenticator->executor(), std::move(dictionary),
                                                   settings, logger)),
      proxy_requests(proxy_requests),
      korvel_authenticator(std::move(korvel_authenticator)),
      logger(std::move(logger)),
      force_message_authenticator(settings.force_message_authenticator) {}

void RadiusAuthenticator::authenticate(const std::string& username, const std::string& password, EmailDone done) {
    logger->info("User " + username + " started authentication.");
    try {
        // done is not moved here, so the catch block still has it when the exchange cannot be
        // started.
        radius_client->authenticate(username, password, done);
    } catch (...) {
        done(std::current_exception(), {});
    }
}

void RadiusAuthenticator::authenticate_with_2fa(const ReplierPtr& replier, const AppendMode& append_mode,
                                                UserGate::Pass pass, Done done) {
    RadiusReplierPtr radius;
    try {
        radius = require_radius_replier(replier);
    } catch (...) {
        done(std::current_exception());
        return;
    }
    if (proxy_requests) {
        proxy_with_2fa_(radius, append_mode, std::move(pass), std::move(done));
        return;
    }
    // the pass travels with the exchange: the user's gate stays shut until the
    // second factor has taken over or the login has failed
    authenticate(radius->username(), append_mode.password,
                 [korvel = korvel_authenticator, radius, append_mode, pass, done](std::exception_ptr error,
                                                                                  std::string email) {
                     // The callback holds korvel, the replier and the pass itself and not this
                     // object, so it can go on to the second factor without the source.
                     if (error) {
                         done(std::move(error));
                         return;
                     }
                     korvel->authenticate(std::move(email), radius, append_mode, std::nullopt, std::nullopt, pass);
                     done(nullptr);
                 });
}

void RadiusAuthenticator::proxy_with_2fa_(const RadiusReplierPtr& replier, const AppendMode& append_mode,
                                          UserGate::Pass pass, Done done) {
    try {
        const std::string& username = replier->username();
        logger->info("User " + username + " started authentication.");
        // Append mode swaps the password inside the replier's own request packet, so it has to
        // come before the log line and proxy_request, which both read that packet. A request
        // without User-Password, such as CHAP, goes upstream unchanged.
        if (append_mode.mode_on) {
            if (replier->request_packet().has("User-Password")) {
                replier->replace_password(append_mode.password);
            } else {
                logger->debug("Korvel Authentication Proxy received non-PAP request. Unable to use AppendMode.");
            }
        }
        if (logger->is_enabled_for(LogLevel::DEBUG)) {
            logger->debug(build_radius_packet_log_msg("PROXY_REQUESTS set to true. Proxying the request from user: " +
                                                          username,
                                                      PacketLogView(replier->request_packet())));
        }
        // weak: the exchange lives in this source's client
        radius_client->proxy_request(
            replier->request_packet(), replier->request_secret(),
            [weak = weak_from_this(), replier, append_mode, pass, done](std::exception_ptr error,
                                                                        std::optional<radius::Packet> reply) {
                const auto self = weak.lock();
                if (!self) return;
                if (error) {
                    done(std::move(error));
                    return;
                }
                // This relies on reply being set whenever error is null. done(nullptr) stays
                // outside the try, so an exception thrown by done does not make this callback run
                // it a second time.
                try {
                    self->relay_or_continue_(replier, append_mode, pass, std::move(*reply));
                } catch (...) {
                    done(std::current_exception());
                    return;
                }
                done(nullptr);
            });
    } catch (...) {
        done(std::current_exception());
    }
}

void RadiusAuthenticator::relay_or_continue_(const RadiusReplierPtr& replier, const AppendMode& append_mode,
                                             UserGate::Pass pass, radius::Packet reply) const {
    const std::string& username = replier->username();
    if (logger->is_enabled_for(LogLevel::DEBUG)) {
        logger->debug(build_radius_packet_log_msg("Response packet received from the RADIUS server",
                                                  PacketLogView(reply)));
    }
    // The reply is checked with the secret shared with the client, which fits only if the upstream
    // uses the same one. A dropped reply returns normally: nothing is sent to the client, and the
    // caller reports no error.
    switch (reply.check_message_authenticator(replier->request_secret())) {
        case radius::MessageAuthenticatorCheck::Invalid:
            logger->debug(
                "Received Invalid Message-Authenticator in the response from the RADIUS server. Dropping the packet");
            return;
        case radius::MessageAuthenticatorCheck::Missing:
            if (force_message_authenticator) {
                logger->debug(
                    "Received no Message-Authenticator in the response from the RADIUS server. Dropping the packet, "
                    "as force_message_authenticator is set to true.");
                return;
            }
            logger->debug(
                "Received no Message-Authenticator in the response from the RADIUS server. Continuing as "
                "force_message_authenticator is set to false.");
            // the client gets one all the same, computed when the reply is relayed
            reply = with_message_authenticator_first(reply);
            break;
        case radius::MessageAuthenticatorCheck::Valid:
            break;
    }

    if (reply.code() == radius::ACCESS_ACCEPT) {
        logger->info("User " + username + " successfully completed primary authentication.");
        std::string email = radius_client->get_email_from_response(reply);
        // The attributes must be on the replier before the second factor starts, as they are kept
        // there for the final accept. A Message-Authenticator added above is filtered out again by
        // accept_attributes_of.
        for (auto& [name, values] : accept_attributes_of(reply)) {
            replier->set_accept_attribute(std::move(name), std::move(values));
        }
        korvel_authenticator->authenticate(std::move(email), replier, append_mode, std::nullopt, std::nullopt,
                                           std::move(pass));
        return;
    }
    if (reply.code() == radius::ACCESS_REJECT) {
        logger->info("User " + username + " tried to login with incorrect credentials.");
    }
    // A reject, a challenge and any other code come here alike. The pass is not handed on, so this
    // call's copy ends with the return.
    replier->send_response(std::move(reply));
}

}  // namespace korvel
