#pragma once

#include "exceptions/base_error.hpp"

namespace korvel {

/// An endpoint that cannot be reached or does not answer in time. It makes
/// the handlers try the next first-factor source and the MFA authenticator
/// apply its fail mode.
KORVEL_DECLARE_ERROR(ConnectionFailure, BaseError);

/// A TLS handshake or certificate verification that failed. Neither a member
/// of the general family nor a connection failure.
KORVEL_DECLARE_ERROR(TlsFailure, BaseError);

}  // namespace korvel
