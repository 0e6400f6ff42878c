#pragma once

#include <string>
#include <string_view>

namespace korvel::ldap {

/// Whether an LDIF value (or DN) cannot be written as it is on a "name: value"
/// line without changing what a reader takes from it: it holds a line feed,
/// carriage return or NUL, begins with a space, ":" or "<", or ends with a
/// space. Such values are written base64-encoded ("name:: ...", RFC 2849).
/// Other values, UTF-8 text included, are written unchanged.
bool ldif_value_needs_base64(std::string_view value);

/// Appends the line for one value and its line feed: "name: value", or
/// "name:: " and the value's base64 when `ldif_value_needs_base64`. An empty
/// value gives "name: " with its trailing space.
void append_ldif_line(std::string& out, std::string_view name, std::string_view value);

}  // namespace korvel::ldap
