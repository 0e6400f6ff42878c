#pragma once

#include "exceptions/base_error.hpp"

namespace korvel {

/// Entra ID accepted a user name without a domain: the second factor needs an
/// e-mail-formatted name. Neither a refusal nor a connection failure, so the
/// handlers log it as unexpected and reject.
KORVEL_DECLARE_ERROR(EntraUsernameFormatError, BaseError);

}  // namespace korvel
