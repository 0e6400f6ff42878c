#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "auth/handlers/abstract_radius_replier.hpp"
#include "logging/abstract_logger.hpp"
#include "metrics/login_meter.hpp"
#include "proto/radius/packet.hpp"
#include "radius_proxy/radius_attribute_map.hpp"
#include "radius_proxy/radius_reply_cache.hpp"
#include "radius_proxy/radius_request.hpp"
#include "radius_proxy/udp_listener.hpp"

namespace korvel {

/// Builds and sends the one reply to a RADIUS request.
///
/// Every reply built here carries a Message-Authenticator first, then the
/// extra attributes (the accept attributes of an Access-Accept, State of an
/// Access-Challenge), then Reply-Message, then the request's Proxy-State
/// attributes in their order. A reply is sent at most once: every send after
/// the first is ignored. The send operations may be called from any thread;
/// the datagram is always written on the event-loop thread.
class RadiusReplier : public AbstractRadiusReplier {
public:
    /// `identifier` numbers the log lines of this request (the server's
    /// request counter); it is not the RADIUS identifier. When
    /// `radius_class_attr` is not empty, the accept attributes start with
    /// Class = its bytes.
    RadiusReplier(std::uint64_t identifier, RadiusRequest request, std::shared_ptr<UdpListener> transport,
                  LoggerPtr logger, const std::string& radius_class_attr);
    /// A request that goes without a reply ends its processing in the
    /// reply cache.
    ~RadiusReplier() override;

    /// Keeps the reply, once written, in `cache` under `key`, where the
    /// request has been marked as being processed. Event loop only, before
    /// any answer.
    void keep_reply_in(std::weak_ptr<RadiusReplyCache> cache, const RadiusRequestKey& key);
    /// Follows this login in the server's metrics until its answer.
    void meter_with(LoginMeter meter) { meter_ = std::move(meter); }

    std::uint64_t identifier() const noexcept { return identifier_; }
    const RadiusRequest& request() const noexcept { return request_; }
    /// The request, for a source that changes it before forwarding (event
    /// loop only, before any answer).
    RadiusRequest& request() noexcept { return request_; }

    /// Attributes added to an Access-Accept, in order. Filled on the event
    /// loop before the flow asks for the accept.
    RadiusAttributeMap& accept_attrs() noexcept { return accept_attrs_; }
    const RadiusAttributeMap& accept_attrs() const noexcept { return accept_attrs_; }

    /// An Access-Accept with the accept attributes and the message.
    radius::Packet create_accept_packet(const std::optional<std::string>& message = std::nullopt) const;
    /// An Access-Reject with the message and no other attributes.
    radius::Packet create_reject_packet(const std::optional<std::string>& message = std::nullopt) const;
    /// An Access-Challenge with State = `state` (none when empty) and the message.
    radius::Packet create_challenge_packet(const std::optional<std::string>& message,
                                           const std::string& state) const;

    void send_accept_response(const std::optional<std::string>& message = std::nullopt) override;
    void send_reject_response(const std::optional<std::string>& message = std::nullopt) override;
    void send_challenge_response(const std::optional<std::string>& message, const std::string& state) override;

    /// Sends `reply` to the request's source address and port, from the
    /// listening socket: logs its dump (debug) on the calling thread, then
    /// encodes and writes it on the event-loop thread. Also used to relay an
    /// upstream server's reply unchanged. Failures are logged, not reported.
    void send_response(radius::Packet reply) override;

    /// Whether a reply has been sent (or handed over for sending).
    bool response_sent() const noexcept { return sent_.load(); }

    /// Reports a failure that escaped the authentication handler: logs it at
    /// error and rejects the request (when no reply went out yet).
    void report_unexpected_error(const std::exception_ptr& error);

    const std::string& username() const override;
    const std::string& client_ip() const override { return request_.client_ip(); }
    const std::string& password() const override { return request_.password(); }
    const std::optional<std::string>& state() const override { return request_.state(); }

    const radius::Packet& request_packet() const override { return request_.packet(); }
    const std::string& request_secret() const override { return request_.secret(); }
    void replace_password(const std::string& password) override { request_.set_password(password); }
    void set_accept_attribute(std::string name, std::vector<radius::AttributeValue> values) override {
        accept_attrs_.set(std::move(name), std::move(values));
    }

private:
    radius::Packet build_reply_(std::uint8_t code, const RadiusAttributeMap* extra,
                                const std::optional<std::string>& message) const;

    std::uint64_t identifier_;
    RadiusRequest request_;
    std::shared_ptr<UdpListener> transport_;
    LoggerPtr logger_;
    RadiusAttributeMap accept_attrs_;
    std::atomic<bool> sent_{false};
    std::weak_ptr<RadiusReplyCache> reply_cache_;
    std::optional<RadiusRequestKey> reply_key_;
    LoginMeter meter_;
};

}  // namespace korvel
