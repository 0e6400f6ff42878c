#pragma once

#include <string>

#include "exceptions/base_error.hpp"

namespace korvel {

/// Root of the first-factor error family: a source refused the login. The
/// errors carry no text of their own; the source writes its line before it
/// raises one. Not a member of the general family.
class PrimaryAuthException : public BaseError {
public:
    explicit PrimaryAuthException(const std::string& message = {}) : BaseError(message) {}
    std::string_view kind() const noexcept override { return "PrimaryAuthException"; }
};

/// The source refused the user's password.
KORVEL_DECLARE_ERROR(InvalidCredentialsException, PrimaryAuthException);
/// The user search found no entry.
KORVEL_DECLARE_ERROR(ResultNotFoundException, PrimaryAuthException);
/// The user search failed or found more than one entry.
KORVEL_DECLARE_ERROR(InvalidSearchResultException, PrimaryAuthException);
/// An upstream RADIUS reply lacked Message-Authenticator while it is required.
KORVEL_DECLARE_ERROR(NoMessageAuthenticatorException, PrimaryAuthException);
/// An upstream RADIUS reply's Message-Authenticator did not verify.
KORVEL_DECLARE_ERROR(InvalidMessageAuthenticatorException, PrimaryAuthException);

}  // namespace korvel
