/*
 * Builds the reply to one request and writes it on the event loop, at most once. The create
 * methods share build_reply_, which fixes the order of the attributes, and the send methods pass
 * their packet to send_response, where an atomic flag lets only the first caller through. The
 * write happens directly on the loop thread or is posted to it with everything it needs, because
 * the replier may be gone by then. A request registered in the reply cache ends there with the
 * bytes that were sent, or is abandoned when writing fails or no answer comes.
 */
#include "radius_proxy/radius_replier.hpp"

#include <span>
#include <stdexcept>
#include <utility>

#include "exceptions/base_error.hpp"
#include "logging/packet_log_view.hpp"
#include "logging/radius_packet_log.hpp"
#include "proto/radius/packet_codes.hpp"

namespace korvel {
namespace {


// Refers to the text's own bytes without a copy, so the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Appends `message` as Reply-Message attributes: one when it fits, else
/// several of at most 253 octets, cut between UTF-8 characters.
void add_reply_message(radius::Packet& reply, std::string_view message) {
    constexpr std::size_t LIMIT = radius::Packet::MAX_VALUE_LENGTH;
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::size_t length = std::min(LIMIT, message.size() - pos);
        // Only a piece with more text after it needs a cut, which also keeps the index below
        // within the message.
        if (pos + length < message.size()) {
            // Steps back while the octet after the cut is a UTF-8 continuation (10xxxxxx). With
            // 252 ASCII characters followed by a three-octet one, the cut at 253 falls inside that
            // character and moves to 252, so the next attribute starts with the whole character.
            std::size_t cut = length;
            while (cut > 0 && (static_cast<unsigned char>(message[pos + cut]) & 0xC0) == 0x80) --cut;
            // A cut of 0 means a run of continuation octets, which is not valid UTF-8. The full
            // length is kept then, as a length of 0 would loop forever.
            if (cut > 0) length = cut;
        }
        reply.add_raw(radius::REPLY_MESSAGE, bytes_of(message.substr(pos, length)));
        pos += length;
    }
}

void remove_standard(radius::Packet& packet, std::uint8_t type) {
    // Runs backwards so that an erase does not shift the indexes still to be visited.
    for (std::size_t i = packet.attribute_count(); i-- > 0;) {
        const radius::AttributeView view = packet.attribute(i);
        // Vendor attributes have type numbers of their own, so an equal number under a vendor is
        // left in place.
        if (view.vendor_id == 0 && view.type == type) packet.erase(i);
    }
}

/// Where a written reply is kept for retransmissions of its request.
struct ReplyKeeping {
    // Weak, so that a posted reply does not keep the cache alive. Once the cache is gone the reply
    // is still sent, just not stored.
    std::weak_ptr<RadiusReplyCache> cache;
    // Empty when the request was not registered in the cache; then nothing is stored or abandoned.
    std::optional<RadiusRequestKey> key;
};

/// Encodes `reply` and writes it to `destination`, on the loop thread, and
/// keeps the datagram for retransmissions of the request.
void write_reply(UdpListener& transport, const radius::Packet& reply, const std::string& secret,
                 const boost::asio::ip::udp::endpoint& destination, AbstractLogger& logger, std::uint64_t identifier,
                 const std::string& address, const ReplyKeeping& keeping) {
    const auto cache = keeping.cache.lock();
    try {
        // One buffer serves for encoding, sending and storing, so a retransmission is answered
        // with the very same octets. The reply is stored only after send_to has returned without
        // throwing.
        reply.encode_into(transport.reply_buffer(), secret);
        transport.send_to(transport.reply_buffer(), destination);
        if (cache && keeping.key)
            cache->store(*keeping.key, transport.reply_buffer(), RadiusReplyCache::Clock::now());
    } catch (const std::exception& e) {
        logger.error("Cannot send response packet (" + std::to_string(identifier) + ") to " + address + ": " +
                     e.what());
        // Without this the request could remain marked as in progress, and the client's
        // retransmissions would be dropped instead of processed.
        if (cache && keeping.key) cache->abandon(*keeping.key);
    }
}

LoginResponse response_of(std::uint8_t code) {
    switch (code) {
        case radius::ACCESS_ACCEPT: return LoginResponse::ACCEPT;
        case radius::ACCESS_CHALLENGE: return LoginResponse::CHALLENGE;
        // A relayed upstream reply can carry some other code; the metrics count it as a reject.
        default: return LoginResponse::REJECT;
    }
}

}  // namespace

RadiusReplier::RadiusReplier(std::uint64_t identifier, RadiusRequest request, std::shared_ptr<UdpListener> transport,
                             LoggerPtr logger, const std::string& radius_class_attr)
    : identifier_(identifier),
      request_(std::move(request)),
      transport_(std::move(transport)),
      logger_(std::move(logger)) {
    // The other methods and the destructor use the listener without testing it.
    if (!transport_) throw std::invalid_argument("A RADIUS replier needs the listener to answer through");
    if (!radius_class_attr.empty()) {
        // The map is still empty, so Class comes first. A later set under the same name replaces
        // the value but keeps that place.
        accept_attrs_.set("Class", {radius::Bytes(radius_class_attr.begin(), radius_class_attr.end())});
    }
}

RadiusReplier::~RadiusReplier() {
    // a login that ends unanswered is counted on the loop, like its answer would be
    if (meter_.active() && !transport_->running_in_loop_thread()) {
        // The task does nothing itself; it carries the meter over, so that the meter is destroyed
        // along with it and not on this thread.
        transport_->post([meter = std::make_shared<LoginMeter>(std::move(meter_))] {});
    }
    // After a send, write_reply takes care of the cache entry, even if it has yet to run. Without
    // a key there is no entry to end.
    if (sent_.load() || !reply_key_) return;
    // Captures copies instead of `this`, since the posted task runs after the replier is gone.
    const auto abandon = [cache = reply_cache_, key = *reply_key_] {
        if (const auto target = cache.lock()) target->abandon(key);
    };
    if (transport_->running_in_loop_thread()) abandon();
    else transport_->post(abandon);
}

void RadiusReplier::keep_reply_in(std::weak_ptr<RadiusReplyCache> cache, const RadiusRequestKey& key) {
    reply_cache_ = std::move(cache);
    reply_key_ = key;
}

const std::string& RadiusReplier::username() const {
    // Static, so that a reference can be returned when the request has no username.
    static const std::string NONE;
    const auto& username = request_.username();
    return username ? *username : NONE;
}

radius::Packet RadiusReplier::build_reply_(std::uint8_t code, const RadiusAttributeMap* extra,
                                           const std::optional<std::string>& message) const {
    radius::Packet reply = request_.packet().make_reply(code);
    // computed when the reply is encoded; first, so that no attribute an
    // attacker controls comes before it
    reply.add_message_authenticator();

    if (extra != nullptr) {
        const radius::Dictionary& dictionary = reply.dictionary();
        std::string unknown;
        for (const auto& [name, values] : *extra) {
            const radius::AttributeDef* definition = dictionary.find(name);
            // Nested definitions are passed over like unknown names. The names are gathered into a
            // single debug line, and the rest of the reply is still built.
            if (definition == nullptr || definition->nested) {
                unknown.append(unknown.empty() ? "" : ", ").append(name);
                continue;
            }
            // Leaves alone an attribute the reply already has, such as the Message-Authenticator
            // added above. Tested once per entry, before its values, so that an entry with several
            // values adds them all.
            if (reply.has(definition->name)) continue;
            for (const auto& value : values) {
                // Caught per value, so that one that cannot be encoded costs neither the entry's
                // other values nor the reply.
                try {
                    reply.add(*definition, value);
                } catch (const radius::PacketError& e) {
                    logger_->warning("Cannot add attribute " + name + " to the response packet: " + e.what());
                }
            }
        }
        if (!unknown.empty()) {
            logger_->debug("Got unrecognized RADIUS attributes while creating a response packet: [" + unknown + "]");
        }
    }

    if (message && !message->empty()) {
        // A given message replaces any Reply-Message from the extra attributes; an empty or absent
        // one leaves them as they are.
        remove_standard(reply, radius::REPLY_MESSAGE);
        add_reply_message(reply, *message);
    }

    const radius::Packet& packet = request_.packet();
    for (std::size_t i = 0; i < packet.attribute_count(); ++i) {
        const radius::AttributeView view = packet.attribute(i);
        // Copied as raw octets, because a proxy on the path expects its Proxy-State back
        // unmodified (RFC 2865).
        if (view.vendor_id == 0 && view.type == radius::PROXY_STATE) reply.add_raw(radius::PROXY_STATE, view.value);
    }
    return reply;
}

radius::Packet RadiusReplier::create_accept_packet(const std::optional<std::string>& message) const {
    return build_reply_(radius::ACCESS_ACCEPT, &accept_attrs_, message);
}

radius::Packet RadiusReplier::create_reject_packet(const std::optional<std::string>& message) const {
    // The null map keeps accept attributes such as Class out of a reject.
    return build_reply_(radius::ACCESS_REJECT, nullptr, message);
}

radius::Packet RadiusReplier::create_challenge_packet(const std::optional<std::string>& message,
                                                      const std::string& state) const {
    RadiusAttributeMap extra;
    if (!state.empty()) extra.set("State", {radius::Bytes(state.begin(), state.end())});
    radius::Packet reply = build_reply_(radius::ACCESS_CHALLENGE, &extra, message);
    // State is the challenge's point: added by number should the dictionary lack the name
    if (!state.empty() && reply.dictionary().find("State") == nullptr) {
        reply.add_raw(radius::STATE, bytes_of(state));
    }
    return reply;
}

void RadiusReplier::send_accept_response(const std::optional<std::string>& message) {
    // Only saves building a packet that would be thrown away, here and in the two methods below.
    // The deciding test is the exchange in send_response.
    if (sent_.load()) return;
    send_response(create_accept_packet(message));
}

void RadiusReplier::send_reject_response(const std::optional<std::string>& message) {
    if (sent_.load()) return;
    send_response(create_reject_packet(message));
}

void RadiusReplier::send_challenge_response(const std::optional<std::string>& message, const std::string& state) {
    if (sent_.load()) return;
    send_response(create_challenge_packet(message, state));
}

void RadiusReplier::send_response(radius::Packet reply) {
    // Of several threads answering at once, exactly one sees false and goes on. The flag is set
    // before the write, so a reply that fails to go out is not followed by another.
    if (sent_.exchange(true)) return;
    if (logger_->is_enabled_for(LogLevel::DEBUG)) {
        logger_->debug(build_radius_packet_log_msg("Sending response packet (" + std::to_string(identifier_) +
                                                       ") to " + request_.source_address(),
                                                   PacketLogView(reply)));
    }
    // Read now, because the reply may be moved into the posted task below.
    const LoginResponse response = response_of(reply.code());
    if (transport_->running_in_loop_thread()) {
        // writing a datagram calls nothing back, so it can happen right here
        write_reply(*transport_, reply, request_.secret(), request_.source(), *logger_, identifier_,
                    request_.source_address(), ReplyKeeping{reply_cache_, reply_key_});
        meter_.answered(response);
        return;
    }
    transport_->post([transport = transport_, logger = logger_, reply = std::move(reply),
                      secret = request_.secret(), destination = request_.source(), identifier = identifier_,
                      address = request_.source_address(), keeping = ReplyKeeping{reply_cache_, reply_key_},
                      meter = meter_.active() ? std::make_shared<LoginMeter>(std::move(meter_)) : nullptr, response] {
        write_reply(*transport, reply, secret, destination, *logger, identifier, address, keeping);
        if (meter) meter->answered(response);
    });
}

void RadiusReplier::report_unexpected_error(const std::exception_ptr& error) {
    std::string kind = "UnknownError";
    std::string text;
    try {
        // A null pointer throws nothing and, like an exception not derived from std::exception,
        // keeps the UnknownError kind and an empty text.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        kind = error_kind(e);
        text = e.what();
    } catch (...) {
    }
    logger_->exception("Unexpected error occurred during authentication. " + kind + ": " + text + ")", error);
    // Does nothing when a reply was already sent, so an error after the answer is only logged.
    send_reject_response();
}

}  // namespace korvel
