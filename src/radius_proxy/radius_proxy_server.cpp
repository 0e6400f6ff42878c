/*
 * Takes each datagram through decoding, the packet code, the Message-Authenticator, the reply
 * cache and the whitelist, in that order, and hands what passes to the authentication handler
 * together with a replier. Refused datagrams are counted and go through a rate-limited log, whose
 * held-back lines a timer later writes as summaries. The listener has to be set before the first
 * request is accepted, since the replier's constructor throws without one. The request counter and
 * the timer flag are plain members without a lock, so all of this relies on running on the
 * event-loop thread.
 */
#include "radius_proxy/radius_proxy_server.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "exceptions/base_error.hpp"
#include "logging/packet_log_view.hpp"
#include "logging/radius_packet_log.hpp"
#include "proto/radius/packet_codes.hpp"
#include "proto/radius/packet_error.hpp"

namespace korvel {

RADIUSProxyServer::RADIUSProxyServer(std::string secret, std::vector<std::string> hosts_whitelist,
                                     std::shared_ptr<const radius::Dictionary> dictionary,
                                     RadiusAuthHandler auth_handler, std::string client_ip_attr,
                                     std::string radius_class_attr, LoggerPtr logger,
                                     bool force_message_authenticator)
    : settings_(std::make_shared<const RadiusRequestSettings>(
          RadiusRequestSettings{std::move(secret), std::move(client_ip_attr)})),
      hosts_whitelist_(std::move(hosts_whitelist)),
      dictionary_(std::move(dictionary)),
      auth_handler_(std::move(auth_handler)),
      radius_class_attr_(std::move(radius_class_attr)),
      logger_(std::move(logger)),
      force_message_authenticator_(force_message_authenticator),
      reply_cache_(std::make_shared<RadiusReplyCache>()) {
    // Tests the member, because the parameter has already been moved from.
    if (!dictionary_) throw std::invalid_argument("A RADIUS proxy server needs a dictionary");
    if (!force_message_authenticator_) logger_->warning(FORCE_FLAG_WARNING);
}

RADIUSProxyServer::~RADIUSProxyServer() {
    // Cancelling does not recall a completion that is already queued; alive_ covers that case.
    if (drop_summary_timer_) drop_summary_timer_->cancel();
}

void RADIUSProxyServer::connection_made(std::shared_ptr<UdpListener> transport) {
    transport_ = std::move(transport);
    // The timer needs the listener's executor, so it cannot exist earlier. Until then
    // arm_drop_summary_timer_ returns at once and no summaries are scheduled.
    drop_summary_timer_.emplace(transport_->executor());
}

void RADIUSProxyServer::datagram_received(std::span<const std::uint8_t> datagram,
                                          const boost::asio::ip::udp::endpoint& source) {
    // Raised before any check, so that the log lines below and the replier's identifier carry this
    // datagram's own number, starting at 1.
    ++request_counter_;
    try {
        // Malformed packets and exceptions from the authentication handler are dealt with further
        // down. What surfaces here is the rest, such as the replier's invalid_argument for a null
        // listener; it is logged and the datagram gets no reply.
        handle_datagram_(datagram, source);
    } catch (const std::exception& e) {
        logger_->exception("Unexpected error occurred while handling packet (" + std::to_string(request_counter_) +
                           ") from " + endpoint_address_text(source) + ": " + render_error(e));
    } catch (...) {
        logger_->exception("Unexpected error occurred while handling packet (" + std::to_string(request_counter_) +
                           ") from " + endpoint_address_text(source) + ": UnknownError('')");
    }
}

void RADIUSProxyServer::handle_datagram_(std::span<const std::uint8_t> datagram,
                                         const boost::asio::ip::udp::endpoint& source) {
    const std::string address = endpoint_address_text(source);

    std::optional<radius::Packet> packet;
    try {
        // Only a PacketError counts as an invalid packet. Any other exception passes through to
        // datagram_received and is logged there as unexpected.
        packet.emplace(radius::Packet::decode(datagram, dictionary_));
    } catch (const radius::PacketError& e) {
        log_drop_(DropLogLimiter::Kind::InvalidPacket, address,
                  std::string("Dropping invalid packet from ") + address + ": " + e.what());
        return;
    }
    if (packet->code() != radius::ACCESS_REQUEST) {
        log_drop_(DropLogLimiter::Kind::NotAccessRequest, address,
                  "Dropping invalid packet from " + address + ": non-AccessRequest packet on authentication socket");
        return;
    }

    // A Message-Authenticator that is there is always checked (RFC 3579); the
    // flag only decides whether a request may come without one.
    switch (packet->check_message_authenticator(settings_->secret)) {
        case radius::MessageAuthenticatorCheck::Missing:
            if (force_message_authenticator_) {
                log_drop_(DropLogLimiter::Kind::MissingMessageAuthenticator, address,
                          "Proxy received a request without the Message-Authenticator. Dropping the packet, as "
                          "force_message_authenticator is set to true.");
                return;
            }
            break;
        case radius::MessageAuthenticatorCheck::Invalid:
            log_drop_(DropLogLimiter::Kind::InvalidMessageAuthenticator, address,
                      "Proxy received a request with invalid Message-Authenticator. Dropping the packet.");
            return;
        case radius::MessageAuthenticatorCheck::Valid:
            break;
    }

    // The key is taken now because the packet is moved into the request at the end. The lookup
    // follows the Message-Authenticator check, so a datagram with an invalid one never draws a
    // stored reply. It can precede the whitelist because entries are begun only in
    // run_request_flow_, after the whitelist has let the request through.
    const RadiusRequestKey key = RadiusRequestKey::of(source, packet->identifier(), packet->authenticator());
    if (answer_retransmission_(key, source, address)) return;

    // The level is tested first to avoid building the dump for nothing. Since the whitelist comes
    // next, packets from hosts that are not on it are dumped as well.
    if (logger_->is_enabled_for(LogLevel::DEBUG)) {
        logger_->debug(build_radius_packet_log_msg(
            "Packet (" + std::to_string(request_counter_) + ") received from " + address, PacketLogView(*packet)));
    }

    if (!whitelisted_(address)) {
        log_drop_(DropLogLimiter::Kind::NotWhitelisted, address,
                  "Dropping packet from host: " + address + ". Host not found in the hosts whitelist.");
        return;
    }

    run_request_flow_(RadiusRequest(std::move(*packet), source, settings_), key);
}

bool RADIUSProxyServer::answer_retransmission_(const RadiusRequestKey& key,
                                               const boost::asio::ip::udp::endpoint& source,
                                               const std::string& address) {
    std::span<const std::uint8_t> reply;
    // Fills `reply` for an answered request. The span refers to bytes held elsewhere, so it is
    // used right here and not kept.
    switch (reply_cache_->find(key, RadiusReplyCache::Clock::now(), reply)) {
        case RadiusReplyCache::Match::None:
            return false;
        case RadiusReplyCache::Match::InProgress:
            // Counted directly, since a repeated request is not one of the limiter's kinds and
            // does not pass through log_drop_.
            if (metrics_) metrics_->count_drop(DropReason::RETRANSMISSION_IN_PROGRESS);
            logger_->debug("Packet (" + std::to_string(request_counter_) + ") from " + address +
                           " repeats a request that is still being processed. Dropping the packet.");
            return true;
        case RadiusReplyCache::Match::Answered:
            logger_->debug("Packet (" + std::to_string(request_counter_) + ") from " + address +
                           " repeats a request that was answered. Sending the same response again.");
            if (transport_) transport_->send_to(reply, source);
            // True even without a listener to send through: the request has been answered once and
            // must not start a second login.
            return true;
    }
    return false;
}

namespace {

/// The level of the line of each kind of drop, and of its summary.
LogLevel drop_level(DropLogLimiter::Kind kind) {
    switch (kind) {
        case DropLogLimiter::Kind::MissingMessageAuthenticator: return LogLevel::WARNING;
        case DropLogLimiter::Kind::InvalidMessageAuthenticator: return LogLevel::DEBUG;
        default: return LogLevel::INFO;
    }
}

DropReason drop_reason(DropLogLimiter::Kind kind) {
    switch (kind) {
        case DropLogLimiter::Kind::InvalidPacket: return DropReason::INVALID_PACKET;
        case DropLogLimiter::Kind::NotAccessRequest: return DropReason::NOT_ACCESS_REQUEST;
        case DropLogLimiter::Kind::MissingMessageAuthenticator: return DropReason::MISSING_MESSAGE_AUTHENTICATOR;
        case DropLogLimiter::Kind::InvalidMessageAuthenticator: return DropReason::INVALID_MESSAGE_AUTHENTICATOR;
        case DropLogLimiter::Kind::NotWhitelisted: return DropReason::NOT_WHITELISTED;
    }
    return DropReason::INVALID_PACKET;
}

}  // namespace

void RADIUSProxyServer::log_drop_(DropLogLimiter::Kind kind, const std::string& address, const std::string& line) {
    // Counted before the level test and the limiter, so the metrics include drops that leave no
    // line in the log. Three drops of one kind from one address within a second count as 3 but
    // write one line; the other two go on to the timer.
    if (metrics_) metrics_->count_drop(drop_reason(kind));
    const LogLevel level = drop_level(kind);
    // Returning before admit keeps drops of a disabled level out of the limiter, so they lead to
    // no summaries either.
    if (!logger_->is_enabled_for(level)) return;
    if (drop_log_limiter_.admit(kind, address, DropLogLimiter::Clock::now())) {
        logger_->log(level, line);
        return;
    }
    arm_drop_summary_timer_();
}

void RADIUSProxyServer::arm_drop_summary_timer_() {
    // One wait at a time: changing the expiry of a steady_timer cancels the wait pending on it.
    if (drop_summary_armed_ || !drop_summary_timer_) return;
    const auto next = drop_log_limiter_.next_summary_at();
    // With nothing to summarize the flag stays false, so that the next held-back line can arm the
    // timer.
    if (!next) return;
    drop_summary_armed_ = true;
    drop_summary_timer_->expires_at(*next);
    // a wait that had already ended when the server went touches nothing
    const std::weak_ptr<const char> alive = alive_;
    drop_summary_timer_->async_wait([this, alive](const boost::system::error_code& ec) {
        // Uses only the completion's own values and has to come before any member is touched, as
        // `this` may be gone. A cancelled wait arrives with `ec` set.
        if (ec || alive.expired()) return;
        // Cleared before arming again, or the call below would return at once and the summaries
        // would stop. The chain ends when the limiter has no next summary time.
        drop_summary_armed_ = false;
        write_drop_summaries_();
        arm_drop_summary_timer_();
    });
}

void RADIUSProxyServer::write_drop_summaries_() {
    for (const auto& summary : drop_log_limiter_.expire(DropLogLimiter::Clock::now()))
        logger_->log(drop_level(summary.kind), DropLogLimiter::summary_text(summary));
}

bool RADIUSProxyServer::whitelisted_(const std::string& address) const {
    // Plain text equality: an entry written as a network range, or in another notation of the same
    // address, does not match.
    return hosts_whitelist_.empty() ||
           std::find(hosts_whitelist_.begin(), hosts_whitelist_.end(), address) != hosts_whitelist_.end();
}

void RADIUSProxyServer::run_request_flow_(RadiusRequest request, const RadiusRequestKey& key) {
    auto replier = std::make_shared<RadiusReplier>(request_counter_, std::move(request), transport_, logger_,
                                                   radius_class_attr_);
    // The replier gets the cache only when begin accepted the key. Without it the replier neither
    // stores a reply nor abandons an entry.
    if (reply_cache_->begin(key)) replier->keep_reply_in(reply_cache_, key);
    if (metrics_) replier->meter_with(LoginMeter(metrics_));
    // The request now lives in the replier and the parameter has been moved from, so everything
    // below reads it through this reference.
    const RadiusRequest& view = replier->request();

    // Has to come before the password check, whose warning dereferences the username.
    if (!view.username() || view.username()->empty()) {
        logger_->debug("noUsernameInRequestPacket: " + view.source_address());
        replier->send_reject_response();
        return;
    }

    try {
        (void)view.password();
    } catch (const radius::PasswordError&) {
        logger_->warning("Cannot decode packet from: " + *view.username() +
                         ". Possibly due to incorrect RADIUS Secret.");
        // The client gets a reject instead of silence, and the handler never sees a request whose
        // password cannot be read.
        replier->send_reject_response();
        return;
    }

    try {
        // The handler may keep a copy of the pointer and answer later. If it lets go of the last
        // copy without answering, the replier's destructor ends the request in the cache.
        auth_handler_(replier);
    } catch (...) {
        replier->report_unexpected_error(std::current_exception());
    }
}

}  // namespace korvel
