/*
 * Turns a record into the text of its line: the level's name is joined to a local timestamp and
 * the message. Nothing is escaped here, so the message must arrive ready for the log.
 */
#include "logging/log_record.hpp"

#include <cstdio>
#include <ctime>

namespace korvel {

std::string_view level_name(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARNING: return "WARNING";
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::CRITICAL: return "CRITICAL";
    }
    return "UNKNOWN";
}

std::string format_log_line(const LogRecord& record) {
    using namespace std::chrono;
    const auto since_epoch = record.time.time_since_epoch();
    // Rounds down rather than towards zero, so a time before the epoch still has positive
    // milliseconds: -0.25 s gives second -1 and 750 ms.
    const auto whole_seconds = floor<seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - whole_seconds).count();
    const std::time_t t = static_cast<std::time_t>(whole_seconds.count());
    std::tm local{};
    ::localtime_r(&t, &local);

    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));

    std::string line;
    const std::string_view level = level_name(record.level);
    line.reserve(48 + record.message.size());
    line.append(stamp);
    line.append(" - ");
    line.append(level);
    // INFO gets three spaces. The guard keeps 7 - 8 from wrapping to a huge unsigned count for
    // CRITICAL.
    if (level.size() < 7) line.append(7 - level.size(), ' ');
    line.append(" - ");
    line.append(record.message);
    return line;
}

}  // namespace korvel
