// The sync orchestration with a clock the test moves: the twice-daily run
// at a start time drawn once, polls and the minimum gap between full syncs,
// requests that meet a run in progress, failures, and stopping. The polls
// and runs really go to the worker threads; the directory and the run are
// fakes.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "directory_sync/change_detection/directory_sync_orchestrator.hpp"
#include "directory_sync/change_detection/sync_schedule.hpp"
#include "support/capturing_logger.hpp"
#include "support/manual_sync_clock.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CapturingLogger;
using test::TempDir;
using ManualClock = test::ManualSyncClock;

LocalDateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    return test::local_date_time(y, mo, d, h, mi, s);
}

/// A directory reduced to its watermark: any watermark above the stored
/// one is a modification.
class FakeDetector : public AbstractChangeDetector {
public:
    // The order of the checks decides the reason: another host wins over a missing watermark, and
    // both win over comparing numbers. With the default 5000, a stored 5000 means no change; after
    // set_current(5001) the same stored value gives "modify". Only the last two outcomes return a
    // watermark.
    ChangeCheckResult check_for_changes(std::optional<std::int64_t> stored_usn,
                                        const std::optional<std::string>& stored_host) override {
        std::lock_guard lock(mutex_);
        // Recorded before the error is thrown, so a failed poll still counts as a check.
        checks_.emplace_back(stored_usn, stored_host);
        if (poll_error_) throw std::runtime_error(*poll_error_);
        if (stored_host && *stored_host != "dc1.corp.test") return {true, "host_changed", std::nullopt, false};
        if (!stored_usn) return {true, "baseline", std::nullopt, false};
        if (current_ <= *stored_usn) return {false, std::nullopt, current_, false};
        return {true, "modify", current_, false};
    }

    // Stands for the read made before a run. It has two separate ways to give no watermark, an
    // exception and an empty result, because the orchestrator logs a warning for the first.
    std::optional<std::int64_t> read_highest_committed_usn() override {
        std::lock_guard lock(mutex_);
        if (read_error_) throw std::runtime_error(*read_error_);
        if (no_watermark_) return std::nullopt;
        return current_;
    }

    void set_current(std::int64_t usn) {
        std::lock_guard lock(mutex_);
        current_ = usn;
    }
    // An error stays in force for all later polls until it is replaced; passing std::nullopt makes
    // polls work again.
    void fail_polls(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        poll_error_ = std::move(error);
    }
    void fail_reads(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        read_error_ = std::move(error);
    }
    void without_watermark() {
        std::lock_guard lock(mutex_);
        no_watermark_ = true;
    }
    // Returns a copy made under the lock, so a test can look at it while a worker thread adds
    // another entry.
    std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> checks() const {
        std::lock_guard lock(mutex_);
        return checks_;
    }

private:
    // The test thread changes these fields while worker threads read them, so each access takes
    // this lock. It is mutable because checks() is const.
    mutable std::mutex mutex_;
    std::int64_t current_ = 5000;
    std::optional<std::string> poll_error_;
    std::optional<std::string> read_error_;
    bool no_watermark_ = false;
    std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::string>>> checks_;
};

/// The run: succeeds, fails or throws as told, and can be held until released.
class FakeRun {
public:
    // The call is counted before it can block, so calls() already includes a held run. An error
    // set through answer() wins over the result, and both are read after the hold ends, so they
    // may still be changed while the run is held.
    bool operator()() {
        std::unique_lock lock(mutex_);
        ++calls_;
        if (hold_) {
            waiting_ = true;
            // Waiting gives up the mutex, which lets the test call release(), calls() and
            // waiting() meanwhile. The predicate keeps a spurious wakeup from ending the hold.
            changed_.wait(lock, [this] { return !hold_; });
            waiting_ = false;
        }
        if (error_) throw std::runtime_error(*error_);
        return result_;
    }

    // Must be called before the run starts; a run already past its check of the flag is not
    // stopped. It stays set for later runs until release().
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    // Clears the waiting mark here instead of leaving it to the woken worker. Otherwise a settle()
    // right after release() could still see the run as held and return before its result had
    // arrived.
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
            // from now on the run counts as going on, not as held
            waiting_ = false;
        }
        changed_.notify_all();
    }
    // Sets the outcome of later runs. With an error the run throws and the result is not used, as
    // in answer(true, "boom"). Leaving the error out clears an earlier one.
    void answer(bool result, std::optional<std::string> error = std::nullopt) {
        std::lock_guard lock(mutex_);
        result_ = result;
        error_ = std::move(error);
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool hold_ = false;
    bool waiting_ = false;
    bool result_ = true;
    std::optional<std::string> error_;
};

// The test thread drives both the loop and the clock, while polls and runs happen on real worker
// threads. A test changes config, drawn or the fakes, calls start(), and then moves time with
// advance().
class DirectorySyncOrchestratorTest : public ::testing::Test {
protected:
    // The host equals the one FakeDetector expects; another name would make polls report
    // "host_changed" once it was stored. Polls every 60 s and a gap of 600 s are the numbers
    // behind the times checked in the tests.
    DirectorySyncOrchestratorTest() {
        auto source = std::make_shared<LdapAuthSourceConfig>();
        source->name = "ad";
        source->host = "dc1.corp.test";
        config.auth_source = source;
        config.change_detection.enabled = true;
        config.change_detection.poll_interval_seconds = 60;
        config.change_detection.min_sync_interval_seconds = 600;
    }

    ~DirectorySyncOrchestratorTest() override {
        // Comes before the wait, because a run still held would otherwise use up the full 20
        // seconds and never end.
        run->release();
        if (orchestrator) orchestrator->wait_for_workers(20s);
    }

    /// A new orchestration over the same state directory, started.
    void start() {
        // The old orchestration is finished and destroyed before a new one opens the same state
        // directory, so two of them never write the state file at once. Calling start() twice
        // therefore acts as a restart.
        if (orchestrator) orchestrator->wait_for_workers(20s);
        orchestrator.reset();
        DirectorySyncOrchestrator::Parts parts;
        parts.loop = io.get_executor();
        // The closure owns a share of the fake, so the run object lives as long as anything may
        // still call it.
        parts.run = [run = run] { return (*run)(); };
        parts.stop_run = [this] { ++stop_requests; };
        // A copy is taken here, so changes to config take effect only at the next start().
        parts.config = std::make_shared<const DirectorySyncConfig>(config);
        parts.logger = logger;
        parts.clock = clock;
        parts.detector = detector;
        parts.state_directory = dir.path();
        // Replaces the random draw with a fixed time and counts the calls, which lets a test show
        // that a restart does not draw again.
        parts.generate_schedule_time = [this](std::span<const int>) {
            ++draws;
            return drawn;
        };
        orchestrator = DirectorySyncOrchestrator::create(std::move(parts));
        orchestrator->start();
    }

    /// Lets the workers' results come back to the loop (a held run stays held).
    void settle() {
        // A run held by the test cannot finish, so it counts as settled once it is really waiting.
        // Without that second condition a test with a held run would wait for a result that cannot
        // come.
        test::run_until(io, [this] {
            return !orchestrator->polling() && (!orchestrator->syncing() || run->waiting());
        });
        ASSERT_FALSE(orchestrator->polling());
    }

    // Settling is handed to the clock, so results from the workers are taken in as part of the
    // move and a test can check state right afterwards. A step of 0s fires what is already due,
    // such as the first poll after start().
    void advance(std::chrono::microseconds step) {
        clock->advance(step, [this] { settle(); });
    }

    std::size_t count(const std::string& message) const { return logger->count(message); }
    std::string last_sync_at() const {
        // The placeholder turns a missing time into a readable mismatch instead of an exception
        // from an empty optional.
        return orchestrator->state().change_detection.last_sync_at.value_or("(none)");
    }
    /// The state as a new orchestration loads it from the file.
    DirectorySyncState stored_state() const { return SyncStateStore(dir.path(), logger).load(); }

    asio::io_context io;
    /// The loop waits for the workers' results instead of running out of work.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // Every run time expected in the fixture's tests is counted from this moment, 02:00 on 1 May.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at(2024, 5, 1, 2, 0));
    std::shared_ptr<FakeDetector> detector = std::make_shared<FakeDetector>();
    std::shared_ptr<FakeRun> run = std::make_shared<FakeRun>();
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    TempDir dir;
    DirectorySyncConfig config;
    // 15:30 lies 13 h 30 min after the clock's start, so tests that move only some minutes never
    // meet the scheduled run unless they set another time.
    std::pair<int, int> drawn{15, 30};
    int draws = 0;
    int stop_requests = 0;
    // Declared last and so destroyed first, while the loop, the clock and the state directory it
    // was given still exist.
    std::shared_ptr<DirectorySyncOrchestrator> orchestrator;
};

TEST_F(DirectorySyncOrchestratorTest, TheStartTimeIsDrawnOnceAndKeptAcrossRestarts) {
    config.change_detection.enabled = false;
    start();
    // The log names the time in twelve-hour form because runs come twice a day, so 15:30 shows as
    // 03:30. The first run is still at 15:30: from 02:00 that is 13 h 30 min, not the 1 h 30 min
    // to 03:30.
    const std::vector<std::string> lines{
        "AD change detection polls are disabled.",
        "Your random, scheduled time for AD Sync is: 03:30 (am/pm)",
        "Sync starts in 13h 30m 0s and will run automatically in 12h intervals. To see the AD Sync results, see the "
        "logs/korvel-directorysync.log file."};
    EXPECT_EQ(logger->messages(), lines);
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(stored_state().schedule_start_hour, 15);
    EXPECT_EQ(stored_state().schedule_start_minute, 30);

    logger->clear();
    // If the restart drew again, the log would now name 09:45. The same lines as before show that
    // the time came from the state file.
    drawn = {9, 45};
    start();
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(logger->messages(), lines);
}

TEST_F(DirectorySyncOrchestratorTest, ScheduledRunsComeTwiceADayFromTheFirstStart) {
    config.change_detection.enabled = false;
    start();
    const std::string scheduled = "Starting full AD sync (reason=scheduled).";
    // Stops at 15:29:59, one second before the drawn time, to show that the run does not come
    // early.
    advance(13h + 29min + 59s);
    EXPECT_EQ(run->calls(), 0);
    advance(1s);
    EXPECT_EQ(run->calls(), 1);
    EXPECT_EQ(last_sync_at(), "2024-05-01T15:30:00");
    // The next slot is 12 hours after the first, which is 03:30 on the following day. The interval
    // is far longer than the 600 s gap, so the limiter never holds back a scheduled run here.
    advance(12h);
    EXPECT_EQ(run->calls(), 2);
    EXPECT_EQ(last_sync_at(), "2024-05-02T03:30:00");
    advance(12h);
    EXPECT_EQ(run->calls(), 3);
    EXPECT_EQ(count(scheduled), 3u);
    EXPECT_EQ(count("Full AD sync finished successfully."), 3u);
    // without polls the watermark is still read before each run
    EXPECT_EQ(stored_state().change_detection.highest_committed_usn, 5000);
    EXPECT_EQ(stored_state().change_detection.ldap_host, "dc1.corp.test");
    EXPECT_TRUE(detector->checks().empty());
}

// Follows one change over time: the first run ends at 02:00, the change is seen at 02:04 and the
// second run comes at 02:10, when the gap has passed.
TEST_F(DirectorySyncOrchestratorTest, AChangeInsideTheMinimumGapWaitsAndIsServedAfterIt) {
    start();
    EXPECT_TRUE(logger->has(LogLevel::INFO,
                            "AD change detection is enabled. Polling every 60s; full sync at most once every 600s."));
    advance(0s);  // the first poll: no watermark yet
    EXPECT_TRUE(logger->has(LogLevel::INFO, "AD change detected (reason=baseline)."));
    EXPECT_EQ(run->calls(), 1);
    EXPECT_EQ(last_sync_at(), "2024-05-01T02:00:00");
    EXPECT_EQ(orchestrator->state().change_detection.highest_committed_usn, 5000);

    advance(3min);
    // One poll at 02:00 and one each at 02:01, 02:02 and 02:03. The last was given the watermark
    // and host that the first run stored.
    EXPECT_EQ(detector->checks().size(), 4u);
    EXPECT_EQ(detector->checks().back(), std::make_pair(std::optional<std::int64_t>(5000),
                                                         std::optional<std::string>("dc1.corp.test")));
    detector->set_current(5001);
    // At 02:04 the last success is 240 s old, so 600 - 240 = 360 s remain. The pending mark is
    // also written to the file, so it outlasts a restart.
    advance(1min);
    EXPECT_TRUE(logger->has(LogLevel::INFO, "AD change detected (reason=modify)."));
    EXPECT_TRUE(logger->has(LogLevel::INFO,
                            "Sync requested (modify) but cooldown is active (360s remaining). Marked as pending."));
    EXPECT_EQ(run->calls(), 1);
    EXPECT_TRUE(stored_state().change_detection.sync_pending);

    // the change is still there at every poll; each one is marked pending again
    advance(5min);
    // It is now 02:09 and 540 s have passed, still short of 600.
    EXPECT_EQ(run->calls(), 1);
    advance(1min);
    // At 02:10 exactly 600 s have passed and the run is allowed. Its reason is "modify" and not
    // "pending", because this poll found the change itself.
    EXPECT_EQ(run->calls(), 2);
    EXPECT_TRUE(logger->has(LogLevel::INFO, "Starting full AD sync (reason=modify)."));
    EXPECT_FALSE(stored_state().change_detection.sync_pending);
    EXPECT_EQ(stored_state().change_detection.highest_committed_usn, 5001);
    EXPECT_EQ(stored_state().change_detection.last_sync_at, "2024-05-01T02:10:00");
}

TEST_F(DirectorySyncOrchestratorTest, APendingRequestIsServedByTheFirstQuietPollAfterTheCooldown) {
    config.change_detection.enabled = false;
    drawn = {2, 0};  // the scheduled run comes at once
    start();
    advance(0s);
    EXPECT_EQ(run->calls(), 1);

    // a restart inside the cooldown with a pending mark and change detection
    // on: neither the scheduled tick nor the quiet polls may run before the
    // cooldown ends, and the first quiet poll after it serves the mark
    config.change_detection.enabled = true;
    // The mark is written into the file by hand: the directory does not change in this test, so no
    // poll would set it.
    DirectorySyncState state = stored_state();
    state.change_detection.sync_pending = true;
    SyncStateStore(dir.path(), logger).save(state);
    // The stored schedule is 02:00, so the scheduled run is due again at once after this restart.
    // The time of the last success comes from the file too, and that is what holds it back.
    start();
    EXPECT_TRUE(orchestrator->limiter().pending());
    // Polls up to 02:09 find 5000 against a stored 5000, so none of them reports a change. Only
    // the mark can cause the next run.
    advance(9min);
    EXPECT_EQ(run->calls(), 1);
    advance(1min);
    EXPECT_EQ(run->calls(), 2);
    EXPECT_TRUE(logger->has(LogLevel::INFO, "Starting full AD sync (reason=pending)."));
    EXPECT_FALSE(orchestrator->limiter().pending());
}

TEST_F(DirectorySyncOrchestratorTest, RequestsDuringARunAreDroppedAndAChangeDuringItIsFoundAgain) {
    drawn = {2, 15};
    start();
    // The hold is set before time moves, so the run started by the first poll is sure to block.
    run->hold();
    advance(0s);  // baseline: the run starts and is held
    ASSERT_TRUE(orchestrator->syncing());
    // The watermark 5000 was read before the run began, so this higher value belongs to the time
    // after that read and must not be stored by this run.
    detector->set_current(5100);  // a change while the run goes on

    advance(15min);
    // polls while the run goes on are skipped; the scheduled tick is dropped
    EXPECT_EQ(detector->checks().size(), 1u);
    EXPECT_TRUE(logger->has(LogLevel::DEBUG, "Skipping sync request (scheduled): sync already in progress."));
    // A request that meets a run in progress is dropped, not kept for later. This differs from one
    // that meets the cooldown, which is marked as pending.
    EXPECT_FALSE(orchestrator->limiter().pending());

    run->release();
    settle();
    EXPECT_EQ(run->calls(), 1);
    // the watermark read before the run is what is stored
    EXPECT_EQ(orchestrator->state().change_detection.highest_committed_usn, 5000);
    // The time stored is that of the run's end, 02:15, not its start at 02:00. The cooldown counts
    // from there.
    EXPECT_EQ(last_sync_at(), "2024-05-01T02:15:00");

    // This poll is at 02:16, 60 s after the run ended, which leaves 540 s. It finds 5100 above the
    // stored 5000; had the run stored a watermark read at its end, the change would have been
    // lost.
    advance(1min);
    EXPECT_TRUE(logger->has(LogLevel::INFO, "AD change detected (reason=modify)."));
    EXPECT_TRUE(logger->has(LogLevel::INFO,
                            "Sync requested (modify) but cooldown is active (540s remaining). Marked as pending."));
    // Reaches 02:25, exactly 600 s after the end of the first run.
    advance(9min);
    EXPECT_EQ(run->calls(), 2);
    EXPECT_EQ(orchestrator->state().change_detection.highest_committed_usn, 5100);
}

TEST_F(DirectorySyncOrchestratorTest, FailuresAreLoggedAndMoveNothing) {
    run->answer(false);
    start();
    advance(0s);
    EXPECT_TRUE(logger->has(LogLevel::ERROR, "Full AD sync failed. Watermark was not advanced."));
    // Neither time, host nor watermark was stored. With no success there is no cooldown either, so
    // the poll a minute later may run again.
    EXPECT_EQ(orchestrator->state().change_detection, ChangeDetectionState{});
    // the next poll still sees no watermark and tries again
    advance(1min);
    EXPECT_EQ(run->calls(), 2);
    EXPECT_EQ(count("Starting full AD sync (reason=baseline)."), 2u);

    // A run that throws is logged with its message, unlike one that returns false. The in-progress
    // mark must still be cleared, or each later request would be dropped.
    run->answer(true, std::string("boom"));
    advance(1min);
    EXPECT_TRUE(logger->has(LogLevel::ERROR, "Full AD sync worker failed: boom"));
    EXPECT_FALSE(orchestrator->syncing());

    // a run that succeeds without a watermark read keeps the stored watermark
    run->answer(true);
    detector->fail_reads(std::string("directory down"));
    // The failed read only gives a warning and the run goes ahead. The host is stored on success,
    // but the watermark stays empty as it was before.
    advance(1min);
    EXPECT_TRUE(logger->has(LogLevel::WARNING, "Could not read highestCommittedUSN before sync: directory down"));
    EXPECT_TRUE(logger->has(LogLevel::INFO, "Full AD sync finished successfully."));
    EXPECT_EQ(orchestrator->state().change_detection.highest_committed_usn, std::nullopt) << logger->dump();
    EXPECT_EQ(orchestrator->state().change_detection.ldap_host, "dc1.corp.test");

    detector->fail_polls(std::string("LDAP: Connection failed due to exceeded timeout."));
    // Polls at 02:04 and 02:05 both fail, which shows that a failure does not end the polling. A
    // failed poll asks for no run, so the count stays at the four runs made before.
    advance(2min);
    EXPECT_EQ(count("AD change detection poll failed: LDAP: Connection failed due to exceeded timeout."), 2u);
    EXPECT_EQ(run->calls(), 4);
}

// Change detection stays enabled in the config, but the source type overrides it. The scheduled
// run at 03:00, one hour after the start, still takes place and succeeds with no watermark to
// store.
TEST_F(DirectorySyncOrchestratorTest, WithoutActiveDirectoryThereAreNoPolls) {
    config.source_type = DirectorySyncSourceType::OPEN_LDAP;
    detector->without_watermark();
    drawn = {3, 0};
    start();
    EXPECT_TRUE(logger->has(LogLevel::WARNING,
                            "directory_sync.change_detection is set but source_type is not `ad`. Change detection "
                            "polls are only supported for Active Directory and will stay disabled."));
    EXPECT_TRUE(logger->has(LogLevel::INFO, "AD change detection polls are disabled."));
    advance(1h);
    EXPECT_TRUE(detector->checks().empty());
    EXPECT_EQ(run->calls(), 1);
    EXPECT_EQ(orchestrator->state().change_detection.highest_committed_usn, std::nullopt);
}

TEST_F(DirectorySyncOrchestratorTest, StopEndsTheTimersAndARunThatDoesNotEndIsLeftBehind) {
    start();
    run->hold();
    advance(0s);
    ASSERT_TRUE(run->waiting());
    // stop() cancels the timers and asks the run to end, but does not wait for it; the fake only
    // counts that request and stays held.
    orchestrator->stop();
    EXPECT_EQ(stop_requests, 1);  // the run is asked to end early
    EXPECT_EQ(clock->timer_count(), 0u);
    advance(24h);
    // The one check is the poll that started the run; a whole day adds no other.
    EXPECT_EQ(detector->checks().size(), 1u);

    // The run is still held, so a short real wait must end in false. The limit is real time, not
    // the manual clock.
    EXPECT_FALSE(orchestrator->wait_for_workers(50ms));
    EXPECT_TRUE(logger->has(LogLevel::WARNING,
                            "A directory sync poll or run is still in progress; the service stops without waiting "
                            "for it."));
    run->release();
    // its result never reaches the loop
    io.restart();
    // A stopped io_context would return at once without the restart above. syncing() staying true
    // shows that the loop took in no result, although the worker has been released.
    io.run_for(50ms);
    EXPECT_TRUE(orchestrator->syncing());
    EXPECT_EQ(count("Full AD sync finished successfully."), 0u);
}

TEST_F(DirectorySyncOrchestratorTest, AFinishedRunIsWaitedForAtTheEnd) {
    start();
    advance(0s);
    EXPECT_TRUE(orchestrator->wait_for_workers(20s));
    // With nothing left running, even a limit of zero gives true.
    EXPECT_TRUE(orchestrator->wait_for_workers(0s));
}

// The slots are the given time today and each 12 hours after it; the first one not before now is
// taken. For 01:00 at 02:00, today's slot has passed and the next is 13:00, giving 11 h. For 00:00
// at 23:59:59, both 00:00 and 12:00 have passed, so the slot is the next midnight, one second
// away.
TEST(SyncSchedule, TheFirstRunIsTheNextSlotThatIsNotInThePast) {
    struct Case {
        int hour, minute;
        LocalDateTime now;
        std::chrono::seconds delay;
    };
    for (const Case& c : {
             Case{15, 30, at(2024, 5, 1, 2, 0), 13h + 30min},  // not 03:30 today
             Case{3, 30, at(2024, 5, 1, 2, 0), 1h + 30min},
             Case{1, 0, at(2024, 5, 1, 2, 0), 11h},      // 13:00 today
             Case{14, 0, at(2024, 5, 1, 15, 0), 11h},    // 02:00 tomorrow
             Case{12, 15, at(2024, 5, 1, 12, 15), 0s},   // this very moment
             Case{0, 0, at(2024, 5, 1, 23, 59, 59), 1s}, // midnight
         }) {
        EXPECT_EQ(get_schedule_delay(c.hour, c.minute, c.now), std::chrono::duration<double>(c.delay))
            << c.hour << ":" << c.minute;
    }
}

// Checks a random function by many draws: 2000 spread evenly over 20 hours would be about 100 for
// each, so an allowed hour that never turns up points to an error and not to chance.
TEST(SyncSchedule, DrawnTimesAvoidTheExcludedHoursAndUseQuarterHours) {
    std::vector<int> hours_seen(24, 0);
    for (int i = 0; i < 2000; ++i) {
        const auto [hour, minute] = generate_random_hour_and_minute(EXCLUDED_HOURS);
        // The two range checks are fatal because the hour is used as an index into the 24 counters
        // just below.
        ASSERT_GE(hour, 0);
        ASSERT_LE(hour, 23);
        ++hours_seen[static_cast<std::size_t>(hour)];
        EXPECT_TRUE(minute == 0 || minute == 15 || minute == 30 || minute == 45) << minute;
    }
    for (const int excluded : EXCLUDED_HOURS) EXPECT_EQ(hours_seen[static_cast<std::size_t>(excluded)], 0);
    // Exactly four hours were never drawn. Together with the loop above, this shows that the other
    // 20 all came up.
    EXPECT_EQ(std::count(hours_seen.begin(), hours_seen.end(), 0), 4);
}

// Without an earlier success the first sync is allowed at once. After one at 02:00, 02:04 leaves
// 600 - 240 = 360 s, and 02:10 is already allowed because the limit itself counts as passed. The
// failure marked in between neither shortens nor restarts the interval.
TEST(SyncRateLimiterTest, KeepsTheMinimumIntervalFromTheLastSuccess) {
    SyncRateLimiter limiter(600s, std::nullopt, false);
    EXPECT_TRUE(limiter.should_sync_now(at(2024, 5, 1, 2, 0)));
    limiter.mark_completed(at(2024, 5, 1, 2, 0));
    EXPECT_FALSE(limiter.should_sync_now(at(2024, 5, 1, 2, 4)));
    EXPECT_DOUBLE_EQ(limiter.seconds_until_allowed(at(2024, 5, 1, 2, 4)), 360.0);
    limiter.mark_failed();
    EXPECT_TRUE(limiter.should_sync_now(at(2024, 5, 1, 2, 10)));
    EXPECT_DOUBLE_EQ(limiter.seconds_until_allowed(at(2024, 5, 1, 2, 10)), 0.0);
}

TEST(ChangeDetectionStateTest, TheLastSyncTimeIsReadFromIsoTextAndWrittenInWholeSeconds) {
    ChangeDetectionState state;
    // The text must be a real date and time in local form: month 13, 30 February and hour 24 are
    // refused, and so are a zone offset and a fraction of seven digits. A refused text reads as no
    // last sync and does not throw.
    for (const char* bad : {"", "yesterday", "2024-13-01T00:00:00", "2024-02-30", "2024-05-01T24:00:00",
                            "2024-05-01T14:30:00+02:00", "2024-05-01T14:30:00.1234567"}) {
        state.last_sync_at = bad;
        EXPECT_EQ(state.last_sync_time(), std::nullopt) << bad;
    }
    // A fraction of three digits is read and kept. A space in place of the T, missing seconds and
    // a bare date are accepted too, with the missing parts taken as zero.
    state.last_sync_at = "2024-05-01T14:30:00.250";
    EXPECT_EQ(state.last_sync_time(), at(2024, 5, 1, 14, 30) + 250ms);
    state.last_sync_at = "2024-05-01 14:30";
    EXPECT_EQ(state.last_sync_time(), at(2024, 5, 1, 14, 30));
    state.last_sync_at = "2024-05-01";
    EXPECT_EQ(state.last_sync_time(), at(2024, 5, 1, 0, 0));
    // Writing cuts the fraction off instead of rounding: 5.999 s is stored as 05, not 06.
    state.set_last_sync_time(at(2024, 5, 1, 14, 30, 5) + 999ms);
    EXPECT_EQ(state.last_sync_at, "2024-05-01T14:30:05");
    state.set_last_sync_time(std::nullopt);
    EXPECT_EQ(state.last_sync_at, std::nullopt);
}

}  // namespace
}  // namespace korvel
