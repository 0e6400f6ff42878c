/*
 * Takes the user name out of a bind name, parsing it as a DN only when it contains "=".
 */
#include "utils/username_from_dn.hpp"

namespace korvel {

std::string username_from_dn(const ldap::Dn& dn) { return ldap::first_rdn_value(dn); }

std::string username_from_dn(std::string_view text) {
    if (text.find('=') == std::string_view::npos) return std::string(text);
    auto dn = ldap::try_parse_dn(text);
    return dn ? username_from_dn(*dn) : std::string();
}

}  // namespace korvel
