#pragma once

#include <cstdint>

namespace korvel::test {

/// A loopback port that the system considers free at the time of the call.
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

}  // namespace korvel::test
