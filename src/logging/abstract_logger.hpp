#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace korvel {

/// Levels, as operators see them in the log.
enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

/// What every component writes its lines through: the named logger, or the
/// server-name adapter that prefixes a proxy server's name.
class AbstractLogger {
public:
    virtual ~AbstractLogger() = default;

    /// Writes one message at `level` (when the level passes).
    virtual void log(LogLevel level, std::string_view message) = 0;
    /// Writes one message followed, when the stack-trace switch is on, by the
    /// stack trace of `error`.
    virtual void log_with_trace(LogLevel level, std::string_view message, const std::exception_ptr& error) = 0;
    /// Whether a line at `level` would be written (to skip building costly text).
    virtual bool is_enabled_for(LogLevel level) const = 0;

    void debug(std::string_view message) { log(LogLevel::DEBUG, message); }
    void info(std::string_view message) { log(LogLevel::INFO, message); }
    void warning(std::string_view message) { log(LogLevel::WARNING, message); }
    void error(std::string_view message) { log(LogLevel::ERROR, message); }
    void critical(std::string_view message) { log(LogLevel::CRITICAL, message); }
    /// An error line "with stack trace"; by default the error being handled.
    void exception(std::string_view message, const std::exception_ptr& error = std::current_exception()) {
        log_with_trace(LogLevel::ERROR, message, error);
    }
};

using LoggerPtr = std::shared_ptr<AbstractLogger>;

}  // namespace korvel
