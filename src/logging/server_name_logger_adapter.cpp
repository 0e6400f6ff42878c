/*
 * Decorates a logger so that its messages start with the server name. The logging calls first ask
 * the wrapped logger whether the level is enabled, then hand it a prefixed copy; the adapter keeps
 * no level of its own.
 */
#include "logging/server_name_logger_adapter.hpp"

#include <stdexcept>
#include <utility>

namespace korvel {

ServerNameLoggerAdapter::ServerNameLoggerAdapter(LoggerPtr logger, std::string server_name)
    : logger_(std::move(logger)), server_name_(std::move(server_name)) {
    // The other methods dereference logger_ without a check, so a null one is refused here.
    if (!logger_) throw std::invalid_argument("ServerNameLoggerAdapter needs a logger");
}

std::string ServerNameLoggerAdapter::prefixed_(std::string_view message) const {
    std::string text;
    // The 3 is the length of " - ", so the text is built with one allocation at most.
    text.reserve(server_name_.size() + 3 + message.size());
    text.append(server_name_).append(" - ").append(message);
    return text;
}

void ServerNameLoggerAdapter::log(LogLevel level, std::string_view message) {
    // Checked before prefixed_ so that a disabled level costs no string building.
    if (!logger_->is_enabled_for(level)) return;
    logger_->log(level, prefixed_(message));
}

void ServerNameLoggerAdapter::log_with_trace(LogLevel level, std::string_view message,
                                             const std::exception_ptr& error) {
    if (!logger_->is_enabled_for(level)) return;
    logger_->log_with_trace(level, prefixed_(message), error);
}

void ServerNameLoggerAdapter::log_block(LogLevel level, const LogBlock& block) {
    if (!logger_->is_enabled_for(level)) return;
    logger_->log_block(level, block.prefixed(server_name_ + " - "));
}

bool ServerNameLoggerAdapter::is_enabled_for(LogLevel level) const { return logger_->is_enabled_for(level); }

}  // namespace korvel
