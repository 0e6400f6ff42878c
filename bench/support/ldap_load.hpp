#pragma once

// The LDAP load generator of the benchmarks (bench_ldap_proxy,
// bench_entra_ldap_search): raw sockets
// and epoll on one thread, requests encoded with the project's LDAP codec,
// final responses decoded, search entries only counted by their tag (and
// their octets summed); one request outstanding on each of C connections, a
// new one as each final response comes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/ldap/ldap_message.hpp"
#include "support/process_stats.hpp"

namespace korvel::bench {

using Clock = std::chrono::steady_clock;

/// A connected loopback TCP socket (blocking, TCP_NODELAY); throws when the
/// port does not accept.
int connect_loopback(std::uint16_t port);

// ---- LDAP messages -----------------------------------------------------------------------------

constexpr std::uint8_t TAG_SEARCH_ENTRY = 0x64;
constexpr std::uint8_t TAG_SEARCH_REFERENCE = 0x73;

ldap::Bytes bind_request(std::int32_t id, const std::string& name, const std::string& password);

/// The protocolOp tag of a whole frame, or 0 when it cannot be found.
std::uint8_t op_tag(std::span<const std::uint8_t> frame);

/// The result code of a response with an LDAPResult.
std::optional<std::int32_t> result_code_of(const ldap::LdapMessage& message);

// ---- the load generator ------------------------------------------------------------------------

/// What the generator saw in the measured window.
struct LdapTally {
    std::uint64_t ok = 0;             ///< result 0
    std::uint64_t refused = 0;        ///< any other result
    std::uint64_t entries = 0;        ///< search entries
    std::uint64_t entry_octets = 0;   ///< their octets on the wire
    std::uint64_t lost = 0;           ///< connections that ended
    std::uint64_t reads = 0;          ///< recv calls that returned data: how many pieces the answers came in
    std::vector<float> latencies_us;  ///< of each successful operation

    double percentile(double p) const;
    double mean() const;
};

/// What a connection sends: the request octets for message id `id`.
using RequestMaker = std::function<ldap::Bytes(std::size_t connection, std::int32_t id)>;

/// C connections to a loopback port, one request outstanding on each. A
/// connection first sends its `setup` request, when there is one (a bind,
/// not counted; any result but success throws), then `request` over and over.
class LdapLoadGenerator {
public:
    LdapLoadGenerator(std::uint16_t port, std::size_t connections, RequestMaker request, RequestMaker setup = {});
    ~LdapLoadGenerator();
    LdapLoadGenerator(const LdapLoadGenerator&) = delete;
    LdapLoadGenerator& operator=(const LdapLoadGenerator&) = delete;

    /// Runs until `end`; answers count into `tally` when `measure`.
    void drive(Clock::time_point end, bool measure);

    LdapTally tally;

private:
    struct Connection;

    void send_next_(std::size_t index);
    void lose_(std::size_t index);
    void receive_(std::size_t index);
    void completed_(std::size_t index, std::int32_t code);

    RequestMaker request_;
    RequestMaker setup_;
    int epoll_ = -1;
    bool measure_ = false;
    std::vector<Connection> connections_;
};

}  // namespace korvel::bench
