#pragma once

#include <string>

#include "exceptions/korvel_exception.hpp"

namespace korvel {

/// A configuration error; the message is the exact operator text.
KORVEL_DECLARE_ERROR(ConfigException, KorvelException);

/// A configuration value that cannot be parsed as the whole number or boolean
/// its key needs. Not a kind of ConfigException: callers report it through
/// their general error path.
class ConfigValueException : public KorvelException {
public:
    /// `value` is the rejected value as JSON text (text values in double quotes).
    ConfigValueException(std::string value, std::string field_name);
    std::string_view kind() const noexcept override { return "ConfigValueException"; }
    const std::string& value() const noexcept { return value_; }
    const std::string& field_name() const noexcept { return field_name_; }

private:
    std::string value_;
    std::string field_name_;
};

}  // namespace korvel
