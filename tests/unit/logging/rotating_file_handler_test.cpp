/*
 * Drives a RotatingFileHandler with a replaceable clock and checks which files exist in a
 * temporary directory and what they contain. Most cases set `now_`, write a record through the
 * fixture and compare the current log with its dated siblings. Together they cover the choice of
 * date, the pruning of old files and the merging into a dated file that already exists. The last
 * case uses its own advancing clock and eight threads on one logger to check that lines stay whole
 * and handlers are entered by one thread at a time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/console_handler.hpp"
#include "logging/logger.hpp"
#include "logging/rotating_file_handler.hpp"
#include "logging_test_helpers.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using test::read_file;
using test::set_mtime;
using test::split_lines;
using test::utc;

/// Notices when two threads are inside one handler's emit at the same time.
class OverlapProbe : public LogHandler {
public:
    bool overlapped() const { return overlapped_; }

protected:
    // The probe takes no lock of its own, so whatever keeps threads apart here must come from the
    // code that calls emit.
    void emit(const LogRecord&) override {
        // fetch_add returns the count before the increment: 0 for a lone thread, 1 or more when
        // another has not yet left. The flag is never reset, so one overlap is enough to be seen
        // at the end.
        if (inside_.fetch_add(1) != 0) overlapped_ = true;
        // stay inside long enough for another thread to be scheduled
        for (int i = 0; i < 20; ++i) std::this_thread::yield();
        inside_.fetch_sub(1);
    }

private:
    // Both fields are atomic so that the probe can count overlapping threads without causing a
    // data race itself.
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
};

// Holds the temporary directory and the clock value shared by the handler and the records. The
// tests change `now_` between writes to move time on without waiting.
class RotatingFileHandlerTest : public ::testing::Test {
protected:
    fs::path log_path() const { return dir_.path() / "korvel-authproxy.log"; }
    fs::path dated(const std::string& date) const { return dir_.path() / ("korvel-authproxy.log." + date); }

    // The clock lambda keeps a pointer to the fixture and reads `now_` at each call, so a later
    // assignment takes effect in an existing handler. The handler must not outlive the fixture.
    std::unique_ptr<RotatingFileHandler> make_handler(int kept_count) {
        return std::make_unique<RotatingFileHandler>(log_path(), kept_count, [this] { return now_; });
    }
    // The record carries the same time as the handler's clock, so the stamp in the line and the
    // rotation decision agree.
    void write(RotatingFileHandler& handler, const std::string& message) {
        handler.handle({LogLevel::INFO, "korvelauthproxy", message, now_});
    }
    /// The messages of a log file, without time stamp and level.
    std::vector<std::string> messages_in(const fs::path& path) const {
        std::vector<std::string> out;
        for (const auto& line : split_lines(read_file(path))) {
            // The marker is 13 characters long, with INFO padded by spaces, hence the offset
            // below. A line without it, such as the "old line" a test puts in by hand, is returned
            // whole.
            const auto cut = line.find(" - INFO    - ");
            out.push_back(cut == std::string::npos ? line : line.substr(cut + 13));
        }
        return out;
    }
    std::set<std::string> file_names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path().filename().string());
        return names;
    }

    test::TempDir dir_;
    system_clock::time_point now_;
};

using Messages = std::vector<std::string>;

// Rotation happens on a write, not by a timer: the first record at or after midnight moves the old
// content away and then goes into a fresh file. The dated name is the day of the old content, so
// the write on 3 February produces a file for the 1st and none for the 2nd.
TEST_F(RotatingFileHandlerTest, NewFileRotatesAtEveryMidnightUtcToTheDayItCovers) {
    now_ = utc(2025, 1, 31, 10, 0, 0);
    auto handler = make_handler(0);
    write(*handler, "a");
    now_ = utc(2025, 1, 31, 23, 59, 59);
    write(*handler, "b");
    EXPECT_FALSE(fs::exists(dated("2025-01-31")));

    now_ = utc(2025, 2, 1, 0, 0, 0);
    write(*handler, "c");
    EXPECT_EQ(messages_in(dated("2025-01-31")), (Messages{"a", "b"}));
    EXPECT_EQ(messages_in(log_path()), (Messages{"c"}));

    // two days without a line: the file still covers the day it was written
    now_ = utc(2025, 2, 3, 5, 0, 0);
    write(*handler, "d");
    EXPECT_EQ(messages_in(dated("2025-02-01")), (Messages{"c"}));
    EXPECT_EQ(messages_in(log_path()), (Messages{"d"}));
}

// A handler that finds a file from an earlier run has no record of its day, so the modification
// time decides. Only an earlier UTC day leads to rotation; a file changed one second after today's
// midnight is continued.
TEST_F(RotatingFileHandlerTest, ExistingFileRotatesByItsLastModification) {
    struct Row {
        const char* name;
        system_clock::time_point last_modified;
        system_clock::time_point first_write;
        const char* rotated_to;  // nullptr: no rotation
    };
    const Row rows[] = {
        {"written yesterday", utc(2025, 1, 30, 12), utc(2025, 1, 31, 8), "2025-01-30"},
        {"written just before midnight days ago", utc(2025, 1, 28, 23, 59, 59), utc(2025, 1, 31, 8), "2025-01-28"},
        {"written earlier today", utc(2025, 1, 31, 0, 0, 1), utc(2025, 1, 31, 8), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one directory, so leftovers would spoil the file counts below.
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
        dir_.write("korvel-authproxy.log", "old line\n");
        // Must follow the write above, which stamps the file with the real current time.
        set_mtime(log_path(), row.last_modified);

        now_ = row.first_write;
        auto handler = make_handler(0);
        write(*handler, "new");
        handler->close();

        if (row.rotated_to != nullptr) {
            EXPECT_EQ(read_file(dated(row.rotated_to)), "old line\n");
            EXPECT_EQ(messages_in(log_path()), (Messages{"new"}));
            // The count shows that no further file was made, for example for a day in between.
            EXPECT_EQ(file_names().size(), 2u);
        } else {
            EXPECT_EQ(messages_in(log_path()), (Messages{"old line", "new"}));
            EXPECT_EQ(file_names().size(), 1u);
        }
    }
}

TEST_F(RotatingFileHandlerTest, RetentionKeepsTheNewestDatedFilesOrAllWithZero) {
    struct Row {
        int kept;
        int first_remaining_day;  // of January; the newest is the 30th
    };
    // Rotation adds the 30th to the ten earlier days, making eleven dated files. Keeping 7 leaves
    // the 24th to the 30th, keeping 1 leaves just the 30th, and 11 removes nothing. 0 means no
    // limit, not no files.
    const Row rows[] = {{7, 24}, {0, 20}, {11, 20}, {1, 30}};
    // Near misses of the dated name: another prefix, a suffix that is no date, a month with one
    // digit and a day with a letter. They must be neither deleted nor counted towards the limit.
    const std::set<std::string> unrelated = {"other.log.2025-01-01", "korvel-authproxy.log.bak",
                                             "korvel-authproxy.log.2025-1-01", "korvel-authproxy.log.2025-01-0x"};
    for (const auto& row : rows) {
        SCOPED_TRACE("kept " + std::to_string(row.kept));
        for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
        for (const auto& name : unrelated) dir_.write(name, "x\n");
        // ten earlier days, then the current file last written on the 30th
        for (int day = 20; day <= 29; ++day) dir_.write("korvel-authproxy.log.2025-01-" + std::to_string(day), "x\n");
        dir_.write("korvel-authproxy.log", "current\n");
        set_mtime(log_path(), utc(2025, 1, 30, 12));

        now_ = utc(2025, 1, 31, 0, 0, 5);
        auto handler = make_handler(row.kept);
        // This one write both rotates the current file and prunes, so the new dated file is
        // already part of the count.
        write(*handler, "new");

        std::set<std::string> expected = unrelated;
        expected.insert("korvel-authproxy.log");
        for (int day = row.first_remaining_day; day <= 30; ++day) {
            expected.insert("korvel-authproxy.log.2025-01-" + std::to_string(day));
        }
        EXPECT_EQ(file_names(), expected);
        EXPECT_EQ(read_file(dated("2025-01-30")), "current\n");
    }
}

// The dated file for the 30th is already there when the current one is due to move. Its content
// must come first and the moved lines after it, keeping them in time order.
TEST_F(RotatingFileHandlerTest, RotationIntoAnExistingDatedFileKeepsBothContents) {
    dir_.write("korvel-authproxy.log.2025-01-30", "earlier\n");
    dir_.write("korvel-authproxy.log", "current\n");
    set_mtime(log_path(), utc(2025, 1, 30, 12));

    now_ = utc(2025, 1, 31, 1);
    auto handler = make_handler(0);
    write(*handler, "new");
    EXPECT_EQ(read_file(dated("2025-01-30")), "earlier\ncurrent\n");
    EXPECT_EQ(messages_in(log_path()), (Messages{"new"}));
}

TEST_F(RotatingFileHandlerTest, LinesFromEightThreadsStayWholeAcrossRotations) {
    constexpr int THREADS = 8;
    constexpr int LINES = 400;
    // every line moves the clock on by a minute, so the run crosses midnight
    // twice while the threads write
    std::atomic<long> ticks{0};
    // With one clock reading per line, 3200 lines cover 3200 minutes from noon on the 30th.
    // Midnights fall at minutes 720 and 2160, and the next would be at 3600. Changing the number
    // of threads or lines, or reading the clock more often, can therefore change the expected file
    // count.
    const auto start = utc(2025, 1, 30, 12);
    auto handler = std::make_shared<RotatingFileHandler>(log_path(), 0, [&] {
        return start + std::chrono::minutes(ticks.fetch_add(1));
    });
    // a console over a plain string stream has no locking of its own
    std::ostringstream console;
    Logger logger("threads");
    logger.add_handler(handler);
    logger.add_handler(std::make_shared<ConsoleHandler>(console));
    auto probe = std::make_shared<OverlapProbe>();
    logger.add_handler(probe);

    // Long lines give interleaved writes more room to show; the pattern and the length check below
    // then catch a torn or shortened filler.
    const std::string filler(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < LINES; ++n) {
                logger.info("thread " + std::to_string(t) + " line " + std::to_string(n) + " " + filler);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The local shared pointers still own the file handler and the probe, so the probe can be
    // queried after this.
    logger.remove_handlers();

    // One digit is enough for the thread number as long as THREADS is at most 10.
    const std::regex line_pattern(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - INFO    - thread (\d) line (\d+) (x+)$)");
    std::set<std::pair<int, int>> seen;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        ++files;
        for (const auto& line : split_lines(read_file(entry.path()))) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_pattern)) << line.substr(0, 120);
            EXPECT_EQ(m[3].length(), 300);
            // Insertion fails for a pair already seen, in this file or another. Together with the
            // total of 3200 below, this shows that no line was lost or doubled during rotation.
            EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << "line written twice";
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES));
    EXPECT_EQ(files, 3);  // the 30th, the 31st and the current file

    EXPECT_FALSE(probe->overlapped()) << "a handler was entered by two threads at once";
    const auto console_lines = split_lines(console.str());
    EXPECT_EQ(console_lines.size(), static_cast<std::size_t>(THREADS * LINES));
    for (const auto& line : console_lines) {
        ASSERT_TRUE(std::regex_match(line, line_pattern)) << line.substr(0, 120);
    }
}

}  // namespace
}  // namespace korvel
