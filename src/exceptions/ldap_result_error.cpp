/*
 * Gives an LDAP error its kind by looking the result code up in one table of names. The
 * constructor calls kind_of, which takes the name from result_name and reshapes it. A code outside
 * the table still makes a usable error, whose kind is LDAPUnknownError.
 */
#include "exceptions/ldap_result_error.hpp"

#include <array>
#include <utility>

namespace korvel {
namespace {

struct ResultName {
    std::int32_t code;
    std::string_view name;
};

// RFC 4511 appendix A, and the cancel operation's codes of RFC 3909
constexpr std::array<ResultName, 44> RESULT_NAMES{{
    {0, "success"},
    {1, "operationsError"},
    {2, "protocolError"},
    {3, "timeLimitExceeded"},
    {4, "sizeLimitExceeded"},
    {5, "compareFalse"},
    {6, "compareTrue"},
    {7, "authMethodNotSupported"},
    {8, "strongerAuthRequired"},
    {10, "referral"},
    {11, "adminLimitExceeded"},
    {12, "unavailableCriticalExtension"},
    {13, "confidentialityRequired"},
    {14, "saslBindInProgress"},
    {16, "noSuchAttribute"},
    {17, "undefinedAttributeType"},
    {18, "inappropriateMatching"},
    {19, "constraintViolation"},
    {20, "attributeOrValueExists"},
    {21, "invalidAttributeSyntax"},
    {32, "noSuchObject"},
    {33, "aliasProblem"},
    {34, "invalidDNSyntax"},
    {36, "aliasDereferencingProblem"},
    {48, "inappropriateAuthentication"},
    {49, "invalidCredentials"},
    {50, "insufficientAccessRights"},
    {51, "busy"},
    {52, "unavailable"},
    {53, "unwillingToPerform"},
    {54, "loopDetect"},
    {64, "namingViolation"},
    {65, "objectClassViolation"},
    {66, "notAllowedOnNonLeaf"},
    {67, "notAllowedOnRDN"},
    {68, "entryAlreadyExists"},
    {69, "objectClassModsProhibited"},
    {71, "affectsMultipleDSAs"},
    {80, "other"},
    {118, "canceled"},
    {119, "noSuchOperation"},
    {120, "tooLate"},
    {121, "cannotCancel"},
    {123, "assertionFailed"},
}};

// Prefixes the name with LDAP and raises its first letter, so code 51, "busy", becomes "LDAPBusy",
// and code 9, which the table skips, becomes "LDAPUnknownError".
std::string kind_of(std::int32_t code) {
    const std::string_view name = LdapResultError::result_name(code);
    // This test must precede front(), which is undefined on an empty view.
    if (name.empty()) return "LDAPUnknownError";
    std::string kind = "LDAP";
    // The arithmetic relies on each table name starting with a lowercase ASCII letter; a new entry
    // must keep to that.
    kind += static_cast<char>(name.front() - 'a' + 'A');
    kind.append(name.substr(1));
    return kind;
}

}  // namespace

// The kind is built once and stored because kind() returns a view, which needs text that lives as
// long as the error.
LdapResultError::LdapResultError(std::int32_t result_code, const std::string& diagnostic_message,
                                 std::string matched_dn)
    : BaseError(diagnostic_message),
      result_code_(result_code),
      kind_(kind_of(result_code)),
      matched_dn_(std::move(matched_dn)) {}

// The returned view points at a string literal, so it stays valid for the whole run.
std::string_view LdapResultError::result_name(std::int32_t result_code) noexcept {
    for (const auto& entry : RESULT_NAMES) {
        if (entry.code == result_code) return entry.name;
    }
    return {};
}

}  // namespace korvel
