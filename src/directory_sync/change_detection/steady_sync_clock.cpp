#include "directory_sync/change_detection/steady_sync_clock.hpp"

#include <utility>

namespace korvel {

SteadySyncClock::SteadySyncClock(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

SteadySyncClock::~SteadySyncClock() {
    for (auto& [id, timer] : *timers_) timer->cancel();
}

LocalDateTime SteadySyncClock::now() const { return local_now(); }

AbstractSyncClock::TimerId SteadySyncClock::call_after(std::chrono::duration<double> delay,
                                                       std::function<void()> fire) {
    const TimerId id = next_id_++;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor_);
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    timers_->emplace(id, timer);
    // the handler holds the timer and only a weak reference to the clock's
    // table, so the clock may go first
    timer->async_wait([weak = std::weak_ptr<Timers>(timers_), id, fire = std::move(fire)](
                          const boost::system::error_code& ec) {
        const auto timers = weak.lock();
        if (ec || !timers || timers->erase(id) == 0) return;  // cancelled, or the clock is gone
        fire();
    });
    return id;
}

void SteadySyncClock::cancel(TimerId id) {
    const auto found = timers_->find(id);
    if (found == timers_->end()) return;
    found->second->cancel();
    timers_->erase(found);
}

}  // namespace korvel
