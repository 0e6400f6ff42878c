/*
 * Writes single LDIF lines, with append_ldif_line asking ldif_value_needs_base64 which of the two
 * forms keeps the value intact.
 */
#include "proto/ldap/ldif_writer.hpp"

#include "text/base64.hpp"

namespace korvel::ldap {

bool ldif_value_needs_base64(std::string_view value) {
    if (value.empty()) return false;
    // The explicit length 3 keeps the NUL in the search set, where a plain literal would end
    // before it.
    if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return true;
    const char first = value.front();
    return first == ' ' || first == ':' || first == '<' || value.back() == ' ';
}

void append_ldif_line(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    if (ldif_value_needs_base64(value)) {
        out += ":: ";
        out += base64_encode(value);
    } else {
        out += ": ";
        out += value;
    }
    out += '\n';
}

}  // namespace korvel::ldap
