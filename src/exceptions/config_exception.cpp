/*
 * Builds the message from both strings; the base initializer runs before the members move them
 * away.
 */
#include "exceptions/config_exception.hpp"

namespace korvel {

ConfigValueException::ConfigValueException(std::string value, std::string field_name)
    : KorvelException("Invalid value " + value + " for the field `" + field_name + "`."),
      value_(std::move(value)),
      field_name_(std::move(field_name)) {}

}  // namespace korvel
