#pragma once

#include <optional>
#include <string>

#include "config/model/proxy_server_config.hpp"

namespace korvel {

/// An LDAP proxy server (TCP). Its sources are LDAP sources sharing one
/// transport type, or a single Entra ID source.
class LdapProxyServerConfig : public BaseProxyServerConfig {
public:
    /// Let anonymous binds through.
    bool allow_anonymous_bind = false;
    /// PEM server certificate and key for StartTLS or TLS; absent when not given (or empty).
    std::optional<std::string> cert_path;
    std::optional<std::string> pkey_path;
    /// Password of the key ("pkey_password", resolved).
    std::optional<std::string> pkey_pass;

    /// {"type", "auth_methods", "allow_anonymous_bind", "auth_sources": [source summaries]}.
    nlohmann::ordered_json get_debug_data() const override;
};

}  // namespace korvel
