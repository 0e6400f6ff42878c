/*
 * Adds just the forwarding flag to the base summary, leaving out the shared secret.
 */
#include "config/model/radius_auth_source_config.hpp"

namespace korvel {

nlohmann::ordered_json RadiusAuthSourceConfig::get_debug_data() const {
    nlohmann::ordered_json out = BaseAuthSourceConfig::get_debug_data();
    out["proxy_requests"] = proxy_requests;
    return out;
}

}  // namespace korvel
