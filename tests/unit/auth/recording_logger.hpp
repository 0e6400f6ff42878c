/*
 * Appends each logged line to a vector under a mutex, so that several threads may log at once, and
 * hands out copies for comparison.
 */
#pragma once

// A logger that keeps every line, for tests that check exact log lines.

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "logging/abstract_logger.hpp"

namespace korvel::test {

class RecordingLogger : public AbstractLogger {
public:
    struct Line {
        LogLevel level;
        std::string message;
        bool with_trace = false;  ///< written through log_with_trace with an error
        // Memberwise equality lets a test compare lines() with a whole expected vector.
        bool operator==(const Line&) const = default;
    };

    void log(LogLevel level, std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(message), false});
    }
    void log_with_trace(LogLevel level, std::string_view message, const std::exception_ptr& error) override {
        std::lock_guard lock(mutex_);
        // Only the presence of an error is kept; a null pointer makes the line equal to one from
        // log.
        lines_.push_back({level, std::string(message), error != nullptr});
    }
    bool is_enabled_for(LogLevel) const override { return true; }

    std::vector<Line> lines() const {
        // The copy is made under the lock; a reference would be read after its release.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

inline std::ostream& operator<<(std::ostream& out, const RecordingLogger::Line& line) {
    return out << static_cast<int>(line.level) << (line.with_trace ? " (trace) " : " ") << line.message;
}

}  // namespace korvel::test
