#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "metrics/histogram.hpp"

namespace korvel {

/// The answer given to a login.
enum class LoginResponse : std::uint8_t { ACCEPT, REJECT, CHALLENGE };
inline constexpr std::size_t LOGIN_RESPONSE_COUNT = 3;

/// Why a request got no answer at all.
enum class DropReason : std::uint8_t {
    INVALID_PACKET,                 ///< a datagram that does not decode
    NOT_ACCESS_REQUEST,             ///< another code on the authentication port
    MISSING_MESSAGE_AUTHENTICATOR,  ///< none, while one is required
    INVALID_MESSAGE_AUTHENTICATOR,  ///< one that does not match the secret
    NOT_WHITELISTED,                ///< a client address outside the hosts whitelist
    RETRANSMISSION_IN_PROGRESS,     ///< a repeat of a request still being processed
    NO_ANSWER,                      ///< a login ended without an answer (the same user already in flight)
};
inline constexpr std::size_t DROP_REASON_COUNT = 7;

/// How a second factor ended.
enum class SecondFactorOutcome : std::uint8_t {
    APPROVED,          ///< the user confirmed and the credentials were checked
    BYPASSED,          ///< the MFA service let the user in without a second factor
    DENIED,            ///< the user denied, or a wrong one-time code
    TIMED_OUT,         ///< the transaction expired or the authenticator's time ran out
    FAIL_MODE_BYPASS,  ///< the service could not be used and the fail mode let the user in
    FAIL_MODE_DENY,    ///< the service could not be used and the fail mode refused
    CHANNEL_CLOSED,    ///< the event channel closed, or the service stopped, while waiting
    ERROR,             ///< any other refusal (an answer of the service, a TLS failure)
};
inline constexpr std::size_t SECOND_FACTOR_OUTCOME_COUNT = 8;

std::string_view label_of(LoginResponse response);
std::string_view label_of(DropReason reason);
std::string_view label_of(SecondFactorOutcome outcome);

/// The counters of one proxy server. Every member is touched on the event
/// loop thread only, so they are plain numbers; the front ends, handlers and
/// the second factor increment them through a pointer that is null when
/// metrics are off.
struct ServerMetrics {
    explicit ServerMetrics(std::string server_name) : server(std::move(server_name)) {}

    const std::string server;  ///< the proxy server's name: the label of every sample

    std::uint64_t requests = 0;  ///< logins handed to the login flow
    std::array<std::uint64_t, LOGIN_RESPONSE_COUNT> responses{};
    std::array<std::uint64_t, DROP_REASON_COUNT> drops{};
    std::array<std::uint64_t, SECOND_FACTOR_OUTCOME_COUNT> second_factor{};
    /// First factors that ended in an error, by the error's kind name (a
    /// fixed set of classes, so the label stays bounded).
    std::map<std::string, std::uint64_t, std::less<>> first_factor_failures;
    /// Attempts on a first-factor source that could not be reached or did not
    /// answer in time, by source name (from the configuration).
    std::map<std::string, std::uint64_t, std::less<>> upstream_connection_failures;
    std::uint64_t ldap_connections_accepted = 0;
    std::int64_t logins_in_flight = 0;

    Histogram first_factor_seconds;
    Histogram second_factor_seconds;
    Histogram login_seconds;

    void count_response(LoginResponse response) noexcept { ++responses[static_cast<std::size_t>(response)]; }
    void count_drop(DropReason reason) noexcept { ++drops[static_cast<std::size_t>(reason)]; }
    void count_second_factor(SecondFactorOutcome outcome) noexcept {
        ++second_factor[static_cast<std::size_t>(outcome)];
    }
    void count_first_factor_failure(std::string_view kind);
    void count_upstream_connection_failure(std::string_view source);
};

}  // namespace korvel
