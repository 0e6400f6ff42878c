/*
 * Pins the exact text of a formatted log line (local time, padded level, message) and how the
 * console handler writes such lines to a stream. Because the time is rendered in the process's
 * time zone, each test fixes TZ through a scoped guard before formatting and gets the old value
 * back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include "logging/console_handler.hpp"
#include "logging/log_record.hpp"
#include "logging_test_helpers.hpp"

namespace korvel {
namespace {

using test::utc;

/// Runs a test under a given TZ and restores the previous one.
class TimeZoneGuard {
public:
    explicit TimeZoneGuard(const char* tz) {
        // The value is copied because the pointer from getenv may stop being valid once setenv
        // changes the variable.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~TimeZoneGuard() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty means TZ was not set at all, which differs from being set to an empty string; the
    // destructor then unsets it again.
    std::optional<std::string> previous_;
};

TEST(LogLineFormat, TimeStampIsLocalTimeWithMillisecondsAfterComma) {
    struct Row {
        const char* tz;
        const char* expected;
    };
    // POSIX TZ offsets count westward, so CET-1 is one hour ahead of UTC (14:02 becomes 15:02) and
    // EST5 five hours behind (09:02).
    const Row rows[] = {
        {"UTC0", "2025-01-31 14:02:03,123 - INFO    - Radius-1 - User: alice started 2fa."},
        {"CET-1", "2025-01-31 15:02:03,123 - INFO    - Radius-1 - User: alice started 2fa."},
        {"EST5", "2025-01-31 09:02:03,123 - INFO    - Radius-1 - User: alice started 2fa."},
    };
    // The 999 extra microseconds show that the fraction is cut, not rounded: 123.999 ms must print
    // as 123, not 124.
    const auto when = utc(2025, 1, 31, 14, 2, 3) + std::chrono::microseconds(123'999);
    for (const auto& row : rows) {
        TimeZoneGuard tz(row.tz);
        const LogRecord record{LogLevel::INFO, "korvelauthproxy", "Radius-1 - User: alice started 2fa.", when};
        EXPECT_EQ(format_log_line(record), row.expected) << row.tz;
    }
}

TEST(LogLineFormat, LevelNamePaddedToSevenAndNeverCut) {
    TimeZoneGuard tz("UTC0");
    struct Row {
        LogLevel level;
        const char* expected;
    };
    // INFO gets three padding spaces to reach seven, while CRITICAL, with eight characters, is
    // written whole and shifts the rest by one column.
    const Row rows[] = {
        {LogLevel::DEBUG, "2025-01-31 00:00:00,000 - DEBUG   - m"},
        {LogLevel::INFO, "2025-01-31 00:00:00,000 - INFO    - m"},
        {LogLevel::WARNING, "2025-01-31 00:00:00,000 - WARNING - m"},
        {LogLevel::ERROR, "2025-01-31 00:00:00,000 - ERROR   - m"},
        {LogLevel::CRITICAL, "2025-01-31 00:00:00,000 - CRITICAL - m"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(format_log_line({row.level, "x", "m", utc(2025, 1, 31)}), row.expected);
    }
}

TEST(LogLineFormat, MultiLineMessageIsKeptAsGiven) {
    TimeZoneGuard tz("UTC0");
    // Formatting does no escaping: line breaks and tabs already in the record's message come
    // through raw.
    const LogRecord record{LogLevel::ERROR, "x", "first\n\tsecond\nthird", utc(2025, 1, 31)};
    EXPECT_EQ(format_log_line(record), "2025-01-31 00:00:00,000 - ERROR   - first\n\tsecond\nthird");
}

TEST(ConsoleHandler, WritesOneFormattedLinePerRecord) {
    TimeZoneGuard tz("UTC0");
    std::ostringstream out;
    ConsoleHandler handler(out);
    handler.handle({LogLevel::WARNING, "x", "one", utc(2025, 1, 31)});
    handler.handle({LogLevel::INFO, "x", "two", utc(2025, 1, 31)});
    handler.close();
    // A record handled after close must leave the stream untouched, which is why the expected
    // output ends with "two".
    handler.handle({LogLevel::INFO, "x", "after close", utc(2025, 1, 31)});
    EXPECT_EQ(out.str(),
              "2025-01-31 00:00:00,000 - WARNING - one\n"
              "2025-01-31 00:00:00,000 - INFO    - two\n");
}

}  // namespace
}  // namespace korvel
