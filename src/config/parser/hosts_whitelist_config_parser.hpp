#pragma once

#include <string>
#include <vector>

#include "config/config_value.hpp"

namespace korvel::hosts_whitelist_config_parser {

/// The "hosts_whitelist" list, unchanged and in file order.
std::vector<std::string> parse(const ConfigValue& top);

}  // namespace korvel::hosts_whitelist_config_parser
