#pragma once

#include "config/config_value.hpp"
#include "config/model/metrics_config.hpp"

namespace korvel::metrics_config_parser {

/// The "metrics" section of the top-level mapping: off when absent; when
/// present, on unless "enabled" is false, with "host" (an IP address,
/// default 127.0.0.1) and a required "port" between 1 and 65535.
MetricsConfig parse(const ConfigValue& top);

}  // namespace korvel::metrics_config_parser
