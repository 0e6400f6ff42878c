#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "logging/abstract_logger.hpp"

namespace korvel {

/// One line on its way to the handlers of a logger.
struct LogRecord {
    LogLevel level = LogLevel::INFO;
    std::string logger_name;
    /// As the logger escaped it: one line, except a LogBlock's text and an
    /// error line followed by its stack trace.
    std::string message;
    std::chrono::system_clock::time_point time;
};

/// The level's name as it appears in a line: "DEBUG", "INFO", "WARNING",
/// "ERROR" or "CRITICAL".
std::string_view level_name(LogLevel level) noexcept;

/// The line written to the console and the log file, without a line feed:
/// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL   - message" in local time, the level
/// name padded to 7 characters (never cut).
std::string format_log_line(const LogRecord& record);

}  // namespace korvel
