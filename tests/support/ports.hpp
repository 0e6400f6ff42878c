#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel::test {

/// A loopback port that is free and that no other test process will be given
/// while this one runs (below the ephemeral range, so no outgoing connection
/// takes it either).
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

/// TCP connections established to 127.0.0.1:`port`, counted at the
/// listening side (/proc/net/tcp).
std::size_t established_to(std::uint16_t port);
/// Connections to the listener on `port` that the kernel has
/// completed but the program has not accepted yet (/proc/net/tcp).
std::size_t accept_backlog(std::uint16_t port);

}  // namespace korvel::test
