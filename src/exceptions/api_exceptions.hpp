/*
 * Defines the MFA API errors as sibling classes, each pairing its own kind name with the name the
 * service uses. Since none derives from another, a handler for KorvelApiException does not catch
 * the rest. The static get_name lets code compare a reported name without creating an error.
 */
#pragma once

#include <string_view>

#include "exceptions/korvel_exception.hpp"

namespace korvel {

/// Declares an MFA API error: a direct member of KorvelException that knows
/// the name under which the MFA service reports it.
#define KORVEL_DECLARE_API_ERROR(Name, ServiceName)                                 \
    class Name : public KorvelException {                                           \
    public:                                                                         \
        using KorvelException::KorvelException;                                     \
        std::string_view kind() const noexcept override { return #Name; }           \
        static constexpr std::string_view get_name() noexcept { return ServiceName; } \
    }

// The two names differ: kind() gives "KorvelApiException" and get_name() gives "APIException".
KORVEL_DECLARE_API_ERROR(KorvelApiException, "APIException");
KORVEL_DECLARE_API_ERROR(KorvelUserBypassedException, "UserBypassedException");
// The service name here contains "Id" while the class name does not, so it has to be passed and
// cannot be derived.
KORVEL_DECLARE_API_ERROR(KorvelTransactionExpiredException, "TransactionIdExpiredException");
KORVEL_DECLARE_API_ERROR(KorvelMissingFieldException, "MissingFieldException");
KORVEL_DECLARE_API_ERROR(KorvelSendPushException, "SendPushException");
KORVEL_DECLARE_API_ERROR(KorvelApplicationNotFoundException, "ApplicationNotFoundException");
KORVEL_DECLARE_API_ERROR(KorvelInvalidSignatureException, "InvalidSignatureException");
KORVEL_DECLARE_API_ERROR(KorvelUnsupportedVersionException, "UnsupportedVersionException");
KORVEL_DECLARE_API_ERROR(KorvelPasscodeException, "PasscodeException");
KORVEL_DECLARE_API_ERROR(KorvelSecurityKeyException, "SecurityKeyException");

#undef KORVEL_DECLARE_API_ERROR

}  // namespace korvel
