#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/abstract_logger.hpp"

namespace korvel::test {

/// A logger that keeps every line (all levels), for checks of exact texts.
/// Safe to use from several threads.
class CapturingLogger : public AbstractLogger {
public:
    struct Line {
        LogLevel level;
        std::string message;
    };

    void log(LogLevel level, std::string_view message) override;
    void log_with_trace(LogLevel level, std::string_view message, const std::exception_ptr& error) override;
    bool is_enabled_for(LogLevel) const override { return true; }

    std::vector<Line> lines() const;
    /// Whether a line at `level` equals `message` exactly.
    bool has(LogLevel level, std::string_view message) const;
    /// How many lines (any level) equal `message`.
    std::size_t count(std::string_view message) const;
    /// Whether some line at `level` contains `part`.
    bool has_containing(LogLevel level, std::string_view part) const;
    /// Every line as "LEVEL message", one per line, for failure output.
    std::string dump() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace korvel::test
