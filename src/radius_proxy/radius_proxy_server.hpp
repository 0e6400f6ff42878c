#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "logging/abstract_logger.hpp"
#include "metrics/server_metrics.hpp"
#include "proto/radius/dictionary.hpp"
#include "radius_proxy/drop_log_limiter.hpp"
#include "radius_proxy/radius_reply_cache.hpp"
#include "radius_proxy/radius_replier.hpp"
#include "radius_proxy/radius_request.hpp"
#include "radius_proxy/udp_listener.hpp"

namespace korvel {

/// The login flow a RADIUS proxy server hands each accepted request to. It
/// answers through the replier, at once or later and from any thread. A
/// failure it throws is logged and answered with an Access-Reject; one that
/// surfaces later is reported through `RadiusReplier::report_unexpected_error`.
using RadiusAuthHandler = std::function<void(const std::shared_ptr<RadiusReplier>& replier)>;

/// Receives the datagrams of one RADIUS proxy server, checks them and turns
/// each acceptable Access-Request into a request and replier for the
/// authentication handler. Lives on the event-loop thread.
class RADIUSProxyServer {
public:
    static constexpr const char* FORCE_FLAG_WARNING =
        "Flag force_message_authenticator is set to false. Proxy may be vulnerable to Blast-RADIUS attacks!";

    /// `secret` is the shared secret with all the server's clients; an empty
    /// `hosts_whitelist` serves every address. Logs a warning when
    /// `force_message_authenticator` is false.
    RADIUSProxyServer(std::string secret, std::vector<std::string> hosts_whitelist,
                      std::shared_ptr<const radius::Dictionary> dictionary, RadiusAuthHandler auth_handler,
                      std::string client_ip_attr, std::string radius_class_attr, LoggerPtr logger,
                      bool force_message_authenticator);

    ~RADIUSProxyServer();
    RADIUSProxyServer(const RADIUSProxyServer&) = delete;
    RADIUSProxyServer& operator=(const RADIUSProxyServer&) = delete;

    /// The listener through which replies are written, once it is open.
    void connection_made(std::shared_ptr<UdpListener> transport);

    /// One datagram from `source`: counted, decoded, checked (code,
    /// Message-Authenticator, whitelist) and handed to the request flow, or
    /// dropped without reply. A retransmission of a request already answered
    /// gets the same reply again; one of a request still being processed is
    /// dropped. Never throws.
    void datagram_received(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& source);

    /// Datagrams received so far, dropped ones included.
    std::uint64_t request_counter() const noexcept { return request_counter_; }
    const std::vector<std::string>& hosts_whitelist() const noexcept { return hosts_whitelist_; }
    bool force_message_authenticator() const noexcept { return force_message_authenticator_; }
    const std::string& client_ip_attr() const noexcept { return settings_->client_ip_attr; }
    const std::string& radius_class_attr() const noexcept { return radius_class_attr_; }
    const LoggerPtr& logger() const noexcept { return logger_; }
    /// Counts drops and follows each login in `metrics` (null: no metrics).
    void set_metrics(std::shared_ptr<ServerMetrics> metrics) { metrics_ = std::move(metrics); }

    /// The replies kept for retransmitted requests.
    const RadiusReplyCache& reply_cache() const noexcept { return *reply_cache_; }

private:
    void handle_datagram_(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& source);
    /// Handles a retransmission of a request seen before; false for a new request.
    bool answer_retransmission_(const RadiusRequestKey& key, const boost::asio::ip::udp::endpoint& source,
                                const std::string& address);
    bool whitelisted_(const std::string& address) const;
    void run_request_flow_(RadiusRequest request, const RadiusRequestKey& key);
    /// Logs the line of a dropped datagram, or counts it when the same kind
    /// of drop from the same address was logged within the last second.
    void log_drop_(DropLogLimiter::Kind kind, const std::string& address, const std::string& line);
    void arm_drop_summary_timer_();
    void write_drop_summaries_();

    std::shared_ptr<const RadiusRequestSettings> settings_;
    std::vector<std::string> hosts_whitelist_;
    std::shared_ptr<const radius::Dictionary> dictionary_;
    RadiusAuthHandler auth_handler_;
    std::string radius_class_attr_;
    LoggerPtr logger_;
    bool force_message_authenticator_;
    std::shared_ptr<UdpListener> transport_;
    std::uint64_t request_counter_ = 0;
    std::shared_ptr<RadiusReplyCache> reply_cache_;
    DropLogLimiter drop_log_limiter_;
    std::optional<boost::asio::steady_timer> drop_summary_timer_;
    bool drop_summary_armed_ = false;
    std::shared_ptr<ServerMetrics> metrics_;
    /// Gone with the server, for the timer's completion.
    std::shared_ptr<const char> alive_ = std::make_shared<const char>();
};

}  // namespace korvel
