#pragma once

#include <cstdint>
#include <span>

#include "proto/ldap/ber_reader.hpp"
#include "proto/ldap/ber_writer.hpp"
#include "proto/ldap/filter.hpp"

namespace korvel::ldap {

/// Writes `filter` in its BER form (the Filter CHOICE of a SearchRequest).
void encode_filter(const Filter& filter, BerWriter& writer);

/// Reads one Filter element from `reader`. Throws BerError for malformed
/// octets, an unknown choice, a substrings sequence that is empty, out of
/// order or holds an empty piece, and nesting deeper than MAX_FILTER_DEPTH.
Filter decode_filter(BerReader& reader);

/// The BER octets of `filter` alone.
Bytes encode_filter(const Filter& filter);

/// A filter from exactly the octets of one Filter element.
Filter decode_filter(std::span<const std::uint8_t> octets);

}  // namespace korvel::ldap
