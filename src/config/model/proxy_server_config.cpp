/*
 * Turns the server type and second-factor methods into their enum text, keeping configured order,
 * as the object that derived servers extend.
 */
#include "config/model/proxy_server_config.hpp"

namespace korvel {

nlohmann::ordered_json BaseProxyServerConfig::get_debug_data() const {
    auto methods = nlohmann::ordered_json::array();
    for (AuthMethod method : auth_methods) methods.push_back(std::string(enum_value(method)));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = std::string(enum_value(type));
    out["auth_methods"] = std::move(methods);
    return out;
}

}  // namespace korvel
