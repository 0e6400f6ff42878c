#include "support/capturing_logger.hpp"

namespace korvel::test {
namespace {

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARNING: return "WARNING";
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::CRITICAL: return "CRITICAL";
    }
    return "?";
}

}  // namespace

void CapturingLogger::log(LogLevel level, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(message)});
}

void CapturingLogger::log_with_trace(LogLevel level, std::string_view message, const std::exception_ptr&) {
    log(level, message);
}

std::vector<CapturingLogger::Line> CapturingLogger::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool CapturingLogger::has(LogLevel level, std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        if (line.level == level && line.message == message) return true;
    }
    return false;
}

std::size_t CapturingLogger::count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.message == message ? 1 : 0;
    return n;
}

bool CapturingLogger::has_containing(LogLevel level, std::string_view part) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        if (line.level == level && line.message.find(part) != std::string::npos) return true;
    }
    return false;
}

std::string CapturingLogger::dump() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += std::string(level_name(line.level)) + " " + line.message + "\n";
    return out;
}

void CapturingLogger::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace korvel::test
