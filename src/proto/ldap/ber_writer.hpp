#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "proto/ldap/ber_tags.hpp"

namespace korvel::ldap {

/// Encoded octets: a BER element, an LDAP message.
using Bytes = std::vector<std::uint8_t>;

/// Builds DER-style BER: every length in its shortest form, integers in their
/// fewest octets, TRUE as 0xFF. Constructed elements are opened with `begin`
/// and closed with `end`, which fills in their length.
class BerWriter {
public:
    /// Opens a constructed element with identifier `tag`.
    void begin(std::uint8_t tag);
    /// Closes the element opened last.
    void end();

    void write_integer(std::uint8_t tag, std::int64_t value);
    void write_boolean(std::uint8_t tag, bool value);
    void write_octet_string(std::uint8_t tag, std::string_view value);
    void write_null(std::uint8_t tag);

    /// The octets written so far; every `begin` must have had its `end`.
    const Bytes& bytes() const noexcept { return out_; }
    Bytes take() { return std::move(out_); }

private:
    void write_header(std::uint8_t tag, std::size_t length);

    Bytes out_;
    std::vector<std::size_t> open_;
};

}  // namespace korvel::ldap
