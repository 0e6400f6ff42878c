/*
 * Walks the packet's attributes by index and gathers their values into groups by name. Each value
 * is turned into text according to its C++ type and its dictionary definition, which may be null.
 * Encrypted attributes are masked before their value is read, so their content never enters the
 * result.
 */
#include "logging/packet_log_view.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <variant>

#include "proto/radius/attribute_dump.hpp"

namespace korvel {
namespace {

constexpr const char* MASK = "********";

// These types can arrive as text but are shown without quotes.
bool is_address_type(radius::AttributeType type) {
    switch (type) {
        case radius::AttributeType::IpAddr:
        case radius::AttributeType::Ipv6Addr:
        case radius::AttributeType::Ipv6Prefix:
        case radius::AttributeType::Ipv4Prefix:
        case radius::AttributeType::ComboIp:
        case radius::AttributeType::Ether:
        case radius::AttributeType::Ifid:
            return true;
        default:
            return false;
    }
}

// The high half of each byte comes first: bytes 0a ff give "0x0aff", and no bytes give just "0x".
std::string hex(const radius::Bytes& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out = "0x";
    out.reserve(2 + bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0x0F]);
    }
    return out;
}

LoggedValue logged_value(const radius::AttributeDef* definition, const radius::AttributeValue& value) {
    return std::visit(
        [&](const auto& v) -> LoggedValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                // Text without a definition is quoted, as nothing marks it as an address.
                return {v, definition == nullptr || !is_address_type(definition->type)};
            } else if constexpr (std::is_same_v<T, radius::Bytes>) {
                return {hex(v), false};
            } else {
                // A number is shown by its dictionary name when it has one; without a definition
                // or a matching name it stays decimal, so 7 becomes "7".
                if (definition != nullptr) {
                    if (const std::string* name = definition->value_name(static_cast<std::uint64_t>(v))) {
                        return {*name, false};
                    }
                }
                return {std::to_string(v), false};
            }
        },
        value);
}

}  // namespace

std::vector<LoggedAttribute> PacketLogView::logged_attributes() const {
    std::vector<LoggedAttribute> out;
    for (std::size_t i = 0; i < packet_.attribute_count(); ++i) {
        std::string name = radius::attribute_name(packet_, i);
        // A linear search keeps the groups in order of first appearance, which a sorted map would
        // lose.
        auto it = std::find_if(out.begin(), out.end(), [&](const LoggedAttribute& a) { return a.name == name; });
        const bool first = it == out.end();
        if (first) {
            out.push_back({std::move(name), {}});
            // Adding a group may move the vector's elements, so the iterator is taken anew. The
            // name is moved only after the search has used it.
            it = std::prev(out.end());
        }
        const radius::AttributeDef* definition = packet_.definition(i);
        if (definition != nullptr && definition->encrypt != 0) {
            // one mask for all values: not even their number is shown
            it->masked = true;
            // Only the first occurrence adds the mask: an encrypted attribute present three times
            // still has a single entry.
            if (first) it->values.push_back({MASK, false});
            continue;
        }
        it->values.push_back(logged_value(definition, packet_.value(i)));
    }
    return out;
}

}  // namespace korvel
