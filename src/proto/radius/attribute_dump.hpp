#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "proto/radius/attribute_value.hpp"

namespace korvel::radius {

class Packet;

/// One attribute name of a packet with all its values, for a log line.
struct AttributeDumpEntry {
    /// Dictionary name, or the number when the dictionary lacks it ("45";
    /// "26.311.99" for vendor 311, type 99).
    std::string name;
    /// The values in packet order, decoded by type (see `AttributeValue`); a
    /// number that has a VALUE name is given as that name, as text.
    std::vector<AttributeValue> values;
};

/// The name of the attribute at `index` as `attribute_dump` shows it.
std::string attribute_name(const Packet& packet, std::size_t index);

/// The packet's attributes grouped by name, names in order of first
/// appearance. Values are given as they are (hidden ones as their octets);
/// masking is the caller's business.
std::vector<AttributeDumpEntry> attribute_dump(const Packet& packet);

}  // namespace korvel::radius
