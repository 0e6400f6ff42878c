#pragma once

#include <map>
#include <string>

#include "config/config_value.hpp"

namespace korvel {

/// The type a top-level section must have, and the word that names it.
struct ExpectedTypeDescriptor {
    bool (*check)(const ConfigValue&);
    std::string type_word;
};

/// Section name -> required type ("global" is not checked).
const std::map<std::string, ExpectedTypeDescriptor>& valid_top_level_types();

/// Walks the top-level keys in document order and fails with
/// 'Field "{key}" has to be of type {type word}!' at the first section of the
/// wrong type. A top level that is not a mapping is a ConfigTypeError.
void validate_top_level_config_field_types(const ConfigValue& top);

}  // namespace korvel
