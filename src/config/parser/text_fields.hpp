#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config_value.hpp"

namespace korvel {

/// Whether a value counts as not given: null or empty text.
bool is_empty_value(const ConfigValue& value);

/// A scalar read where text belongs: text as written, numbers and booleans
/// in their text form, null as absent. A list or a mapping is a
/// ConfigTypeError naming `key`.
std::optional<std::string> text_of(const ConfigValue& value, std::string_view key);

/// The text of `key` in `section`; `default_value` when the key is absent or null.
std::string text_or(const ConfigValue& section, std::string_view key, std::string_view default_value);

/// The text of `key` in `section`; absent when the key is absent, null or empty text.
std::optional<std::string> optional_text(const ConfigValue& section, std::string_view key);

}  // namespace korvel
