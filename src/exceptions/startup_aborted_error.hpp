#pragma once

#include "exceptions/base_error.hpp"

namespace korvel {

/// A start-up failure whose line has been written already: the process ends
/// with the start-up failure status and no further line.
KORVEL_DECLARE_ERROR(StartupAbortedError, BaseError);

}  // namespace korvel
