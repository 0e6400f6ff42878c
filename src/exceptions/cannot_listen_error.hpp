#pragma once

#include "exceptions/base_error.hpp"

namespace korvel {

/// A listening socket that could not be opened: the address is in use, not
/// available here, or needs rights the process lacks.
KORVEL_DECLARE_ERROR(CannotListenError, BaseError);

}  // namespace korvel
