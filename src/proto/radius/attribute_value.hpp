#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "proto/radius/bytes.hpp"

namespace korvel::radius {

struct AttributeDef;

/// A typed attribute value:
/// - text (`std::string`): "string", and addresses and prefixes written out
///   ("ipaddr" as dotted text, "ipv6addr", "ipv6prefix", "ipv4prefix",
///   "combo-ip", "ether", "ifid");
/// - bytes (`Bytes`): "octets", hidden values ("encrypt=N"), tagged values
///   ("has_tag", tag octet included), structured types, attributes the
///   dictionary does not know, and values whose length does not fit their type;
/// - unsigned number: "integer", "date", "byte", "short", "integer64";
/// - signed number: "signed".
/// Bytes always stand for the value's wire octets, so decoding and encoding
/// again gives the same octets.
using AttributeValue = std::variant<std::string, Bytes, std::uint64_t, std::int64_t>;

/// Decodes the wire octets of an attribute by its definition (nullptr: bytes).
AttributeValue decode_value(const AttributeDef* definition, std::span<const std::uint8_t> data);

/// Appends the wire octets of `value` for an attribute of `definition` to
/// `out`. Text is accepted for numbers as a VALUE name or decimal digits, and
/// for "octets" as its octets; bytes are taken as they are for every type.
/// Throws `PacketError` ("Invalid value for {name}") when the value does not
/// fit the type.
void encode_value(const AttributeDef& definition, const AttributeValue& value, Bytes& out);

/// A value as text: text as is, bytes as their octets, numbers in decimal.
std::string value_text(const AttributeValue& value);

/// Whether a decoded value is text.
inline bool is_text(const AttributeValue& value) noexcept { return std::holds_alternative<std::string>(value); }

}  // namespace korvel::radius
