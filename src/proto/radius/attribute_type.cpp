/*
 * Maps dictionary type names to AttributeType and back by linear search of one shared table, and
 * tells which types decode to text. Parsing ignores case and drops a bracketed length, so
 * "Octets[16]" goes in and "octets" comes back out.
 */
#include "proto/radius/attribute_type.hpp"

#include <array>
#include <utility>

#include "proto/radius/text_case.hpp"

namespace korvel::radius {
namespace {

// The size must match the number of rows: a larger one would leave trailing pairs with an empty
// name that stand for String.
constexpr std::array<std::pair<std::string_view, AttributeType>, 21> TYPE_NAMES{{
    {"string", AttributeType::String},
    {"octets", AttributeType::Octets},
    {"ipaddr", AttributeType::IpAddr},
    {"integer", AttributeType::Integer},
    {"date", AttributeType::Date},
    {"ipv6addr", AttributeType::Ipv6Addr},
    {"ipv6prefix", AttributeType::Ipv6Prefix},
    {"ifid", AttributeType::Ifid},
    {"integer64", AttributeType::Integer64},
    {"byte", AttributeType::Byte},
    {"short", AttributeType::Short},
    {"signed", AttributeType::Signed},
    {"ether", AttributeType::Ether},
    {"abinary", AttributeType::Abinary},
    {"tlv", AttributeType::Tlv},
    {"vsa", AttributeType::Vsa},
    {"ipv4prefix", AttributeType::Ipv4Prefix},
    {"combo-ip", AttributeType::ComboIp},
    {"extended", AttributeType::Extended},
    {"long-extended", AttributeType::LongExtended},
    {"evs", AttributeType::Evs},
}};

}  // namespace

std::optional<AttributeType> parse_attribute_type(std::string_view name) noexcept {
    // "octets[16]": the fixed length is not needed to read or write packets.
    if (const auto bracket = name.find('['); bracket != std::string_view::npos) {
        const std::string_view length = name.substr(bracket + 1);
        // The closing bracket is still included, so "octets[16]" gives "16]" here. Asking for two
        // characters refuses "octets[]".
        if (length.size() < 2 || length.back() != ']') return std::nullopt;
        // Stops before the closing bracket. The digits are checked but not converted, so a long
        // number cannot overflow.
        for (std::size_t i = 0; i + 1 < length.size(); ++i) {
            if (length[i] < '0' || length[i] > '9') return std::nullopt;
        }
        name = name.substr(0, bracket);
    }
    for (const auto& [type_name, type] : TYPE_NAMES) {
        if (equals_ignoring_case(name, type_name)) return type;
    }
    return std::nullopt;
}

std::string_view attribute_type_name(AttributeType type) noexcept {
    for (const auto& [type_name, candidate] : TYPE_NAMES) {
        if (candidate == type) return type_name;
    }
    // Reached only for a value that has no row in the table.
    return "octets";
}

// Address and prefix types count as text along with String. Types not listed, Date and Abinary
// among them, give false, and so will a type added to the enum until it gets a case here.
bool is_text_type(AttributeType type) noexcept {
    switch (type) {
        case AttributeType::String:
        case AttributeType::IpAddr:
        case AttributeType::Ipv6Addr:
        case AttributeType::Ipv6Prefix:
        case AttributeType::Ifid:
        case AttributeType::Ether:
        case AttributeType::Ipv4Prefix:
        case AttributeType::ComboIp:
            return true;
        default:
            return false;
    }
}

}  // namespace korvel::radius
