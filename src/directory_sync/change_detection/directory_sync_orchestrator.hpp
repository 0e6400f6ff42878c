#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/model/directory_sync_config.hpp"
#include "directory_sync/change_detection/abstract_change_detector.hpp"
#include "directory_sync/change_detection/abstract_sync_clock.hpp"
#include "directory_sync/change_detection/directory_sync_state.hpp"
#include "directory_sync/change_detection/sync_rate_limiter.hpp"
#include "directory_sync/change_detection/sync_schedule.hpp"
#include "directory_sync/change_detection/sync_state_store.hpp"
#include "logging/abstract_logger.hpp"
#include "net/event_loop.hpp"

namespace korvel {

/// One full directory sync run: true on success. Called on a worker thread.
using SyncRunFunction = std::function<bool()>;

/// Runs the directory sync inside the service without an operator: twice a
/// day at a start time drawn once and kept in the state file, and, for
/// Active Directory with change detection on, whenever a poll finds a
/// relevant change. Full syncs keep the section's minimum interval apart; a
/// request inside it is remembered (also across restarts) and served by
/// the first poll after the cooldown that finds no change of its own.
///
/// Decisions, the state, the rate limiter and the timers live on the event
/// loop; polls and runs go to a pool of two worker threads (at most one poll
/// and one run at a time) and post their results back to the loop.
///
/// Stopping: stop() (a before-shutdown action of the loop) cancels the
/// timers, starts no further work and asks a run in progress to end after
/// its current step. wait_for_workers() then gives work in progress a short
/// grace and, if it is still busy (a directory or MFA call that does not
/// end), leaves it behind so that it cannot hold up the process's exit: it
/// never reaches the loop again.
class DirectorySyncOrchestrator : public std::enable_shared_from_this<DirectorySyncOrchestrator> {
public:
    /// What the orchestration is made of; tests put in their own clock,
    /// detector, run and start-time generator.
    struct Parts {
        /// The event loop's executor: completions of worker tasks run here.
        boost::asio::any_io_executor loop;
        SyncRunFunction run;
        /// Asks a run in progress to end early (any thread); may be empty.
        std::function<void()> stop_run;
        std::shared_ptr<const DirectorySyncConfig> config;
        /// The service logger: orchestration lines go to the main log.
        LoggerPtr logger;
        std::shared_ptr<AbstractSyncClock> clock;
        std::shared_ptr<AbstractChangeDetector> detector;
        /// Where the state file lives (the program data directory).
        std::filesystem::path state_directory;
        ScheduleTimeGenerator generate_schedule_time = generate_random_hour_and_minute;
    };

    /// How long the process waits at its end for a poll or run in progress.
    static constexpr std::chrono::seconds STOP_GRACE{5};

    /// Loads the state; nothing runs before start().
    static std::shared_ptr<DirectorySyncOrchestrator> create(Parts parts);
    /// Waits up to STOP_GRACE for work in progress, then leaves it behind.
    ~DirectorySyncOrchestrator();
    DirectorySyncOrchestrator(const DirectorySyncOrchestrator&) = delete;
    DirectorySyncOrchestrator& operator=(const DirectorySyncOrchestrator&) = delete;

    /// Starts polling (when change detection is enabled) and schedules the
    /// twice-daily run. On the loop thread.
    void start();
    /// Cancels the timers and asks a run in progress to end early; no new
    /// poll or run starts. Results of work in progress that arrive while the
    /// loop still runs are still recorded. On the loop thread.
    void stop();
    /// After the loop has ended (or on the loop thread): stops, then waits up
    /// to `limit` for work in progress.
    /// True when none is left (the workers are joined); false when a poll
    /// or run is still busy, which is then abandoned: it is never joined and
    /// its result is dropped.
    bool wait_for_workers(std::chrono::milliseconds limit);

    bool change_detection_enabled() const { return change_detection_enabled_; }
    const DirectorySyncState& state() const { return state_; }
    const SyncRateLimiter& limiter() const { return limiter_; }
    bool polling() const { return polling_; }
    bool syncing() const { return syncing_; }

private:
    /// Shared with the worker tasks, which may outlive the orchestrator.
    struct WorkerLink {
        std::mutex mutex;
        std::condition_variable idle;
        int active = 0;
        /// Set once the orchestrator has given up on its workers: results
        /// are no longer posted to the loop.
        bool closed = false;
        boost::asio::any_io_executor loop;
    };
    /// Work for a worker thread; returns what then runs on the loop.
    using WorkerTask = std::function<std::function<void()>()>;

    explicit DirectorySyncOrchestrator(Parts parts);

    void schedule_safety_sync_();
    void arm_poll_timer_(std::chrono::duration<double> delay);
    void arm_safety_timer_(std::chrono::duration<double> delay);
    void poll_tick_();
    void poll_done_(const ChangeCheckResult& result, std::exception_ptr error);
    void request_sync_(const std::string& reason);
    void start_sync_(const std::string& reason);
    void sync_done_(bool success, std::optional<std::int64_t> usn_before_run, std::exception_ptr error);
    void submit_(WorkerTask task);

    Parts parts_;
    SyncStateStore store_;
    DirectorySyncState state_;
    SyncRateLimiter limiter_;
    bool change_detection_enabled_ = false;
    bool polling_ = false;
    bool syncing_ = false;
    bool stopped_ = false;
    bool abandoned_ = false;
    std::optional<AbstractSyncClock::TimerId> poll_timer_;
    std::optional<AbstractSyncClock::TimerId> safety_timer_;
    std::shared_ptr<WorkerLink> link_;
    /// Two threads: one poll and one run at a time. Kept, never destroyed,
    /// when its work is abandoned.
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

/// Creates the orchestration of the directory sync section `config` with
/// the real clock and the USN change detector, starts it, and makes the
/// loop's stop stop it. `run` is one full sync run and `stop_run` asks it to
/// end early; the state file lives in `data_dir`.
std::shared_ptr<DirectorySyncOrchestrator> schedule(EventLoop& loop, SyncRunFunction run, std::function<void()> stop_run,
                                                    std::shared_ptr<const DirectorySyncConfig> config,
                                                    LoggerPtr logger, const std::filesystem::path& data_dir);

}  // namespace korvel
