#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/abstract_logger.hpp"
#include "logging/log_handler.hpp"

namespace korvel {

/// A named logger: a level and an ordered list of handlers, all of which
/// receive every line that passes the level. Every message is escaped onto
/// one line here, once for all handlers; only a LogBlock and the stack trace
/// after an error line keep line breaks of their own. Safe to use from any
/// thread.
class Logger : public AbstractLogger {
public:
    explicit Logger(std::string name);

    const std::string& name() const noexcept { return name_; }

    LogLevel level() const noexcept { return level_.load(std::memory_order_relaxed); }
    void set_level(LogLevel level) noexcept { level_.store(level, std::memory_order_relaxed); }

    void add_handler(LogHandlerPtr handler);
    /// Replaces every handler by `handlers`, closing the ones removed.
    void replace_handlers(std::vector<LogHandlerPtr> handlers);
    /// Removes and closes every handler.
    void remove_handlers();
    bool has_handlers() const;

    void log(LogLevel level, std::string_view message) override;
    void log_with_trace(LogLevel level, std::string_view message, const std::exception_ptr& error) override;
    bool is_enabled_for(LogLevel level) const override;
    void log_block(LogLevel level, const LogBlock& block) override;

private:
    /// Hands `text`, already escaped, to every handler.
    void write_(LogLevel level, std::string text);

    std::string name_;
    std::atomic<LogLevel> level_{LogLevel::INFO};
    mutable std::mutex handlers_mutex_;
    std::vector<LogHandlerPtr> handlers_;
};

/// The process-wide logger of `name`: every call with the same name returns
/// the same logger.
std::shared_ptr<Logger> get_logger(const std::string& name);

}  // namespace korvel
