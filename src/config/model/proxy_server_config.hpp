#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/model/base_auth_source_config.hpp"
#include "config/model/i_debuggable.hpp"
#include "constants/enums.hpp"

namespace korvel {

/// Fields shared by the RADIUS and LDAP proxy servers of "proxy_servers".
class BaseProxyServerConfig : public IDebuggable {
public:
    ProxyType type = ProxyType::RADIUS;
    /// Listen address.
    std::string host = "0.0.0.0";
    /// Listen port.
    std::int64_t port = 0;
    /// Prefix of this server's log lines; not unique.
    std::string name = "Default-Server";
    /// First-factor sources, tried in this order.
    AuthSourceList auth_sources;
    /// Seconds after the last connect request before the MFA event channel closes.
    std::int64_t socket_lifetime = 600;
    /// Take a user name that is an e-mail address as the user's e-mail.
    bool use_username_as_email = false;
    /// The password may carry a method or a one-time code after the separator.
    bool use_append_mode = false;
    std::string append_mode_separator = ",";
    /// Second-factor methods in configured order (never TOTP).
    std::vector<AuthMethod> auth_methods = {AuthMethod::EMAIL};
    /// What happens when the MFA service cannot be reached.
    FailMode fail_mode = FailMode::BYPASS;
    /// Seconds the user has to finish the second factor ("auth_timeout").
    std::int64_t auth_interval = 90;
    /// MFA service section used by this server.
    std::string korvel_section_name = "korvel";

    /// {"type", "auth_methods": [method values]}.
    nlohmann::ordered_json get_debug_data() const override;
};

}  // namespace korvel
