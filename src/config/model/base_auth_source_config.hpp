#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/model/i_debuggable.hpp"
#include "constants/enums.hpp"

namespace korvel {

/// Fields shared by every first-factor source of "auth_sources".
class BaseAuthSourceConfig : public IDebuggable {
public:
    /// Address of the upstream server ("ip"); absent for Entra ID sources.
    std::optional<std::string> host;
    /// Port of the upstream server; absent for Entra ID sources.
    std::optional<std::int64_t> port;
    /// Unique name by which proxy servers and directory sync refer to the source.
    std::string name;
    AuthSourceType type = AuthSourceType::LDAP;

    /// {"type": "RADIUS" | "LDAP" | "ENTRA"}.
    nlohmann::ordered_json get_debug_data() const override;
};

/// Auth sources in configured order; the records are shared by the proxy
/// servers and directory sync that name them.
using AuthSourceList = std::vector<std::shared_ptr<const BaseAuthSourceConfig>>;

}  // namespace korvel
