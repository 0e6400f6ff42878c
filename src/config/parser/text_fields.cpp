/*
 * Reads scalar fields as text. text_of does the type check for the other two readers, which differ
 * in what they do with a value that is not given.
 */
#include "config/parser/text_fields.hpp"

#include "config/parser/section_access.hpp"
#include "exceptions/config_type_error.hpp"
#include "utils/value_helpers.hpp"

namespace korvel {

bool is_empty_value(const ConfigValue& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

std::optional<std::string> text_of(const ConfigValue& value, std::string_view key) {
    if (value.is_null()) return std::nullopt;
    // Refused before the conversion, so a nested structure cannot end up as the text of a setting.
    if (value.is_array() || value.is_object()) {
        throw ConfigTypeError("Field \"" + std::string(key) + "\" has to be text, not a list or a mapping.");
    }
    return value_to_text(value);
}

std::string text_or(const ConfigValue& section, std::string_view key, std::string_view default_value) {
    auto text = text_of(value_of(section, key), key);
    // The default replaces only an absent or null value; empty text is returned as it is.
    return text ? *text : std::string(default_value);
}

std::optional<std::string> optional_text(const ConfigValue& section, std::string_view key) {
    auto text = text_of(value_of(section, key), key);
    // Empty text is folded into absent, so callers need to test only the optional.
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace korvel
