/*
 * Keeps a closed loop of LDAP requests going against a loopback server and tallies the answers.
 * The constructor opens the connections and sends the first request on them; after that, a final
 * response is what triggers the next request, so the server's speed sets the rate. drive waits on
 * epoll and hands ready connections to receive_, which cuts frames out of the connection's buffer
 * and passes result codes to completed_. Everything runs on the caller's thread, so the tally and
 * the buffers need no locks.
 */
#include "support/ldap_load.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

#include "proto/ldap/ber_reader.hpp"
#include "proto/ldap/ldap_frame_reader.hpp"

namespace korvel::bench {

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
    }
    // Without this, Nagle's algorithm could hold back a small request and distort the measured
    // latency.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// ---- LDAP messages -----------------------------------------------------------------------------

ldap::Bytes bind_request(std::int32_t id, const std::string& name, const std::string& password) {
    return ldap::encode({id, ldap::BindRequest{3, name, ldap::SimpleAuthentication{password}}, {}});
}

std::uint8_t op_tag(std::span<const std::uint8_t> frame) {
    if (frame.size() < 2) return 0;
    // Skips the outer header: with a length octet below 0x80 the content starts at 2, and with
    // 0x84 four length octets follow, so it starts at 6. For 30 0c 02 01 07 61 the INTEGER is at
    // 2, its length is 1, and the tag is at 2 + 2 + 1 = 5, giving 0x61.
    std::size_t at = 2 + (frame[1] < 0x80 ? 0 : (frame[1] & 0x7f));
    if (at + 2 > frame.size() || frame[at] != 0x02) return 0;  // messageID INTEGER
    at += 2 + frame[at + 1];
    return at < frame.size() ? frame[at] : 0;
}

std::optional<std::int32_t> result_code_of(const ldap::LdapMessage& message) {
    return std::visit(
        [](const auto& op) -> std::optional<std::int32_t> {
            // Decided at compile time for each alternative of the variant: operations without a
            // result member take the other branch, which receive_ treats as an unexpected message.
            if constexpr (requires { op.result.result_code; }) {
                return op.result.result_code;
            } else {
                return std::nullopt;
            }
        },
        message.op);
}

// ---- the load generator ------------------------------------------------------------------------

double LdapTally::percentile(double p) const {
    if (latencies_us.empty()) return 0;
    std::vector<float> sorted = latencies_us;
    // p is a fraction from 0 to 1. With 5 samples, 0.5 gives 2.5, cut to index 2, the median; 1.0
    // gives 5, which min brings back to the last index, 4.
    const auto at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
    // Places just the wanted element, which is cheaper than a full sort; working on a copy keeps
    // latencies_us in order of arrival.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    return sorted[at];
}

double LdapTally::mean() const {
    double sum = 0;
    for (const float latency : latencies_us) sum += latency;
    return latencies_us.empty() ? 0 : sum / static_cast<double>(latencies_us.size());
}

// State of one connection. It has no destructor that closes fd, so the generator does that in
// lose_ or in its own destructor.
struct LdapLoadGenerator::Connection {
    int fd = -1;
    /// Octets received and not yet cut into frames, [start, end): frames are
    /// read in place (search entries are many and only counted).
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(256 * 1024);
    std::size_t start = 0, end = 0;
    std::int32_t next_id = 1;
    bool ready = false;  ///< the set-up request has been answered (or there is none)
    Clock::time_point sent;
};

LdapLoadGenerator::LdapLoadGenerator(std::uint16_t port, std::size_t connections, RequestMaker request,
                                     RequestMaker setup)
    : request_(std::move(request)), setup_(std::move(setup)), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Checked before any socket is opened, so nothing else has to be released here.
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
    connections_.resize(connections);
    for (std::size_t i = 0; i < connections; ++i) {
        Connection& c = connections_[i];
        c.fd = connect_loopback(port);
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        // The index comes back with the event and leads drive to the connection.
        event.data.u64 = i;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
        c.ready = !setup_;
    }
    // A separate loop, so that all connections are established before the first request goes out.
    for (std::size_t i = 0; i < connections; ++i) send_next_(i);
}

LdapLoadGenerator::~LdapLoadGenerator() {
    for (Connection& c : connections_) {
        if (c.fd >= 0) ::close(c.fd);
    }
    ::close(epoll_);
}

// Can be called repeatedly, for instance for a warm-up and then a measured run: connections and
// outstanding requests carry over. A request sent before the measured run but answered in it
// counts with its full latency.
void LdapLoadGenerator::drive(Clock::time_point end, bool measure) {
    measure_ = measure;
    std::array<epoll_event, 256> events{};
    while (Clock::now() < end) {
        // The 20 ms timeout lets the loop notice `end` even when no answers arrive. On failure n
        // is -1 and the inner loop does nothing.
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
        for (int e = 0; e < n; ++e) receive_(events[static_cast<std::size_t>(e)].data.u64);
    }
}

void LdapLoadGenerator::send_next_(std::size_t index) {
    Connection& c = connections_[index];
    const std::int32_t id = c.next_id++;
    const ldap::Bytes request = c.ready ? request_(index, id) : setup_(index, id);
    // Taken after the request is encoded, so latency covers sending and waiting but not building
    // the message.
    c.sent = Clock::now();
    std::size_t written = 0;
    while (written < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error handled below, instead
        // of a SIGPIPE that would end the process.
        const ssize_t n = ::send(c.fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            std::this_thread::yield();  // never with requests this small and one outstanding
        } else {
            lose_(index);
            return;
        }
    }
}

void LdapLoadGenerator::lose_(std::size_t index) {
    Connection& c = connections_[index];
    // Makes a second call harmless, so a connection is counted as lost once. It is not replaced,
    // and the load continues on the remaining ones.
    if (c.fd < 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    ++tally.lost;
}

void LdapLoadGenerator::receive_(std::size_t index) {
    Connection& c = connections_[index];
    constexpr std::size_t MIN_ROOM = 64 * 1024;
    for (;;) {
        if (c.fd < 0) return;
        // room behind what is held: move a partial frame to the front, or grow for a large one
        if (c.start == c.end) c.start = c.end = 0;
        // With the initial 262144 octets, start 190000 and end 200000 leave 62144, under the 65536
        // wanted, so the 10000 pending octets move to the front. The buffer doubles only if that
        // still leaves too little room.
        if (c.buffer.size() - c.end < MIN_ROOM) {
            std::copy(c.buffer.begin() + static_cast<std::ptrdiff_t>(c.start),
                      c.buffer.begin() + static_cast<std::ptrdiff_t>(c.end), c.buffer.begin());
            c.end -= c.start;
            c.start = 0;
            if (c.buffer.size() - c.end < MIN_ROOM) c.buffer.resize(c.buffer.size() * 2);
        }
        const std::size_t room = c.buffer.size() - c.end;
        const ssize_t n = ::recv(c.fd, c.buffer.data() + c.end, room, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            lose_(index);
            return;
        }
        // Nothing to read for now; epoll is level-triggered and reports the socket again when
        // there is.
        if (n < 0) return;
        c.end += static_cast<std::size_t>(n);
        if (measure_) ++tally.reads;
        for (;;) {
            const std::span<const std::uint8_t> pending(c.buffer.data() + c.start, c.end - c.start);
            if (pending.empty()) break;
            if (pending[0] != 0x30) throw std::runtime_error("the server sent something that is not an LDAPMessage");
            const auto header = ldap::BerReader::parse_header(pending);
            if (!header) break;
            const std::size_t total = header->header_size + static_cast<std::size_t>(header->content_size);
            // Checked before waiting for the rest of the frame, which also bounds how far the
            // buffer can grow.
            if (total > ldap::MAX_LDAP_MESSAGE_SIZE) throw std::runtime_error("a response over 16 MiB");
            if (pending.size() < total) break;
            const std::span<const std::uint8_t> frame = pending.first(total);
            // The frame is consumed before it is handled, yet its span stays valid: the buffer is
            // moved or resized only in the outer loop.
            c.start += total;
            const std::uint8_t tag = op_tag(frame);
            if (tag == TAG_SEARCH_ENTRY) {
                if (measure_) {
                    ++tally.entries;
                    tally.entry_octets += total;
                }
                continue;
            }
            if (tag == TAG_SEARCH_REFERENCE) continue;
            const auto code = result_code_of(ldap::decode(frame));
            if (!code) throw std::runtime_error("unexpected response message");
            completed_(index, *code);
            // completed_ sends the next request, and a failed send closes the connection.
            if (c.fd < 0) return;
        }
        // A read that did not fill the room has most likely drained the socket, which saves a
        // further recv that would return EAGAIN.
        if (static_cast<std::size_t>(n) < room) return;
    }
}

void LdapLoadGenerator::completed_(std::size_t index, std::int32_t code) {
    Connection& c = connections_[index];
    if (!c.ready) {
        if (code != ldap::result_code::SUCCESS) {
            throw std::runtime_error("the set-up request (bind) was refused with " + std::to_string(code));
        }
        // Set before send_next_ below, which then picks request_ instead of setup_.
        c.ready = true;
    } else if (measure_) {
        if (code == ldap::result_code::SUCCESS) {
            ++tally.ok;
            tally.latencies_us.push_back(std::chrono::duration<float, std::micro>(Clock::now() - c.sent).count());
        } else {
            ++tally.refused;
        }
    }
    send_next_(index);
}

}  // namespace korvel::bench
