#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "proto/ldap/ber_error.hpp"
#include "proto/ldap/ber_tags.hpp"

namespace korvel::ldap {

/// Identifier and length of one element, as found at the start of some octets.
struct BerHeader {
    std::uint8_t tag = 0;
    /// Octets taken by the identifier and the length.
    std::size_t header_size = 0;
    /// Octets of content after the header.
    std::uint64_t content_size = 0;
};

/// One element: its identifier octet and its content (a view into the input).
struct BerElement {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> content;
};

/// Reads BER elements one after the other from a span of octets, never past
/// its end. Definite lengths only; long-form lengths with more octets than
/// needed are accepted. Every fault throws BerError.
class BerReader {
public:
    explicit BerReader(std::span<const std::uint8_t> data) : data_(data) {}

    /// The header at the start of `data`, or absent when `data` ends before
    /// the header does. Does not check that the content is present. Throws
    /// BerError for an indefinite length, a multi-octet tag or a length that
    /// does not fit in 64 bits.
    static std::optional<BerHeader> parse_header(std::span<const std::uint8_t> data);

    /// Whether every octet has been read.
    bool at_end() const noexcept { return position_ == data_.size(); }
    /// The identifier octet of the next element, absent at the end.
    std::optional<std::uint8_t> peek_tag() const noexcept;

    /// The next element, whatever its tag.
    BerElement read_element();
    /// The next element, which must carry `tag` (WrongTag otherwise); `what`
    /// names it in the error.
    BerElement read_element(std::uint8_t tag, const char* what);
    /// A reader over the content of the next element, which must carry `tag`.
    BerReader read_constructed(std::uint8_t tag, const char* what);

    /// An INTEGER (or any tag with integer content) within [min, max].
    std::int64_t read_integer(std::uint8_t tag, const char* what, std::int64_t min = std::numeric_limits<std::int32_t>::min(),
                              std::int64_t max = std::numeric_limits<std::int32_t>::max());
    /// A BOOLEAN: exactly one octet, any non-zero value is true.
    bool read_boolean(std::uint8_t tag, const char* what);
    /// An OCTET STRING's octets (primitive only).
    std::string read_octet_string(std::uint8_t tag, const char* what);
    /// A NULL: no content.
    void read_null(std::uint8_t tag, const char* what);

    /// Throws TrailingData unless every octet has been read.
    void expect_end(const char* what) const;

    /// An identifier octet as text for error messages, e.g. "0x30".
    static std::string tag_name(std::uint8_t tag);

    /// Decodes integer content octets (two's complement, one to eight octets).
    static std::int64_t decode_integer(std::span<const std::uint8_t> content, const char* what);

private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

}  // namespace korvel::ldap
