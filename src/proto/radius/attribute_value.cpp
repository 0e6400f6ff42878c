/*
 * Converts attribute values between RADIUS wire octets and the typed variant, in both directions.
 * `decode_value` picks a reader by the definition's type and returns raw octets when the length or
 * content does not fit, so decoding reports no error. `encode_value` goes by the alternative the
 * variant holds: bytes are appended unchecked, text passes through `encode_text` and numbers
 * through `encode_number`, which throw through `invalid`. The encoders append to the caller's
 * buffer, and they parse and range-check a value before writing its first octet. No state is kept
 * between calls.
 */
#include "proto/radius/attribute_value.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "proto/radius/dictionary.hpp"
#include "proto/radius/packet_error.hpp"

namespace korvel::radius {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Shifts the octets in from the left, most significant first: 01 02 gives 258, and an empty span
// gives 0. More than eight octets would push the first ones out; `decode_value` checks the size
// before each call.
std::uint64_t read_be(std::span<const std::uint8_t> data) noexcept {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : data) value = (value << 8) | byte;
    return value;
}

// Counts `i` down from `size - 1` to 0, so the highest octet goes first: 258 in two octets is 01
// 02. Bits above `size` octets are dropped silently, so range checks belong before the call, and
// `size` must not exceed 8 or the shift would be undefined.
void write_be(std::uint64_t value, std::size_t size, Bytes& out) {
    for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads four octets without looking at the span's size; callers must have checked it.
std::string ipv4_text(std::span<const std::uint8_t> data) {
    std::string text;
    text.reserve(15);
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) text += '.';
        text += std::to_string(data[i]);
    }
    return text;
}

// Accepts fewer than 16 octets and fills the rest with zeros, which is how a shortened prefix
// becomes a full address: 20 01 0d b8 gives "2001:db8::".
std::string ipv6_text(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 16> address{};
    std::memcpy(address.data(), data.data(), data.size() < 16 ? data.size() : 16);
    char buffer[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, address.data(), buffer, sizeof buffer) == nullptr) return {};
    return buffer;
}

/// "a.b.c.d" with four decimal parts of at most three digits, each up to 255.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) noexcept {
    std::array<std::uint8_t, 4> address{};
    std::size_t pos = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part != 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        // Stopping after three digits keeps `value` at 999 or less. A fourth digit is left unread
        // and then fails the test for '.' or for the end of the text, as in "1234.1.1.1". Leading
        // zeros stay decimal, so "010" is 10.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || value > 255) return std::nullopt;
        address[part] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return address;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    // `inet_pton` needs a terminated string, which a `string_view` does not promise.
    const std::string copy(text);
    std::array<std::uint8_t, 16> address{};
    if (inet_pton(AF_INET6, copy.c_str(), address.data()) != 1) return std::nullopt;
    return address;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept {
    // The largest 64-bit number, 18446744073709551615, has 20 digits. Leading zeros count towards
    // this limit too.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since an unsigned result would wrap unnoticed.
        // With 1844674407370955161 read so far, a final 5 still fits, while a final 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

/// "/len" split off an address prefix; absent when malformed or above `max_length`.
std::optional<std::pair<std::string_view, unsigned>> split_prefix(std::string_view text, unsigned max_length) {
    // Splits at the last slash, so an earlier one stays in the address part and makes its parser
    // fail. The returned view points into `text` and must not outlive it.
    const auto slash = text.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto length = parse_decimal(text.substr(slash + 1));
    // The bound is tested on the 64-bit number, before the cast to `unsigned` could cut it down to
    // a valid-looking length.
    if (!length || *length > max_length) return std::nullopt;
    return std::pair{text.substr(0, slash), static_cast<unsigned>(*length)};
}

/// Whether every bit of `address` after the first `length` bits is zero.
bool host_bits_zero(std::span<const std::uint8_t> address, unsigned length) noexcept {
    for (std::size_t i = 0; i < address.size(); ++i) {
        const unsigned first_bit = static_cast<unsigned>(i) * 8;
        std::uint8_t mask = 0xFF;
        if (first_bit + 8 <= length) {
            mask = 0;
        } else if (first_bit < length) {
            mask = static_cast<std::uint8_t>(0xFF >> (length - first_bit));
        }
        if ((address[i] & mask) != 0) return false;
    }
    return true;
}

/// Hex groups separated by ':', each of `group_digits` digits (1 to that many
/// accepted), `groups` groups in all; the octets in order.
std::optional<Bytes> parse_hex_groups(std::string_view text, std::size_t groups, std::size_t group_digits) {
    Bytes out;
    std::size_t pos = 0;
    for (std::size_t group = 0; group < groups; ++group) {
        if (group != 0) {
            if (pos >= text.size() || text[pos] != ':') return std::nullopt;
            ++pos;
        }
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (pos < text.size() && digits < group_digits) {
            const char c = text[pos];
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                // A character that is no hex digit only ends the group; the separator test of the
                // next group or the final length test decides whether it was allowed there.
                break;
            }
            value = (value << 4) | digit;
            ++pos;
            ++digits;
        }
        // Refuses empty groups, so the "::" shorthand of IPv6 is not understood here.
        if (digits == 0) return std::nullopt;
        // Writes the full width even for a short group, which pads it on the left: with two digits
        // per group "a" becomes 0a, with four it becomes 00 0a.
        write_be(value, group_digits / 2, out);
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

// Puts a colon before every `group_size`-th octet except the first, with two lowercase digits per
// octet. Size 1 gives "02:00:5e:10:00:01" and size 2 gives "0200:5e10:0001:0203", forms that
// `parse_hex_groups` reads back.
std::string hex_groups(std::span<const std::uint8_t> data, std::size_t group_size) {
    std::string text;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0 && i % group_size == 0) text += ':';
        text += HEX_DIGITS[data[i] >> 4];
        text += HEX_DIGITS[data[i] & 0x0F];
    }
    return text;
}

// Guards the calls to `encode_number`. A type added here also needs its width in `number_width`,
// whose default is four octets, as Integer and Date use.
bool is_number_type(AttributeType type) noexcept {
    switch (type) {
        case AttributeType::Integer:
        case AttributeType::Date:
        case AttributeType::Byte:
        case AttributeType::Short:
        case AttributeType::Integer64:
        case AttributeType::Signed:
            return true;
        default:
            return false;
    }
}

/// Octets of a number type and the largest unsigned value it holds.
std::pair<std::size_t, std::uint64_t> number_width(AttributeType type) noexcept {
    switch (type) {
        case AttributeType::Byte:
            return {1, 0xFF};
        case AttributeType::Short:
            return {2, 0xFFFF};
        case AttributeType::Integer64:
            return {8, std::numeric_limits<std::uint64_t>::max()};
        case AttributeType::Signed:
            // This limit covers only values from zero up; `encode_number` checks negative ones
            // itself.
            return {4, 0x7FFFFFFF};
        default:
            return {4, 0xFFFFFFFF};
    }
}

// Being `[[noreturn]]`, it lets callers use an optional straight after `if (!x) invalid(...)`.
[[noreturn]] void invalid(const AttributeDef& definition) {
    throw PacketError("Invalid value for " + definition.name);
}

// The sign comes apart from the number because no single 64-bit type holds both the full unsigned
// range and negative values. `value` is read only when `negative` is set, `magnitude` only when it
// is not.
void encode_number(const AttributeDef& definition, std::int64_t value, bool negative, std::uint64_t magnitude,
                   Bytes& out) {
    const auto [size, max] = number_width(definition.type);
    if (negative) {
        // The lower bound must be tested before the casts below narrow the value to 32 bits. A
        // negative number for an unsigned type is refused here as well.
        if (definition.type != AttributeType::Signed || value < std::numeric_limits<std::int32_t>::min()) {
            invalid(definition);
        }
        // Goes through the 32-bit types to get two's complement: -1 is written as FF FF FF FF.
        write_be(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), 4, out);
        return;
    }
    if (magnitude > max) invalid(definition);
    write_be(magnitude, size, out);
}

void encode_text(const AttributeDef& definition, std::string_view text, Bytes& out) {
    switch (definition.type) {
        case AttributeType::IpAddr: {
            const auto address = parse_ipv4(text);
            if (!address) invalid(definition);
            out.insert(out.end(), address->begin(), address->end());
            return;
        }
        case AttributeType::Ipv6Addr: {
            const auto address = parse_ipv6(text);
            if (!address) invalid(definition);
            out.insert(out.end(), address->begin(), address->end());
            return;
        }
        case AttributeType::ComboIp: {
            // A colon decides the family: IPv6 text has at least one, dotted IPv4 text has none.
            // The result is 16 or 4 octets, and `decode_value` tells them apart by that length.
            if (text.find(':') != std::string_view::npos) {
                const auto address = parse_ipv6(text);
                if (!address) invalid(definition);
                out.insert(out.end(), address->begin(), address->end());
            } else {
                const auto address = parse_ipv4(text);
                if (!address) invalid(definition);
                out.insert(out.end(), address->begin(), address->end());
            }
            return;
        }
        case AttributeType::Ipv6Prefix: {
            const auto prefix = split_prefix(text, 128);
            const auto address = prefix ? parse_ipv6(prefix->first) : std::nullopt;
            // When the split failed, `address` is empty too, so the first test ends the condition
            // before `prefix->second` is read.
            if (!address || !host_bits_zero(*address, prefix->second)) invalid(definition);
            // The layout is a zero octet, the prefix length, then all 16 address octets however
            // short the prefix is.
            out.push_back(0);
            out.push_back(static_cast<std::uint8_t>(prefix->second));
            out.insert(out.end(), address->begin(), address->end());
            return;
        }
        case AttributeType::Ipv4Prefix: {
            const auto prefix = split_prefix(text, 32);
            const auto address = prefix ? parse_ipv4(prefix->first) : std::nullopt;
            if (!address || !host_bits_zero(*address, prefix->second)) invalid(definition);
            out.push_back(0);
            out.push_back(static_cast<std::uint8_t>(prefix->second));
            out.insert(out.end(), address->begin(), address->end());
            return;
        }
        case AttributeType::Ether: {
            const auto octets = parse_hex_groups(text, 6, 2);
            if (!octets) invalid(definition);
            out.insert(out.end(), octets->begin(), octets->end());
            return;
        }
        case AttributeType::Ifid: {
            const auto octets = parse_hex_groups(text, 4, 4);
            if (!octets) invalid(definition);
            out.insert(out.end(), octets->begin(), octets->end());
            return;
        }
        default:
            break;
    }
    if (is_number_type(definition.type)) {
        // VALUE names are tried before digits, so a name made up of digits wins over its numeric
        // reading.
        if (const auto named = definition.value_number(text)) {
            if (definition.type == AttributeType::Signed) {
                // The table holds unsigned numbers, so one with the top bit set is taken as
                // negative: 0xFFFFFFFFFFFFFFFF becomes -1 and passes the 32-bit check, while as a
                // magnitude it would be refused.
                const auto value = static_cast<std::int64_t>(*named);
                encode_number(definition, value, value < 0, value < 0 ? 0 : *named, out);
            } else {
                encode_number(definition, 0, false, *named, out);
            }
            return;
        }
        const bool negative = !text.empty() && text[0] == '-';
        const auto magnitude = parse_decimal(negative ? text.substr(1) : text);
        // 0x80000000 is 2147483648, so "-2147483648" is the lowest text accepted. The bound also
        // keeps the negation below within range. A lone "-" leaves no digits, which
        // `parse_decimal` refuses.
        if (!magnitude || (negative && *magnitude > 0x80000000u)) invalid(definition);
        encode_number(definition, negative ? -static_cast<std::int64_t>(*magnitude) : 0, negative, *magnitude, out);
        return;
    }
    // string, octets and the structured types: the text's octets.
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

AttributeValue decode_value(const AttributeDef* definition, std::span<const std::uint8_t> data) {
    // Tested before the type, because hidden octets or a leading tag would otherwise be read as
    // part of a number or address. The null test must stay first, as the others read through the
    // pointer.
    if (definition == nullptr || definition->encrypt != 0 || definition->has_tag) {
        return Bytes(data.begin(), data.end());
    }
    // Each case returns only when the octets fit its type; otherwise it breaks out to the raw copy
    // at the end.
    switch (definition->type) {
        case AttributeType::String:
            return std::string(data.begin(), data.end());
        case AttributeType::IpAddr:
            if (data.size() == 4) return ipv4_text(data);
            break;
        case AttributeType::Integer:
        case AttributeType::Date:
            if (data.size() == 4) return read_be(data);
            break;
        case AttributeType::Byte:
            if (data.size() == 1) return read_be(data);
            break;
        case AttributeType::Short:
            if (data.size() == 2) return read_be(data);
            break;
        case AttributeType::Integer64:
            if (data.size() == 8) return read_be(data);
            break;
        case AttributeType::Signed:
            if (data.size() == 4) {
                // The cast to 32 bits signed must come before the widening, or the sign is lost:
                // FF FF FF FE is -2 this way, but would be 4294967294 if widened directly.
                return static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(read_be(data))));
            }
            break;
        case AttributeType::Ipv6Addr:
            if (data.size() == 16) return ipv6_text(data);
            break;
        case AttributeType::ComboIp:
            if (data.size() == 4) return ipv4_text(data);
            if (data.size() == 16) return ipv6_text(data);
            break;
        case AttributeType::Ipv6Prefix: {
            // Reserved octet, prefix length, then as many prefix octets as the
            // sender chose (up to 16); bits after the prefix must be zero.
            if (data.size() < 2 || data.size() > 18 || data[0] != 0 || data[1] > 128) break;
            const unsigned length = data[1];
            const auto prefix = data.subspan(2);
            // A /64 needs at least eight prefix octets; with four, 32 < 64 and the value stays
            // raw. A /0 may carry none and reads as "::/0".
            if (prefix.size() * 8 < length || !host_bits_zero(prefix, length)) break;
            return ipv6_text(prefix) + "/" + std::to_string(length);
        }
        case AttributeType::Ipv4Prefix: {
            if (data.size() != 6 || data[0] != 0 || data[1] > 32) break;
            const unsigned length = data[1];
            if (!host_bits_zero(data.subspan(2), length)) break;
            return ipv4_text(data.subspan(2)) + "/" + std::to_string(length);
        }
        case AttributeType::Ether:
            if (data.size() == 6) return hex_groups(data, 1);
            break;
        case AttributeType::Ifid:
            if (data.size() == 8) return hex_groups(data, 2);
            break;
        default:
            break;
    }
    return Bytes(data.begin(), data.end());
}

void encode_value(const AttributeDef& definition, const AttributeValue& value, Bytes& out) {
    if (const auto* bytes = std::get_if<Bytes>(&value)) {
        out.insert(out.end(), bytes->begin(), bytes->end());
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        encode_text(definition, *text, out);
    } else if (const auto* number = std::get_if<std::uint64_t>(&value)) {
        // A number is never turned into an address or a string: any type outside the number types
        // throws, even when the value would fit.
        if (!is_number_type(definition.type)) invalid(definition);
        encode_number(definition, 0, false, *number, out);
    } else {
        const std::int64_t signed_number = std::get<std::int64_t>(value);
        if (!is_number_type(definition.type)) invalid(definition);
        encode_number(definition, signed_number, signed_number < 0,
                      signed_number < 0 ? 0 : static_cast<std::uint64_t>(signed_number), out);
    }
}

std::string value_text(const AttributeValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return std::string(v.begin(), v.end());
            } else {
                // Serves both integer alternatives. A new alternative in the variant would land
                // here too and needs its own branch unless `std::to_string` takes it.
                return std::to_string(v);
            }
        },
        value);
}

}  // namespace korvel::radius
