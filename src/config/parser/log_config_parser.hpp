#pragma once

#include "config/config_value.hpp"
#include "config/model/log_config.hpp"

namespace korvel::log_config_parser {

/// The "log" section of the top-level mapping (defaults when absent).
LogConfig parse(const ConfigValue& top);

}  // namespace korvel::log_config_parser
