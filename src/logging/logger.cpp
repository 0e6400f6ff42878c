/*
 * Takes a message through a level check, escaping and write_, which builds one record and offers
 * it to every handler in order. The mutex of the handler list is held only to read or change the
 * list, never while a handler runs, and the level is atomic. Loggers come from a registry shared
 * by the process, so configuring one affects everybody who holds it.
 */
#include "logging/logger.hpp"

#include <chrono>
#include <map>
#include <utility>

#include "environment.hpp"
#include "logging/log_escape.hpp"
#include "logging/stack_trace.hpp"

namespace korvel {

Logger::Logger(std::string name) : name_(std::move(name)) {}

void Logger::add_handler(LogHandlerPtr handler) {
    std::lock_guard lock(handlers_mutex_);
    handlers_.push_back(std::move(handler));
}

void Logger::replace_handlers(std::vector<LogHandlerPtr> handlers) {
    std::vector<LogHandlerPtr> removed;
    {
        std::lock_guard lock(handlers_mutex_);
        removed.swap(handlers_);
        handlers_ = std::move(handlers);
    }
    // Closed after the lock is released, so a slow close does not hold up logging. A thread in
    // write_ may still have the old list; a closed handler drops what it is given.
    for (auto& handler : removed) handler->close();
}

void Logger::remove_handlers() { replace_handlers({}); }

bool Logger::has_handlers() const {
    std::lock_guard lock(handlers_mutex_);
    return !handlers_.empty();
}

bool Logger::is_enabled_for(LogLevel level) const {
    return static_cast<int>(level) >= static_cast<int>(level_.load(std::memory_order_relaxed));
}

void Logger::write_(LogLevel level, std::string text) {
    std::vector<LogHandlerPtr> handlers;
    {
        std::lock_guard lock(handlers_mutex_);
        // The copied shared pointers keep each handler alive even if it is replaced while this
        // line is being written.
        handlers = handlers_;
    }
    if (handlers.empty()) return;
    const LogRecord record{level, name_, std::move(text), std::chrono::system_clock::now()};
    for (const auto& handler : handlers) handler->handle(record);
}

void Logger::log(LogLevel level, std::string_view message) {
    if (!is_enabled_for(level)) return;
    write_(level, escape_log_text(message));
}

void Logger::log_block(LogLevel level, const LogBlock& block) {
    if (!is_enabled_for(level)) return;
    write_(level, block.text());
}

void Logger::log_with_trace(LogLevel level, std::string_view message, const std::exception_ptr& error) {
    if (!is_enabled_for(level)) return;
    if (!error || !environment_switches().show_stack_trace) {
        log(level, message);
        return;
    }
    // the trace escapes what it quotes, so its own lines stay lines
    std::string text = escape_log_text(message);
    text.push_back('\n');
    text.append(render_error_trace(error));
    write_(level, std::move(text));
}

std::shared_ptr<Logger> get_logger(const std::string& name) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<Logger>, std::less<>> registry;
    std::lock_guard lock(registry_mutex);
    // An unknown name creates an empty slot, filled with a logger at INFO that drops its lines
    // until a handler is added.
    auto& slot = registry[name];
    if (!slot) slot = std::make_shared<Logger>(name);
    return slot;
}

}  // namespace korvel
