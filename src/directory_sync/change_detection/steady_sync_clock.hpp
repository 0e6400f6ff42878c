#pragma once

#include <map>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "directory_sync/change_detection/abstract_sync_clock.hpp"

namespace korvel {

/// The real clock: local time from the system clock, timers on the event
/// loop's steady clock. Used on the event-loop thread only.
class SteadySyncClock : public AbstractSyncClock {
public:
    explicit SteadySyncClock(boost::asio::any_io_executor executor);
    ~SteadySyncClock() override;

    LocalDateTime now() const override;
    TimerId call_after(std::chrono::duration<double> delay, std::function<void()> fire) override;
    void cancel(TimerId id) override;

private:
    boost::asio::any_io_executor executor_;
    TimerId next_id_ = 1;
    using Timers = std::map<TimerId, std::shared_ptr<boost::asio::steady_timer>>;
    /// Shared with the waiting handlers, which may outlive the clock.
    std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
};

}  // namespace korvel
