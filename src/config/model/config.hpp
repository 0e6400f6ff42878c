#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/model/directory_sync_config.hpp"
#include "config/model/global_config.hpp"
#include "config/model/i_debuggable.hpp"
#include "config/model/korvel_config.hpp"
#include "config/model/log_config.hpp"
#include "config/model/metrics_config.hpp"
#include "config/model/proxy_server_config.hpp"

namespace korvel {

/// The whole parsed configuration; read-only after loading.
class Config : public IDebuggable {
public:
    LogConfig log;
    GlobalConfig global_config;
    /// MFA service sections in the order "korvel", "korvel2" ... "korvel9".
    std::vector<std::pair<std::string, KorvelConfig>> korvel_configs;
    /// Proxy servers in file order.
    std::vector<std::shared_ptr<const BaseProxyServerConfig>> proxy_servers;
    std::optional<DirectorySyncConfig> directory_sync;
    std::vector<std::string> hosts_whitelist;
    /// The metrics and health endpoint; not part of the summary sent to the MFA service.
    MetricsConfig metrics;

    /// The MFA service section of that name, or null.
    const KorvelConfig* find_korvel_config(const std::string& section_name) const;

    /// {"proxy_servers": [summary of each server, in file order]}.
    nlohmann::ordered_json get_debug_data() const override;
};

}  // namespace korvel
