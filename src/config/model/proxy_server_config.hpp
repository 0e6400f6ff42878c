#pragma once

#include <string>

#include "config/model/i_debuggable.hpp"

namespace korvel {

/// Base of the RADIUS and LDAP proxy server records ("proxy_servers").
class BaseProxyServerConfig : public IDebuggable {
public:
    std::string name;
    std::string korvel_section_name = "korvel";

    nlohmann::ordered_json get_debug_data() const override { return nlohmann::ordered_json::object(); }
};

}  // namespace korvel
