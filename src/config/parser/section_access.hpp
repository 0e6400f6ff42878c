#pragma once

#include <string_view>

#include "config/config_value.hpp"

namespace korvel {

/// The value of `key` in a mapping, or null when the key is absent (or the
/// container is not a mapping).
const ConfigValue& value_of(const ConfigValue& mapping, std::string_view key);

/// Whether a mapping holds `key`.
bool has_key(const ConfigValue& mapping, std::string_view key);

}  // namespace korvel
