#pragma once

#include <string>

#include "logging/abstract_logger.hpp"

namespace korvel {

/// Puts "{server_name} - " in front of every message of a proxy server and
/// passes it to the wrapped logger, whose level and handlers apply.
class ServerNameLoggerAdapter : public AbstractLogger {
public:
    ServerNameLoggerAdapter(LoggerPtr logger, std::string server_name);

    const std::string& server_name() const noexcept { return server_name_; }
    const LoggerPtr& wrapped() const noexcept { return logger_; }

    void log(LogLevel level, std::string_view message) override;
    void log_with_trace(LogLevel level, std::string_view message, const std::exception_ptr& error) override;
    bool is_enabled_for(LogLevel level) const override;
    void log_block(LogLevel level, const LogBlock& block) override;

private:
    std::string prefixed_(std::string_view message) const;

    LoggerPtr logger_;
    std::string server_name_;
};

}  // namespace korvel
