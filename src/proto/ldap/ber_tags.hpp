#pragma once

#include <cstdint>

namespace korvel::ldap {

/// Identifier octets. Every tag LDAP uses has a number below 31, so one octet
/// holds class, form and number.
namespace ber_tag {
constexpr std::uint8_t BOOLEAN = 0x01;
constexpr std::uint8_t INTEGER = 0x02;
constexpr std::uint8_t OCTET_STRING = 0x04;
constexpr std::uint8_t NULL_VALUE = 0x05;
constexpr std::uint8_t ENUMERATED = 0x0A;
constexpr std::uint8_t SEQUENCE = 0x30;
constexpr std::uint8_t SET = 0x31;

constexpr std::uint8_t CONSTRUCTED = 0x20;

/// [APPLICATION n], primitive or constructed.
constexpr std::uint8_t application(std::uint8_t number, bool constructed) {
    return static_cast<std::uint8_t>(0x40 | (constructed ? CONSTRUCTED : 0) | number);
}
/// [n] (context-specific), primitive or constructed.
constexpr std::uint8_t context(std::uint8_t number, bool constructed) {
    return static_cast<std::uint8_t>(0x80 | (constructed ? CONSTRUCTED : 0) | number);
}
}  // namespace ber_tag

}  // namespace korvel::ldap
