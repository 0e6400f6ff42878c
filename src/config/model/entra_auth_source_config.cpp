/*
 * Derives a tenant's sign-in authority and Graph scope from its settings, and builds a summary
 * that leaves out the client secret.
 */
#include "config/model/entra_auth_source_config.hpp"

namespace korvel {

std::string EntraAuthSourceConfig::authority_or_default() const {
    // An authority set to empty text counts as absent.
    if (authority && !authority->empty()) return *authority;
    return default_authority();
}

std::string EntraAuthSourceConfig::default_authority() const { return login_endpoint + "/" + tenant_id; }

std::string EntraAuthSourceConfig::graph_default_scope() const {
    // "https://host[:port]/v1.0" -> "https://host[:port]/.default"
    const auto scheme_end = graph_root.find("://");
    // The search starts after "://" so that those slashes are not taken for the path; a root
    // without a path gives npos, and substr then keeps it whole.
    const auto path = graph_root.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    return graph_root.substr(0, path) + "/.default";
}

nlohmann::ordered_json EntraAuthSourceConfig::get_debug_data() const {
    nlohmann::ordered_json out = BaseAuthSourceConfig::get_debug_data();
    out["transport_type"] = std::string(enum_value(transport_type));
    out["http_timeout_seconds"] = http_timeout_seconds;
    out["authority"] = authority_or_default();
    out["access_user"] = access_user ? nlohmann::ordered_json(*access_user) : nlohmann::ordered_json(nullptr);
    out["append_domain"] = append_domain ? nlohmann::ordered_json(*append_domain) : nlohmann::ordered_json(nullptr);
    return out;
}

}  // namespace korvel
