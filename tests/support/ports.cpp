#include "support/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korvel::test {
namespace {

// A port chosen by binding to port 0 comes from the system's ephemeral range,
// which every outgoing connection on the machine draws from too, and it is
// free again the moment its socket closes: before the program under test
// binds it, a connection of another test may be using it. Test ports come
// from below that range instead, each reserved for the life of this process
// by a lock file that every test process honours.
constexpr std::uint16_t FIRST_TEST_PORT = 10000;
constexpr std::uint16_t LAST_TEST_PORT = 30000;  // or the start of the ephemeral range, if lower
constexpr const char* RESERVATIONS = "/tmp/korvel-test-ports";

/// The first port of the ephemeral range (/proc/sys/net/ipv4/ip_local_port_range).
std::uint16_t ephemeral_start() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    if (!(in >> first) || first > 65535) return 32768;
    return static_cast<std::uint16_t>(first);
}

bool bindable(std::uint16_t port, int type) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // no SO_REUSEADDR: a port that connections in TIME_WAIT still hold is
    // passed over, whether or not the program under test would bind it
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

/// Takes `port` for this process unless another test process (or this one)
/// holds it; the lock goes when the process ends.
bool reserve(std::uint16_t port) {
    ::mkdir(RESERVATIONS, 01777);
    const std::string path = std::string(RESERVATIONS) + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and with it the lock
}

std::uint16_t free_port(int type) {
    static std::mutex mutex;
    static std::mt19937 random(std::random_device{}());
    const std::lock_guard<std::mutex> lock(mutex);
    const std::uint16_t last = std::min(LAST_TEST_PORT, ephemeral_start());
    if (last <= FIRST_TEST_PORT + 1000) throw std::runtime_error("the ephemeral port range leaves no test ports");
    std::uniform_int_distribution<int> pick(FIRST_TEST_PORT, last - 1);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        // a port that some other program has bound stays reserved, unused
        if (reserve(port) && bindable(port, type)) return port;
    }
    throw std::runtime_error("no free test port");
}

/// Calls `row(state, queues)` for each socket bound to `port` on 127.0.0.1 or
/// on every address, with the state in hex ("01" established, "0A"
/// listening) and the queues as "tx:rx" in hex.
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
