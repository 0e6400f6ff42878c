#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "directory_sync/change_detection/abstract_sync_clock.hpp"

namespace korvel::test {

/// The directory sync's clock under a test's control: time moves only in
/// advance(), and the timers that come due fire in order of their due time,
/// each with the clock set to its own time, on the calling thread.
class ManualSyncClock : public AbstractSyncClock {
public:
    explicit ManualSyncClock(LocalDateTime start) : now_(start) {}

    LocalDateTime now() const override { return now_; }

    TimerId call_after(std::chrono::duration<double> delay, std::function<void()> fire) override {
        const TimerId id = next_id_++;
        timers_.push_back({now_ + std::chrono::duration_cast<std::chrono::microseconds>(delay), id, std::move(fire)});
        return id;
    }

    void cancel(TimerId id) override {
        std::erase_if(timers_, [id](const Timer& timer) { return timer.id == id; });
    }

    /// Moves time on by `step`; `settle` runs after each timer that fired.
    void advance(std::chrono::microseconds step, const std::function<void()>& settle) {
        const LocalDateTime target = now_ + step;
        while (true) {
            auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                return a.due != b.due ? a.due < b.due : a.id < b.id;
            });
            if (next == timers_.end() || next->due > target) break;
            now_ = std::max(now_, next->due);
            auto fire = std::move(next->fire);
            timers_.erase(next);
            fire();
            settle();
        }
        now_ = target;
    }

    std::size_t timer_count() const { return timers_.size(); }

private:
    struct Timer {
        LocalDateTime due;
        TimerId id;
        std::function<void()> fire;
    };
    LocalDateTime now_;
    TimerId next_id_ = 1;
    std::vector<Timer> timers_;
};

/// A local date and time.
inline LocalDateTime local_date_time(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    using namespace std::chrono;
    return LocalDateTime{local_days{year{y} / mo / d}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s}};
}

}  // namespace korvel::test
