/*
 * Defines the sets of choices used by the configuration, and the text forms of those that are read
 * from it. Each StringEnum specialisation supplies the `members` table that the templates in
 * string_enum.hpp walk: get_by_value to turn a setting into a member, all_values to list the
 * options in a message. A member added to one of these enums also needs a row in its table and a
 * larger array size, or its text is not recognised.
 */
#pragma once

#include <array>
#include <string>
#include <vector>

#include "constants/string_enum.hpp"

namespace korvel {

enum class AuthMethod { EMAIL, PUSH, SMS_LINK, TOTP, YOTP, PHONE_CALL };
enum class AuthSourceType { LDAP, RADIUS, ENTRA };
enum class DirectorySyncSourceType { AD, OPEN_LDAP };
enum class FailMode { BYPASS, DENY };
enum class UsernameAttribute { SAM_ACCOUNT_NAME, MAIL };
enum class ProxyType { LDAP, RADIUS };
// The proxy server parser reads no auth sources for a NO_CRED server.
enum class RadiusServerMode { STANDARD, CHALLENGE, NO_CRED };
/// Matched exactly (case-sensitive) when read from the file.
enum class SecretSource { PLAIN, ENV, WINVAULT };
// An LDAP proxy server takes its transport from its LDAP sources, and a value other than PLAIN
// makes its certificate and key paths required.
enum class TransportType { PLAIN, START_TLS, SSL };

/// Plain enumerations: not read from the file.
enum class ResponseStatus { OK, ERROR };
enum class TransactionStatus { WAITING, DENIED };
// Both to_string functions test one member and give the other text to the rest, which holds for
// exactly two members; a third would be printed as the second.
inline constexpr std::string_view to_string(ResponseStatus s) { return s == ResponseStatus::OK ? "OK" : "ERROR"; }
inline constexpr std::string_view to_string(TransactionStatus s) {
    return s == TransactionStatus::WAITING ? "waiting" : "denied";
}

// The last column is the text matched in the file and shown in messages, the middle one is the
// member's name. Matching ignores case but not underscores, so "SMSLINK" finds SMS_LINK while
// "SMS_LINK" finds nothing.
template <>
struct StringEnum<AuthMethod> {
    static constexpr std::array<EnumMember<AuthMethod>, 6> members{{
        {AuthMethod::EMAIL, "EMAIL", "email"},
        {AuthMethod::PUSH, "PUSH", "push"},
        {AuthMethod::SMS_LINK, "SMS_LINK", "smsLink"},
        {AuthMethod::TOTP, "TOTP", "totp"},
        {AuthMethod::YOTP, "YOTP", "yotp"},
        {AuthMethod::PHONE_CALL, "PHONE_CALL", "phoneCall"},
    }};
};

/// The method values an operator may configure (used in a message only).
inline std::vector<std::string> get_values_allowed_in_config() {
    // Written out by hand and not taken from `members`, so a change to that table does not alter
    // the message.
    return {"email", "push", "smsLink", "phoneCall"};
}

// The values are upper case, which is how messages show them, but get_by_value also matches
// "ldap".
template <>
struct StringEnum<AuthSourceType> {
    static constexpr std::array<EnumMember<AuthSourceType>, 3> members{{
        {AuthSourceType::LDAP, "LDAP", "LDAP"},
        {AuthSourceType::RADIUS, "RADIUS", "RADIUS"},
        {AuthSourceType::ENTRA, "ENTRA", "ENTRA"},
    }};
};

template <>
struct StringEnum<DirectorySyncSourceType> {
    static constexpr std::array<EnumMember<DirectorySyncSourceType>, 2> members{{
        {DirectorySyncSourceType::AD, "AD", "ad"},
        {DirectorySyncSourceType::OPEN_LDAP, "OPEN_LDAP", "openldap"},
    }};
};

template <>
struct StringEnum<FailMode> {
    static constexpr std::array<EnumMember<FailMode>, 2> members{{
        {FailMode::BYPASS, "BYPASS", "bypass"},
        {FailMode::DENY, "DENY", "deny"},
    }};
};

// The mixed case of "sAMAccountName" matters for enum_value, which returns the text exactly as
// written here.
template <>
struct StringEnum<UsernameAttribute> {
    static constexpr std::array<EnumMember<UsernameAttribute>, 2> members{{
        {UsernameAttribute::SAM_ACCOUNT_NAME, "SAM_ACCOUNT_NAME", "sAMAccountName"},
        {UsernameAttribute::MAIL, "MAIL", "mail"},
    }};
};

// Messages about the server type list these in table order, as ['LDAP', 'RADIUS'].
template <>
struct StringEnum<ProxyType> {
    static constexpr std::array<EnumMember<ProxyType>, 2> members{{
        {ProxyType::LDAP, "LDAP", "LDAP"},
        {ProxyType::RADIUS, "RADIUS", "RADIUS"},
    }};
};

// The value for NO_CRED has no underscore, so "no_cred" is not matched.
template <>
struct StringEnum<RadiusServerMode> {
    static constexpr std::array<EnumMember<RadiusServerMode>, 3> members{{
        {RadiusServerMode::STANDARD, "STANDARD", "standard"},
        {RadiusServerMode::CHALLENGE, "CHALLENGE", "challenge"},
        {RadiusServerMode::NO_CRED, "NO_CRED", "nocred"},
    }};
};

// global_config_parser compares the file text with its own copy of these three values before the
// lookup, so a new source has to be added there as well.
template <>
struct StringEnum<SecretSource> {
    static constexpr std::array<EnumMember<SecretSource>, 3> members{{
        {SecretSource::PLAIN, "PLAIN", "plain"},
        {SecretSource::ENV, "ENV", "env"},
        {SecretSource::WINVAULT, "WINVAULT", "winvault"},
    }};
};

template <>
struct StringEnum<TransportType> {
    static constexpr std::array<EnumMember<TransportType>, 3> members{{
        {TransportType::PLAIN, "PLAIN", "plain"},
        {TransportType::START_TLS, "START_TLS", "starttls"},
        {TransportType::SSL, "SSL", "ssl"},
    }};
};

}  // namespace korvel
