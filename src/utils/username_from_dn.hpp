#pragma once

#include <string>
#include <string_view>

#include "proto/ldap/dn.hpp"

namespace korvel {

/// The user name of a bind name: text without "=" as it is; otherwise the
/// unescaped value of the first attribute of the DN's first RDN, or empty
/// text when the DN does not parse. Bytes are taken as UTF-8 text.
std::string username_from_dn(std::string_view text);
std::string username_from_dn(const ldap::Dn& dn);

}  // namespace korvel
