#pragma once

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/abstract_logger.hpp"

namespace korvel::test {

/// A logger that keeps every line, for checks of exact texts. Debug lines
/// pass only when `debug` is on, as with a configured logger. Safe to use
/// from several threads.
class CapturingLogger : public AbstractLogger {
public:
    struct Line {
        LogLevel level;
        std::string message;
        bool with_trace = false;  ///< written through log_with_trace with an error
        bool operator==(const Line&) const = default;
    };

    explicit CapturingLogger(bool debug = true) : debug_(debug) {}

    void log(LogLevel level, std::string_view message) override;
    void log_with_trace(LogLevel level, std::string_view message, const std::exception_ptr& error) override;
    bool is_enabled_for(LogLevel level) const override { return debug_ || level >= LogLevel::INFO; }

    std::vector<Line> lines() const;
    /// The messages alone, in order.
    std::vector<std::string> messages() const;
    /// Whether a line at `level` equals `message` exactly (with or without a trace).
    bool has(LogLevel level, std::string_view message) const;
    /// How many lines (any level) equal `message`.
    std::size_t count(std::string_view message) const;
    /// Whether some line at `level` contains `part`.
    bool has_containing(LogLevel level, std::string_view part) const;
    /// Whether some line (any level) contains `part`.
    bool contains(std::string_view part) const;
    /// Whether some line (any level) starts with `prefix`.
    bool has_prefix(std::string_view prefix) const;
    /// Every line as "LEVEL message", one per line, for failure output.
    std::string dump() const;
    void clear();

private:
    void add(LogLevel level, std::string_view message, bool with_trace);

    const bool debug_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

/// "LEVEL message", with " (with trace)" for a line written with an error.
std::ostream& operator<<(std::ostream& out, const CapturingLogger::Line& line);

}  // namespace korvel::test
