#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/ldap/ldif_error.hpp"

namespace korvel::ldap {

/// One entry of an LDIF content file: its DN and its attribute lines in the
/// order written (one pair per line, names as spelled).
struct LdifRecord {
    std::string dn;
    std::vector<std::pair<std::string, std::string>> attributes;
    bool operator==(const LdifRecord&) const = default;
};

/// Reads the directory snapshot's LDIF: entries separated by one or more
/// empty lines, each beginning with "dn: " (or "dn:: " and base64), then one
/// "name: value" line per value, the value without the white space around
/// it (possibly empty), or "name:: base64" for octets written encoded.
/// Lines end in LF (CRLF is accepted). There is no version line, comment,
/// line folding or URL value ("name:< ..."); any of them, a line without a
/// colon, a bad attribute name, base64 that does not decode, or a record not
/// beginning with its DN throws LdifError with the line number.
std::vector<LdifRecord> parse_ldif(std::string_view text);

}  // namespace korvel::ldap
