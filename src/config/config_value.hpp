#pragma once

#include <nlohmann/json.hpp>

namespace korvel {

/// One value of a configuration document, YAML or JSON alike: null, boolean,
/// whole or fractional number, text, list or mapping (keys in file order).
using ConfigValue = nlohmann::ordered_json;

}  // namespace korvel
