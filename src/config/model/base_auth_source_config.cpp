/*
 * Supplies the common summary, holding the source's type as text, that derived records extend.
 */
#include "config/model/base_auth_source_config.hpp"

namespace korvel {

nlohmann::ordered_json BaseAuthSourceConfig::get_debug_data() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = std::string(enum_value(type));
    return out;
}

}  // namespace korvel
