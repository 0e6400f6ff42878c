/*
 * Extends the base summary with the mode and one nested summary per source, in trying order; the
 * shared secret is not added.
 */
#include "config/model/radius_proxy_server_config.hpp"

namespace korvel {

nlohmann::ordered_json RadiusProxyServerConfig::get_debug_data() const {
    nlohmann::ordered_json out = BaseProxyServerConfig::get_debug_data();
    out["mode"] = std::string(enum_value(mode));
    auto sources = nlohmann::ordered_json::array();
    for (const auto& source : auth_sources) sources.push_back(source->get_debug_data());
    out["auth_sources"] = std::move(sources);
    return out;
}

}  // namespace korvel
