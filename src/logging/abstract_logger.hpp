#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "logging/log_block.hpp"

namespace korvel {

/// Levels, as operators see them in the log.
enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

/// What every component writes its lines through: the named logger, or the
/// server-name adapter that prefixes a proxy server's name. A message is one
/// line of the log whatever it holds: the logger escapes line breaks, other
/// control characters and bytes that are not UTF-8 (see log_escape.hpp).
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
    /// Writes a block with its line breaks; by default as a message.
    virtual void log_block(LogLevel level, const LogBlock& block) { log(level, block.text()); }

    void debug(std::string_view message) { log(LogLevel::DEBUG, message); }
    void debug(const LogBlock& block) { log_block(LogLevel::DEBUG, block); }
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
