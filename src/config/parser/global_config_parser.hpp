#pragma once

#include "config/config_value.hpp"
#include "config/model/global_config.hpp"

namespace korvel::global_config_parser {

/// The "global" section of the top-level mapping.
GlobalConfig parse(const ConfigValue& top);

}  // namespace korvel::global_config_parser
