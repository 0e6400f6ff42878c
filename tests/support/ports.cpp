#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korvel::test {
namespace {

std::uint16_t free_port(int type) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

/// Calls `row(state, queues)` for each socket bound to `port` on 127.0.0.1 or
/// on every address, with
/// the state in hex ("01" established, "0A" listening) and the queues as
/// "tx:rx" in hex.
template <class Row>
void each_socket_on(std::uint16_t port, Row row) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    char loopback[16], any[16];
    std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
    std::snprintf(any, sizeof any, "00000000:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues;
        fields >> slot >> local_address >> remote_address >> state >> queues;
        if (local_address == loopback || local_address == any) row(state, queues);
    }
}

}  // namespace

std::size_t established_to(std::uint16_t port) {
    std::size_t count = 0;
    each_socket_on(port, [&](const std::string& state, const std::string&) { count += state == "01"; });
    return count;
}

std::size_t accept_backlog(std::uint16_t port) {
    // for a listener, the receive queue is its backlog of completed connections
    std::size_t backlog = 0;
    each_socket_on(port, [&](const std::string& state, const std::string& queues) {
        const auto colon = queues.find(':');
        if (state == "0A" && colon != std::string::npos) backlog += std::stoul(queues.substr(colon + 1), nullptr, 16);
    });
    return backlog;
}

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }
std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

}  // namespace korvel::test
