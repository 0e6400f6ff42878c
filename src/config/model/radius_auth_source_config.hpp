#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/model/base_auth_source_config.hpp"
#include "proto/radius/dictionary.hpp"

namespace korvel {

/// An upstream RADIUS server that checks passwords.
class RadiusAuthSourceConfig : public BaseAuthSourceConfig {
public:
    /// Shared secret with the upstream server (resolved).
    std::string secret;
    /// Seconds to wait for each upstream reply.
    std::int64_t timeout = 5;
    /// Tries per upstream request.
    std::int64_t retries = 3;
    /// NAS-IP-Address for upstream Access-Requests, as written; absent when not set.
    std::optional<std::string> nas_host;
    /// Dictionary name of the reply attribute carrying the user's e-mail address.
    std::string email_attr_name = "Korvel-Email";
    /// Forward the client's own request instead of building a new one.
    bool proxy_requests = false;
    /// Require a Message-Authenticator in upstream replies.
    bool force_message_authenticator = true;
    /// Attribute definitions, loaded from the RADIUS dictionary file for this source.
    std::shared_ptr<const radius::Dictionary> dictionary;

    /// {"type": "RADIUS", "proxy_requests": bool}.
    nlohmann::ordered_json get_debug_data() const override;
};

}  // namespace korvel
