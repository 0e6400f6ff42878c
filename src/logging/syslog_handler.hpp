#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "logging/log_handler.hpp"

namespace korvel {

/// Sends each line as one UDP datagram to the local syslog daemon, facility
/// daemon: "<{priority}>{logger name}: {message}" and a NUL byte. The time
/// stamp and level of the file format are not part of it.
class SyslogHandler : public LogHandler {
public:
    /// Facility "daemon".
    static constexpr int FACILITY_DAEMON = 3;
    static constexpr std::uint16_t DEFAULT_PORT = 514;

    /// Opens the socket towards `host` (an IPv4 address) and `port`; throws
    /// std::system_error (or std::invalid_argument for a bad address) when
    /// the handler cannot be set up.
    explicit SyslogHandler(const std::string& host = "127.0.0.1", std::uint16_t port = DEFAULT_PORT);
    ~SyslogHandler() override;

    /// 8 × facility + the level's severity (debug 7, info 6, warning 4,
    /// error 3, critical 2).
    static int priority(LogLevel level) noexcept;
    /// The datagram for `record`.
    static std::string datagram(const LogRecord& record);

protected:
    void emit(const LogRecord& record) override;
    void do_close() noexcept override;

private:
    int fd_ = -1;
    sockaddr_in destination_{};
};

}  // namespace korvel
