#pragma once

#include <filesystem>
#include <string>

#include "config/config_value.hpp"
#include "config/model/config.hpp"

namespace korvel::config_parser {

/// Parses every section of a checked top-level mapping, in the fixed order
/// log, global, MFA service sections, auth_sources, proxy_servers,
/// directory_sync, hosts_whitelist, metrics; the first error ends the load. RADIUS
/// sources load the dictionary from `data_dir` (the program data directory).
Config parse(const ConfigValue& top, const std::string& default_ca_certs_dir,
             const std::filesystem::path& data_dir);

}  // namespace korvel::config_parser
