#pragma once

#include <string>

#include "exceptions/base_error.hpp"

namespace korvel {

/// Root of the general error family and of the MFA API error family.
class KorvelException : public BaseError {
public:
    using BaseError::BaseError;
    std::string_view kind() const noexcept override { return "KorvelException"; }
};

// General family: direct members of KorvelException.
KORVEL_DECLARE_ERROR(UnexpectedApiResponseException, KorvelException);
KORVEL_DECLARE_ERROR(KorvelUserDeniedException, KorvelException);
KORVEL_DECLARE_ERROR(KorvelUserNotApprovedException, KorvelException);
KORVEL_DECLARE_ERROR(KorvelAuthenticationMethodNotAllowedException, KorvelException);
KORVEL_DECLARE_ERROR(KorvelUnsupportedAuthenticationMethodException, KorvelException);
KORVEL_DECLARE_ERROR(SSLNeitherOrBothException, KorvelException);
KORVEL_DECLARE_ERROR(SSLFailedToLoadPrivateKey, KorvelException);
KORVEL_DECLARE_ERROR(SSLFailedToLoadCertificate, KorvelException);
/// A CA certificate file whose name does not end in .cer, .crt or .pem.
KORVEL_DECLARE_ERROR(CertificateFileExtensionError, KorvelException);
/// A CA certificate file without a readable certificate.
KORVEL_DECLARE_ERROR(NoReadableCertificateError, KorvelException);
KORVEL_DECLARE_ERROR(UnexpectedStateException, KorvelException);
KORVEL_DECLARE_ERROR(LoggerException, KorvelException);

/// A 5xx answer of the MFA service with a JSON body.
class KorvelApiServerError : public KorvelException {
public:
    KorvelApiServerError(int status_code, const std::string& message)
        : KorvelException(message), status_code_(status_code) {}
    std::string_view kind() const noexcept override { return "KorvelApiServerError"; }
    int status_code() const noexcept { return status_code_; }

private:
    int status_code_;
};

}  // namespace korvel
