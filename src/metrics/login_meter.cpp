/*
 * Tracks one login in the metrics from construction until it is answered or dropped. A non-null
 * metrics_ means the login is still open: answered or the destructor records the outcome, and
 * leave_ then lowers the in-flight count and clears the pointer, so a login is closed once.
 */
#include "metrics/login_meter.hpp"

#include <utility>

namespace korvel {

LoginMeter::LoginMeter(std::shared_ptr<ServerMetrics> metrics) : metrics_(std::move(metrics)) {
    if (!metrics_) return;
    started_at_ = Clock::now();
    ++metrics_->requests;
    ++metrics_->logins_in_flight;
}

LoginMeter::~LoginMeter() {
    if (!metrics_) return;
    metrics_->count_drop(DropReason::NO_ANSWER);
    leave_();
}

LoginMeter::LoginMeter(LoginMeter&& other) noexcept
    : metrics_(std::move(other.metrics_)), started_at_(other.started_at_) {}

LoginMeter& LoginMeter::operator=(LoginMeter&& other) noexcept {
    if (this != &other) {
        // Closes the login held so far as a NO_ANSWER drop when gone leaves the block. Without the
        // self-assignment test, the meter would drop its own login.
        LoginMeter gone(std::move(*this));
        metrics_ = std::move(other.metrics_);
        started_at_ = other.started_at_;
    }
    return *this;
}

void LoginMeter::answered(LoginResponse response) noexcept {
    if (!metrics_) return;
    metrics_->count_response(response);
    metrics_->login_seconds.observe(Clock::now() - started_at_);
    leave_();
}

void LoginMeter::leave_() noexcept {
    --metrics_->logins_in_flight;
    metrics_.reset();
}

}  // namespace korvel
