/*
 * Adds the transport type to the base summary, leaving out the service account and all passwords.
 */
#include "config/model/ldap_auth_source_config.hpp"

namespace korvel {

nlohmann::ordered_json LdapAuthSourceConfig::get_debug_data() const {
    nlohmann::ordered_json out = BaseAuthSourceConfig::get_debug_data();
    out["transport_type"] = std::string(enum_value(transport_type));
    return out;
}

}  // namespace korvel
