#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "directory_sync/change_detection/local_date_time.hpp"

namespace korvel {

/// The wall clock and the timers of the sync orchestration, so that tests
/// can move time themselves.
class AbstractSyncClock {
public:
    using TimerId = std::uint64_t;

    virtual ~AbstractSyncClock() = default;

    /// The local wall-clock time now.
    virtual LocalDateTime now() const = 0;
    /// Calls `fire` on the event-loop thread once `delay` has passed, never
    /// inside this call.
    virtual TimerId call_after(std::chrono::duration<double> delay, std::function<void()> fire) = 0;
    /// The timer does not fire; nothing happens once it has fired.
    virtual void cancel(TimerId id) = 0;
};

}  // namespace korvel
