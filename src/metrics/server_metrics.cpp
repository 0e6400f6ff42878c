/*
 * Gives the metrics their label texts and does the counting that needs a string key. The label_of
 * overloads turn an enum value into the word shown in a sample, while the two counting methods add
 * to a map through one shared helper. Nothing here takes a lock, so it relies on the single-thread
 * rule of ServerMetrics.
 */
#include "metrics/server_metrics.hpp"

namespace korvel {
namespace {

// The maps' transparent comparison lets find take the view as it is, so a std::string is built
// just for a key's first event. That event creates the entry with 1, and the next one makes it 2.
void count_in(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view key) {
    if (const auto it = counts.find(key); it != counts.end()) {
        ++it->second;
        return;
    }
    counts.emplace(std::string(key), 1);
}

}  // namespace

std::string_view label_of(LoginResponse response) {
    switch (response) {
        case LoginResponse::ACCEPT: return "accept";
        case LoginResponse::REJECT: return "reject";
        case LoginResponse::CHALLENGE: return "challenge";
    }
    // Reached by a value outside the enumerators; with no default case above, compilers can warn
    // when a new enumerator lacks its label.
    return "unknown";
}

std::string_view label_of(DropReason reason) {
    switch (reason) {
        case DropReason::INVALID_PACKET: return "invalid_packet";
        case DropReason::NOT_ACCESS_REQUEST: return "not_access_request";
        case DropReason::MISSING_MESSAGE_AUTHENTICATOR: return "missing_message_authenticator";
        case DropReason::INVALID_MESSAGE_AUTHENTICATOR: return "invalid_message_authenticator";
        case DropReason::NOT_WHITELISTED: return "not_whitelisted";
        case DropReason::RETRANSMISSION_IN_PROGRESS: return "retransmission_in_progress";
        case DropReason::NO_ANSWER: return "no_answer";
    }
    return "unknown";
}

std::string_view label_of(SecondFactorOutcome outcome) {
    switch (outcome) {
        case SecondFactorOutcome::APPROVED: return "approved";
        case SecondFactorOutcome::BYPASSED: return "bypassed";
        case SecondFactorOutcome::DENIED: return "denied";
        case SecondFactorOutcome::TIMED_OUT: return "timed_out";
        case SecondFactorOutcome::FAIL_MODE_BYPASS: return "fail_mode_bypass";
        case SecondFactorOutcome::FAIL_MODE_DENY: return "fail_mode_deny";
        case SecondFactorOutcome::CHANNEL_CLOSED: return "channel_closed";
        case SecondFactorOutcome::ERROR: return "error";
    }
    return "unknown";
}

void ServerMetrics::count_first_factor_failure(std::string_view kind) { count_in(first_factor_failures, kind); }

void ServerMetrics::count_upstream_connection_failure(std::string_view source) {
    count_in(upstream_connection_failures, source);
}

}  // namespace korvel
