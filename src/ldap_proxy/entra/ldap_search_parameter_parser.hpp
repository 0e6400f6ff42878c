#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/abstract_logger.hpp"
#include "proto/ldap/dn.hpp"
#include "proto/ldap/ldap_message.hpp"

namespace korvel {

/// Reads the base DN, scope and attribute list of a search request for the
/// Entra-backed directory.
class LdapSearchParameterParser {
public:
    explicit LdapSearchParameterParser(LoggerPtr logger);

    /// The base DN to search from, or absent to search from the root: for
    /// empty or blank text, text without "=" and text that is not a DN (the
    /// last two logged at debug level). Octets that are not UTF-8 are logged
    /// at error level and throw LdapResultError unwillingToPerform (53).
    std::optional<ldap::Dn> parse_base_dn(std::string_view base_object) const;

    /// 0, 1 or 2; any other value is logged as a warning and gives 2.
    int map_scope_to_int(ldap::SearchScope scope) const;

    /// The requested attribute names, or absent for all attributes (an empty
    /// list, or a name that is not UTF-8, which is logged at error level).
    std::optional<std::vector<std::string>> convert_attributes(const std::vector<std::string>& attributes) const;

    /// Whether the search reads the schema: the attributes asked for include
    /// "objectClasses" or "attributeTypes", in any letter case. The base DN
    /// plays no part.
    static bool is_schema_query(const std::optional<std::vector<std::string>>& attributes,
                                std::string_view base_object);

private:
    LoggerPtr logger_;
};

}  // namespace korvel
