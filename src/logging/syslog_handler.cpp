/*
 * Sends log records as UDP datagrams to a syslog daemon. The constructor fixes the destination and
 * opens the socket, emit builds a record's datagram and sends it, and do_close sets fd_ to -1,
 * after which emit drops records silently.
 */
#include "logging/syslog_handler.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace korvel {
namespace {

int severity(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::DEBUG: return 7;
        case LogLevel::INFO: return 6;
        case LogLevel::WARNING: return 4;
        case LogLevel::ERROR: return 3;
        case LogLevel::CRITICAL: return 2;
    }
    // Reached only by a value outside the enumerators, which then counts as INFO.
    return 6;
}

}  // namespace

SyslogHandler::SyslogHandler(const std::string& host, std::uint16_t port) {
    destination_.sin_family = AF_INET;
    destination_.sin_port = htons(port);
    // inet_pton returns 1 only for a numeric IPv4 address, so host names and IPv6 are refused.
    // Checking before the socket is opened means this throw leaves no descriptor behind.
    if (::inet_pton(AF_INET, host.c_str(), &destination_.sin_addr) != 1) {
        throw std::invalid_argument("invalid syslog address '" + host + "'");
    }

    // Left unconnected: a daemon that is not running makes datagrams vanish
    // instead of turning later sends into errors.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Unable to open the syslog socket");
}

SyslogHandler::~SyslogHandler() { do_close(); }

// ERROR gives 8 * 3 + 3 = 27, and DEBUG gives 31.
int SyslogHandler::priority(LogLevel level) noexcept { return 8 * FACILITY_DAEMON + severity(level); }

std::string SyslogHandler::datagram(const LogRecord& record) {
    std::string out;
    out.reserve(record.logger_name.size() + record.message.size() + 16);
    out.push_back('<');
    out.append(std::to_string(priority(record.level)));
    out.push_back('>');
    out.append(record.logger_name);
    out.append(": ");
    out.append(record.message);
    // The string counts this NUL in its size, so emit sends it too.
    out.push_back('\0');
    return out;
}

void SyslogHandler::emit(const LogRecord& record) {
    if (fd_ < 0) return;
    const std::string data = datagram(record);
    ssize_t sent;
    do {
        sent = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&destination_), sizeof destination_);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) throw std::system_error(errno, std::generic_category(), "Unable to send to syslog");
}

void SyslogHandler::do_close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second call harmless, as when the destructor runs after an explicit close.
        fd_ = -1;
    }
}

}  // namespace korvel
