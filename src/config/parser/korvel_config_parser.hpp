#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/config_value.hpp"
#include "config/model/korvel_config.hpp"
#include "constants/enums.hpp"

namespace korvel::korvel_config_parser {

/// "korvel", then "korvel2" ... "korvel9", each when present and not empty.
std::vector<std::pair<std::string, KorvelConfig>> parse(const ConfigValue& top, SecretSource secret_source);

/// One MFA service section.
KorvelConfig parse_single(const ConfigValue& section, SecretSource secret_source,
                          const std::string& section_name = "korvel");

}  // namespace korvel::korvel_config_parser
