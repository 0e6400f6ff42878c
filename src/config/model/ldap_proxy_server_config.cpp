/*
 * Builds the LDAP server's debug summary by extending the base one with the anonymous-bind flag
 * and nested source summaries; certificate, key and password are left out.
 */
#include "config/model/ldap_proxy_server_config.hpp"

namespace korvel {

nlohmann::ordered_json LdapProxyServerConfig::get_debug_data() const {
    nlohmann::ordered_json out = BaseProxyServerConfig::get_debug_data();
    out["allow_anonymous_bind"] = allow_anonymous_bind;
    auto sources = nlohmann::ordered_json::array();
    for (const auto& source : auth_sources) sources.push_back(source->get_debug_data());
    out["auth_sources"] = std::move(sources);
    return out;
}

}  // namespace korvel
