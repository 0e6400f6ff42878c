#pragma once

#include <optional>
#include <string_view>

namespace korvel::radius {

/// Data type of an attribute as the dictionary file names it.
enum class AttributeType {
    String,      ///< "string": text
    Octets,      ///< "octets": binary
    IpAddr,      ///< "ipaddr": 4 octets
    Integer,     ///< "integer": 4 octets, unsigned
    Date,        ///< "date": 4 octets, seconds since 1970-01-01 UTC
    Ipv6Addr,    ///< "ipv6addr": 16 octets
    Ipv6Prefix,  ///< "ipv6prefix": reserved octet, prefix length, up to 16 octets
    Ifid,        ///< "ifid": 8 octets interface identifier
    Integer64,   ///< "integer64": 8 octets, unsigned
    Byte,        ///< "byte": 1 octet
    Short,       ///< "short": 2 octets
    Signed,      ///< "signed": 4 octets, two's complement
    Ether,       ///< "ether": 6 octets MAC address
    Abinary,     ///< "abinary": Ascend binary filter, kept as bytes
    Tlv,         ///< "tlv": nested attributes, kept as bytes
    Vsa,         ///< "vsa": Vendor-Specific itself
    Ipv4Prefix,  ///< "ipv4prefix": reserved octet, prefix length, 4 octets
    ComboIp,     ///< "combo-ip": 4 or 16 octets
    Extended,    ///< "extended": RFC 6929 extended space, kept as bytes
    LongExtended,  ///< "long-extended"
    Evs,         ///< "evs": RFC 6929 extended vendor-specific, kept as bytes
};

/// The type named `name` (case-insensitive; a trailing "[N]" length is
/// ignored), or absent for a name the dictionary format does not know.
std::optional<AttributeType> parse_attribute_type(std::string_view name) noexcept;

/// The dictionary name of `type`, for example "ipaddr".
std::string_view attribute_type_name(AttributeType type) noexcept;

/// Whether a value of `type` is text when decoded (not bytes, not a number).
bool is_text_type(AttributeType type) noexcept;

}  // namespace korvel::radius
