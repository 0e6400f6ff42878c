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

/// An HTTP call that reached its server but could not be completed as HTTP:
/// a request that could not be formed, or an answer that was truncated,
/// malformed or too large. Neither a member of the general family nor a
/// connection failure, so callers treat it as an unexpected error.
KORVEL_DECLARE_ERROR(HttpFailure, BaseError);

}  // namespace korvel
