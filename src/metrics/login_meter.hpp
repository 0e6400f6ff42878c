#pragma once

#include <chrono>
#include <memory>

#include "metrics/server_metrics.hpp"

namespace korvel {

/// Follows one login from the moment the front end hands it to the login
/// flow to its answer: counts the request, holds it in the in-flight gauge,
/// and on the answer counts the response and its latency. A login that ends
/// without an answer is counted as a drop (NO_ANSWER) when the meter goes.
/// Without metrics (null) it does nothing. Loop thread only; it may be moved
/// to the loop along with an answer.
class LoginMeter {
public:
    using Clock = std::chrono::steady_clock;

    LoginMeter() = default;
    explicit LoginMeter(std::shared_ptr<ServerMetrics> metrics);
    ~LoginMeter();
    LoginMeter(LoginMeter&& other) noexcept;
    LoginMeter& operator=(LoginMeter&& other) noexcept;
    LoginMeter(const LoginMeter&) = delete;
    LoginMeter& operator=(const LoginMeter&) = delete;

    /// Counts the answer; later calls do nothing.
    void answered(LoginResponse response) noexcept;
    /// Whether the meter still follows a login.
    bool active() const noexcept { return metrics_ != nullptr; }

private:
    void leave_() noexcept;

    std::shared_ptr<ServerMetrics> metrics_;
    Clock::time_point started_at_{};
};

}  // namespace korvel
