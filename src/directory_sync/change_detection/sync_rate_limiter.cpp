/*
 * Compares the time passed in by the caller with the last completed sync to decide whether the
 * cooldown is over.
 */
#include "directory_sync/change_detection/sync_rate_limiter.hpp"

#include <algorithm>

namespace korvel {

SyncRateLimiter::SyncRateLimiter(std::chrono::seconds min_sync_interval, std::optional<LocalDateTime> last_sync_time,
                                 bool pending)
    : min_sync_interval_(min_sync_interval), last_sync_time_(last_sync_time), pending_(pending) {}

bool SyncRateLimiter::should_sync_now(LocalDateTime now) const {
    return !last_sync_time_ || now - *last_sync_time_ >= min_sync_interval_;
}

double SyncRateLimiter::seconds_until_allowed(LocalDateTime now) const {
    if (should_sync_now(now)) return 0.0;
    // last_sync_time_ is set here, since without it the check above has returned. An interval of
    // 3600 s and a sync 600 s ago leave 3000.
    const std::chrono::duration<double> left = min_sync_interval_ - (now - *last_sync_time_);
    return std::max(0.0, left.count());
}

void SyncRateLimiter::mark_completed(LocalDateTime completed_at) {
    last_sync_time_ = completed_at;
    pending_ = false;
}

}  // namespace korvel
