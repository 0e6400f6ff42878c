#pragma once

#include <chrono>
#include <optional>

#include "directory_sync/change_detection/local_date_time.hpp"

namespace korvel {

/// Keeps full syncs a minimum time apart and remembers a request that had
/// to wait for the end of the cooldown.
class SyncRateLimiter {
public:
    SyncRateLimiter(std::chrono::seconds min_sync_interval, std::optional<LocalDateTime> last_sync_time,
                    bool pending);

    /// True without a last sync, or once the minimum interval since it has passed.
    bool should_sync_now(LocalDateTime now) const;
    /// Seconds until a sync is allowed; 0 when it is allowed now.
    double seconds_until_allowed(LocalDateTime now) const;

    void mark_pending() { pending_ = true; }
    /// A successful sync at `completed_at`: the cooldown starts, the pending request is served.
    void mark_completed(LocalDateTime completed_at);
    /// A failed sync changes nothing: the cooldown still runs from the last success.
    void mark_failed() {}

    bool pending() const { return pending_; }
    std::optional<LocalDateTime> last_sync_time() const { return last_sync_time_; }

private:
    std::chrono::seconds min_sync_interval_;
    std::optional<LocalDateTime> last_sync_time_;
    bool pending_;
};

}  // namespace korvel
