#pragma once

#include <cstdint>
#include <vector>

namespace korvel::radius {

/// Binary data: octets values, raw attribute values, encoded packets.
using Bytes = std::vector<std::uint8_t>;

}  // namespace korvel::radius
