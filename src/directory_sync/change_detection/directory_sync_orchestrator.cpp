/*
 * Decides when a full directory sync runs and carries it out away from the event loop. Timers lead
 * to poll_tick_ or request_sync_, and both hand their work to submit_, which runs it on the pool
 * and posts the closure it returns back to the loop. There poll_done_ or sync_done_ updates the
 * state, so the state, the limiter and the flags need no lock. Workers share just the
 * mutex-guarded link with the orchestrator and get copies of whatever else they use. start() has
 * to follow construction, and wait_for_workers() stops everything before it waits.
 */
#include "directory_sync/change_detection/directory_sync_orchestrator.hpp"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "directory_sync/change_detection/steady_sync_clock.hpp"
#include "directory_sync/change_detection/usn_change_detector.hpp"
#include "exceptions/base_error.hpp"

namespace korvel {
namespace {

/// The file the runs write their lines to, named in the schedule line.
constexpr const char* DIRECTORY_SYNC_LOG_FILE_NAME = "korvel-directorysync.log";

/// Pools whose work was abandoned at the end: never destroyed, since that
/// would wait for their threads, and kept reachable for leak checkers.
void keep_abandoned(std::unique_ptr<boost::asio::thread_pool> pool) {
    static std::mutex mutex;
    // The vector is allocated and not deleted on purpose: a plain static vector would be destroyed
    // at process exit and would run the pool destructors after all.
    static auto* pools = new std::vector<std::unique_ptr<boost::asio::thread_pool>>();
    std::lock_guard lock(mutex);
    pools->push_back(std::move(pool));
}

/// The directory's watermark just before a run; nothing, with a warning,
/// when it cannot be read.
std::optional<std::int64_t> read_watermark_before_run(AbstractChangeDetector& detector, AbstractLogger& logger) {
    try {
        return detector.read_highest_committed_usn();
    } catch (...) {
        // The run goes ahead without a watermark; sync_done_ then leaves the previously stored one
        // in place.
        logger.warning("Could not read highestCommittedUSN before sync: " + error_message(std::current_exception()));
        return std::nullopt;
    }
}

// Pads to two places, so 7 becomes "07" and 12 stays "12".
std::string two_digits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

}  // namespace

// The constructor is private, which rules out make_shared. Ownership by a shared_ptr is required
// because the timers and tasks call weak_from_this(), which also yields nothing useful inside the
// constructor; hence the separate start().
std::shared_ptr<DirectorySyncOrchestrator> DirectorySyncOrchestrator::create(Parts parts) {
    return std::shared_ptr<DirectorySyncOrchestrator>(new DirectorySyncOrchestrator(std::move(parts)));
}

// The initialisers depend on the member order in the class: the store needs parts_, the state
// comes from the store, and the limiter takes its last sync time and pending flag from the loaded
// state, so a cooldown carries over a restart.
DirectorySyncOrchestrator::DirectorySyncOrchestrator(Parts parts)
    : parts_(std::move(parts)),
      store_(parts_.state_directory, parts_.logger),
      state_(store_.load()),
      limiter_(std::chrono::seconds(parts_.config->change_detection.min_sync_interval_seconds),
               state_.change_detection.last_sync_time(), state_.change_detection.sync_pending),
      change_detection_enabled_(parts_.config->change_detection.enabled &&
                                parts_.config->source_type == DirectorySyncSourceType::AD),
      link_(std::make_shared<WorkerLink>()),
      pool_(std::make_unique<boost::asio::thread_pool>(2)) {
    link_->loop = parts_.loop;
}

DirectorySyncOrchestrator::~DirectorySyncOrchestrator() {
    // An earlier wait_for_workers() leaves pool_ empty whether it joined or abandoned the work, so
    // the grace period is not spent twice.
    if (pool_) wait_for_workers(STOP_GRACE);
}

void DirectorySyncOrchestrator::start() {
    const auto& detection = parts_.config->change_detection;
    if (detection.enabled && parts_.config->source_type != DirectorySyncSourceType::AD) {
        parts_.logger->warning(
            "directory_sync.change_detection is set but source_type is not `ad`. Change detection polls are only "
            "supported for Active Directory and will stay disabled.");
    }
    if (change_detection_enabled_) {
        parts_.logger->info("AD change detection is enabled. Polling every " +
                            std::to_string(detection.poll_interval_seconds) + "s; full sync at most once every " +
                            std::to_string(detection.min_sync_interval_seconds) + "s.");
        // A zero delay makes the first poll due at once, yet it still runs after this call because
        // the clock does not fire inside call_after.
        arm_poll_timer_(std::chrono::seconds(0));
    } else {
        parts_.logger->info("AD change detection polls are disabled.");
    }
    schedule_safety_sync_();
}

void DirectorySyncOrchestrator::stop() {
    // Repeated calls are expected: the loop's shutdown action calls this, and so does
    // wait_for_workers().
    if (stopped_) return;
    stopped_ = true;
    if (syncing_ && parts_.stop_run) parts_.stop_run();
    if (poll_timer_) parts_.clock->cancel(*poll_timer_);
    if (safety_timer_) parts_.clock->cancel(*safety_timer_);
    poll_timer_.reset();
    safety_timer_.reset();
}

bool DirectorySyncOrchestrator::wait_for_workers(std::chrono::milliseconds limit) {
    stop();
    // A later call repeats the first outcome: true if the workers were joined, false if they were
    // abandoned.
    if (!pool_) return !abandoned_;
    bool idle = false;
    {
        std::unique_lock lock(link_->mutex);
        // The active count includes queued tasks as well as running ones. The lock is held again
        // when the wait returns, so no worker can post a result between the end of the wait and
        // the setting of closed.
        idle = link_->idle.wait_for(lock, limit, [this] { return link_->active == 0; });
        // whatever still runs must not reach the loop, which is ending
        link_->closed = true;
    }
    if (idle) {
        pool_->join();
        pool_.reset();
        return true;
    }
    // a blocked directory or MFA call would hold the process's exit for as
    // long as it lasts: its threads are left to the end of the process
    parts_.logger->warning("A directory sync poll or run is still in progress; the service stops without waiting "
                           "for it.");
    keep_abandoned(std::move(pool_));
    abandoned_ = true;
    return false;
}

void DirectorySyncOrchestrator::schedule_safety_sync_() {
    const auto [hour, minute] = SyncStateStore::get_or_create_schedule_time(
        state_, parts_.generate_schedule_time, std::span<const int>(EXCLUDED_HOURS));
    // Saved straight away, so that a newly drawn time is still the same after a restart.
    store_.save(state_);
    // Shows the time on a 12-hour dial, since the run comes in both halves of the day: hour 15 is
    // printed as 03, while 12 stays 12.
    const int dial_hour = hour <= 12 ? hour : hour - 12;
    parts_.logger->info("Your random, scheduled time for AD Sync is: " + two_digits(dial_hour) + ":" +
                        two_digits(minute) + " (am/pm)");
    const auto delay = get_schedule_delay(hour, minute, parts_.clock->now());
    // Fractions are dropped before the split: 5025.7 seconds becomes 5025 and prints as 1h 23m
    // 45s.
    const auto total = static_cast<long long>(std::floor(delay.count()));
    parts_.logger->info("Sync starts in " + std::to_string(total / 3600) + "h " + std::to_string(total % 3600 / 60) +
                        "m " + std::to_string(total % 60) +
                        "s and will run automatically in 12h intervals. To see the AD Sync results, see the logs/" +
                        DIRECTORY_SYNC_LOG_FILE_NAME + " file.");
    arm_safety_timer_(delay);
}

void DirectorySyncOrchestrator::arm_poll_timer_(std::chrono::duration<double> delay) {
    // The weak pointer keeps a waiting timer from prolonging the orchestrator's life.
    poll_timer_ = parts_.clock->call_after(delay, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || self->stopped_) return;
        // Armed again before the tick, so polling continues even when the tick returns early, and
        // poll_timer_ holds the id that stop() must cancel.
        self->arm_poll_timer_(std::chrono::seconds(self->parts_.config->change_detection.poll_interval_seconds));
        self->poll_tick_();
    });
}

void DirectorySyncOrchestrator::arm_safety_timer_(std::chrono::duration<double> delay) {
    safety_timer_ = parts_.clock->call_after(delay, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || self->stopped_) return;
        self->arm_safety_timer_(TIME_INTERVAL_IN_SECONDS);
        // Scheduled runs pass the same cooldown check as detected changes, so one that falls
        // inside the interval is marked as pending.
        self->request_sync_("scheduled");
    });
}

void DirectorySyncOrchestrator::poll_tick_() {
    // A tick that meets a poll or run in progress is dropped, not queued; the next tick tries
    // again.
    if (stopped_ || polling_ || syncing_) return;
    polling_ = true;
    // Copied here on the loop thread, because the worker must not read state_ while the loop may
    // change it.
    const auto stored_usn = state_.change_detection.highest_committed_usn;
    const auto stored_host = state_.change_detection.ldap_host;
    submit_([detector = parts_.detector, stored_usn, stored_host,
             weak = weak_from_this()]() -> std::function<void()> {
        try {
            ChangeCheckResult result = detector->check_for_changes(stored_usn, stored_host);
            return [weak, result] {
                if (const auto self = weak.lock()) self->poll_done_(result, nullptr);
            };
        } catch (...) {
            // The error travels to the loop as a value, so that poll_done_ can clear polling_
            // there.
            return [weak, error = std::current_exception()] {
                if (const auto self = weak.lock()) self->poll_done_({}, error);
            };
        }
    });
}

void DirectorySyncOrchestrator::poll_done_(const ChangeCheckResult& result, std::exception_ptr error) {
    // Cleared before any return; otherwise one failed poll would block all later ones.
    polling_ = false;
    if (error) {
        parts_.logger->error("AD change detection poll failed: " + error_message(error));
        return;
    }
    if (stopped_) return;
    const LocalDateTime now = parts_.clock->now();
    if (!result.changed) {
        // Serves a request remembered from the cooldown once the limiter allows it.
        if (limiter_.pending() && limiter_.should_sync_now(now)) request_sync_("pending");
        return;
    }
    const std::string reason = result.reason.value_or("change");
    parts_.logger->info("AD change detected (reason=" + reason + ").");
    request_sync_(reason);
}

void DirectorySyncOrchestrator::request_sync_(const std::string& reason) {
    // The request is dropped without being marked as pending. A change made during the run is
    // above the watermark read before it, so a later poll can still find it.
    if (syncing_) {
        parts_.logger->debug("Skipping sync request (" + reason + "): sync already in progress.");
        return;
    }
    const LocalDateTime now = parts_.clock->now();
    if (!limiter_.should_sync_now(now)) {
        // The limiter holds the flag for this process, and the saved state carries it over a
        // restart.
        limiter_.mark_pending();
        state_.change_detection.sync_pending = true;
        store_.save(state_);
        const auto remaining = static_cast<long long>(limiter_.seconds_until_allowed(now));
        parts_.logger->info("Sync requested (" + reason + ") but cooldown is active (" + std::to_string(remaining) +
                            "s remaining). Marked as pending.");
        return;
    }
    start_sync_(reason);
}

void DirectorySyncOrchestrator::start_sync_(const std::string& reason) {
    // Set on the loop before the work is queued, so a second request cannot start another run.
    syncing_ = true;
    parts_.logger->info("Starting full AD sync (reason=" + reason + ").");
    submit_([detector = parts_.detector, run = parts_.run, logger = parts_.logger,
             weak = weak_from_this()]() -> std::function<void()> {
        // Must come before run(). If 5000 is read and an entry changes at 5010 during the run,
        // storing 5000 lets the next poll see that change; a value read afterwards could hide it.
        const std::optional<std::int64_t> usn_before_run = read_watermark_before_run(*detector, *logger);
        try {
            const bool success = run();
            return [weak, success, usn_before_run] {
                if (const auto self = weak.lock()) self->sync_done_(success, usn_before_run, nullptr);
            };
        } catch (...) {
            return [weak, error = std::current_exception()] {
                if (const auto self = weak.lock()) self->sync_done_(false, std::nullopt, error);
            };
        }
    });
}

void DirectorySyncOrchestrator::sync_done_(bool success, std::optional<std::int64_t> usn_before_run,
                                           std::exception_ptr error) {
    syncing_ = false;
    if (error) {
        // Neither failure path touches the stored time, host or watermark, so the next poll
        // compares with the last successful sync.
        limiter_.mark_failed();
        parts_.logger->error("Full AD sync worker failed: " + error_message(error));
        return;
    }
    if (!success) {
        limiter_.mark_failed();
        parts_.logger->error("Full AD sync failed. Watermark was not advanced.");
        return;
    }
    // Taken after the run, so the minimum interval counts from its end and not from its start.
    const LocalDateTime now = parts_.clock->now();
    limiter_.mark_completed(now);
    auto& detection = state_.change_detection;
    detection.set_last_sync_time(now);
    detection.sync_pending = false;
    detection.ldap_host = parts_.config->auth_source->host.value_or("");
    // Without a new reading the older watermark stays, which may cause an extra sync but does not
    // skip changes.
    if (usn_before_run) detection.highest_committed_usn = usn_before_run;
    store_.save(state_);
    parts_.logger->info("Full AD sync finished successfully.");
}

void DirectorySyncOrchestrator::submit_(WorkerTask task) {
    {
        std::lock_guard lock(link_->mutex);
        // Counted before posting, so a wait that begins right afterwards already sees the queued
        // task.
        ++link_->active;
    }
    // Captures the link and not this, because the task may outlive the orchestrator.
    boost::asio::post(*pool_, [link = link_, task = std::move(task)] {
        std::function<void()> done;
        try {
            done = task();
        } catch (...) {
            // the tasks catch their own errors; nothing is left to report
        }
        // Taken after the task, so long work does not hold the mutex. Posting and counting down
        // under one lock means that a waiter who sees zero knows the results have already been
        // posted.
        std::lock_guard lock(link->mutex);
        if (done && !link->closed) boost::asio::post(link->loop, std::move(done));
        --link->active;
        link->idle.notify_all();
    });
}

std::shared_ptr<DirectorySyncOrchestrator> schedule(EventLoop& loop, SyncRunFunction run, std::function<void()> stop_run,
                                                    std::shared_ptr<const DirectorySyncConfig> config,
                                                    LoggerPtr logger, const std::filesystem::path& data_dir) {
    DirectorySyncOrchestrator::Parts parts;
    parts.loop = loop.context().get_executor();
    parts.run = std::move(run);
    parts.stop_run = std::move(stop_run);
    // Built before config and logger are moved from below.
    parts.detector = std::make_shared<UsnChangeDetector>(*config, logger);
    parts.config = std::move(config);
    parts.logger = std::move(logger);
    parts.clock = std::make_shared<SteadySyncClock>(parts.loop);
    parts.state_directory = data_dir;
    auto orchestrator = DirectorySyncOrchestrator::create(std::move(parts));
    orchestrator->start();
    // The loop holds a weak pointer, so the caller must keep the returned one: releasing it
    // destroys the orchestrator and ends the schedule.
    loop.add_before_shutdown([weak = std::weak_ptr<DirectorySyncOrchestrator>(orchestrator)] {
        if (const auto self = weak.lock()) self->stop();
    });
    return orchestrator;
}

}  // namespace korvel
