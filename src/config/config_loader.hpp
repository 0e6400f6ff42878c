#pragma once

#include <string>

#include "config/model/config.hpp"

namespace korvel {

/// "config.yaml" (preferred) or "config.json" from a directory.
Config load_config_from_dir(const std::string& directory);

/// One named file; the extension (".json", ".yaml", ".yml") picks the reader.
Config load_config_from_file(const std::string& path);

}  // namespace korvel
