#pragma once

#include <chrono>

namespace korvel {

/// The answer last sent to one user name. For a short while after it, new
/// attempts of that user are rejected at once, so that a client that retries
/// right after the answer does not start another second factor.
class AccessResponseBlocker {
public:
    using Clock = std::chrono::steady_clock;

    /// How long new attempts are rejected after an answer.
    static constexpr std::chrono::seconds ACCESS_RESPONSE_DELAY{3};

    AccessResponseBlocker(bool success, Clock::time_point sent_at) : success(success), sent_at(sent_at) {}

    /// Whether the answer was an accept (recorded, not consulted).
    bool success;
    /// When the answer was sent.
    Clock::time_point sent_at;

    /// Time since the answer, in seconds.
    double seconds_passed(Clock::time_point now) const;
    /// Whether attempts are still rejected: less than `delay` since the answer.
    bool should_block(Clock::time_point now,
                      std::chrono::milliseconds delay = ACCESS_RESPONSE_DELAY) const;
};

}  // namespace korvel
