#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/ldap/ber_error.hpp"

namespace korvel::ldap {

/// OID of the simple paged results control.
constexpr std::string_view PAGED_RESULTS_OID = "1.2.840.113556.1.4.319";

/// The value of a paged results control: on a request, the page size and the
/// cookie of the previous page (empty on the first); on a SearchResultDone,
/// the estimated total (0 when unknown) and the cookie for the next page
/// (empty after the last).
struct PagedResultsControl {
    std::int32_t size = 0;
    std::string cookie;
    bool operator==(const PagedResultsControl&) const = default;

    /// The controlValue octets: SEQUENCE { size INTEGER, cookie OCTET STRING }.
    std::string encode() const;
    /// Reads a controlValue; throws BerError when it is malformed or the size
    /// is negative.
    static PagedResultsControl decode(std::string_view value);
};

}  // namespace korvel::ldap
