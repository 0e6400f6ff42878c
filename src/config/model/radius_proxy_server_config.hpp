#pragma once

#include <optional>
#include <string>

#include "config/model/proxy_server_config.hpp"

namespace korvel {

/// A RADIUS proxy server (UDP).
class RadiusProxyServerConfig : public BaseProxyServerConfig {
public:
    /// Shared secret with the RADIUS clients (resolved).
    std::string radius_secret;
    /// Request attribute carrying the end user's address ("client_ip_attr").
    std::string client_host_attr = "Calling-Station-Id";
    /// When not empty, a Class attribute with this text goes into every Access-Accept.
    std::string radius_class_attr;
    RadiusServerMode mode = RadiusServerMode::STANDARD;
    /// Drop client packets without a valid Message-Authenticator.
    bool force_message_authenticator = true;
    /// Reply-Message of the Access-Challenge; absent (null in the file): no message.
    std::optional<std::string> challenge_message = "Enter your challenge code";

    /// {"type", "auth_methods", "mode", "auth_sources": [source summaries]}.
    nlohmann::ordered_json get_debug_data() const override;
};

}  // namespace korvel
