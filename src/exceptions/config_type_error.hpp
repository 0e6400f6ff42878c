#pragma once

#include "exceptions/base_error.hpp"

namespace korvel {

/// A configuration document or value of a shape no section can take (a list
/// where a number belongs, a top level that is not a mapping, text that is not
/// UTF-8, a document too large or too deeply nested). Not a ConfigException:
/// the callers report it through their general error path.
KORVEL_DECLARE_ERROR(ConfigTypeError, BaseError);

}  // namespace korvel
