/*
 * Keeps the log lines that pass the level check and answers questions about them. Both logging
 * calls end in one add function, and each query takes the same mutex, scans the lines in order and
 * returns a value of its own, so results stay valid while other threads go on logging.
 */
#include "support/capturing_logger.hpp"

#include <algorithm>

#include "logging/log_record.hpp"

namespace korvel::test {

void CapturingLogger::add(LogLevel level, std::string_view message, bool with_trace) {
    // Needs no lock, as the debug flag is constant. A line below the level is dropped, so no query
    // can find it.
    if (!is_enabled_for(level)) return;
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(message), with_trace});
}

void CapturingLogger::log(LogLevel level, std::string_view message) { add(level, message, false); }

void CapturingLogger::log_with_trace(LogLevel level, std::string_view message, const std::exception_ptr& error) {
    // Only the fact that there was an error is kept, not the error; a null pointer makes an
    // ordinary line.
    add(level, message, error != nullptr);
}

std::vector<CapturingLogger::Line> CapturingLogger::lines() const {
    std::lock_guard lock(mutex_);
    // The copy is made before the lock is released.
    return lines_;
}

std::vector<std::string> CapturingLogger::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& line : lines_) out.push_back(line.message);
    return out;
}

bool CapturingLogger::has(LogLevel level, std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& line) { return line.level == level && line.message == message; });
}

std::size_t CapturingLogger::count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Line& line) { return line.message == message; }));
}

bool CapturingLogger::has_containing(LogLevel level, std::string_view part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& line) {
        // An empty `part` matches any line of that level, yet the result is still false when there
        // is none.
        return line.level == level && line.message.find(part) != std::string::npos;
    });
}

bool CapturingLogger::contains(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& line) { return line.message.find(part) != std::string::npos; });
}

bool CapturingLogger::has_prefix(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& line) { return line.message.starts_with(prefix); });
}

std::string CapturingLogger::dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) {
        out += std::string(level_name(line.level)) + " " + line.message + (line.with_trace ? " (with trace)" : "") +
               "\n";
    }
    return out;
}

void CapturingLogger::clear() {
    std::lock_guard lock(mutex_);
    // Lets a test check only what is logged from here on.
    lines_.clear();
}

std::ostream& operator<<(std::ostream& out, const CapturingLogger::Line& line) {
    return out << level_name(line.level) << " " << line.message << (line.with_trace ? " (with trace)" : "");
}

}  // namespace korvel::test
