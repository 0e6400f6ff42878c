/*
 * Looks up an MFA service section by name and builds the summary of the proxy servers.
 */
#include "config/model/config.hpp"

namespace korvel {

const KorvelConfig* Config::find_korvel_config(const std::string& section_name) const {
    for (const auto& [name, section] : korvel_configs) {
        // The pointer refers into korvel_configs, so it is valid only while this Config exists and
        // the vector is unchanged.
        if (name == section_name) return &section;
    }
    return nullptr;
}

nlohmann::ordered_json Config::get_debug_data() const {
    auto servers = nlohmann::ordered_json::array();
    for (const auto& server : proxy_servers) servers.push_back(server->get_debug_data());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["proxy_servers"] = std::move(servers);
    return out;
}

}  // namespace korvel
