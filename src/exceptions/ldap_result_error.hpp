#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exceptions/base_error.hpp"
#include "exceptions/connection_failure.hpp"

namespace korvel {

/// A directory answered an operation with a result code other than success.
/// The kind names the code as RFC 4511 does ("LDAPInvalidCredentials" for
/// 49, "LDAPNoSuchObject" for 32; "LDAPUnknownError" for a code it does not
/// define); the message is the directory's diagnostic message.
class LdapResultError : public BaseError {
public:
    LdapResultError(std::int32_t result_code, const std::string& diagnostic_message, std::string matched_dn = {});

    std::string_view kind() const noexcept override { return kind_; }
    std::int32_t result_code() const noexcept { return result_code_; }
    const std::string& matched_dn() const noexcept { return matched_dn_; }

    /// The RFC 4511 name of `result_code` ("invalidCredentials"), or empty
    /// for a code it does not define.
    static std::string_view result_name(std::int32_t result_code) noexcept;

private:
    std::int32_t result_code_;
    std::string kind_;
    std::string matched_dn_;
};

/// A directory's answer that breaks the protocol: a message that cannot be
/// decoded or is too large, a response of the wrong type, or one for a
/// request that was never sent. The connection cannot go on after it.
KORVEL_DECLARE_ERROR(LdapProtocolError, BaseError);

/// A request to a directory that got no answer within its time limit; a
/// connection failure, so a login goes on to the next source.
KORVEL_DECLARE_ERROR(LdapTimeoutError, ConnectionFailure);

}  // namespace korvel
