#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

/// The user of an Entra bind: the principal name asked of Entra ID and the
/// short name the MFA service knows.
struct EntraBindIdentity {
    /// Name sent to Entra ID; always contains "@" after a successful parse.
    std::string entra_username;
    /// Short user name for the MFA service: the part before the last "@".
    std::string korvel_username;

    bool operator==(const EntraBindIdentity&) const = default;

    /// Identity of a user principal name "user@domain". Throws
    /// LdapProxyException "Unable to parse bind identity from: {name}" when
    /// either side of the last "@" is empty.
    static EntraBindIdentity from_upn(std::string_view upn);
};

/// Whether the bind name is a DN: non-empty, every RDN (split at unescaped
/// commas) non-empty and every part of it (split at unescaped "+") holding "=".
bool is_standard_dn(std::string_view text);

/// Short user name of a bind name that is not a DN: "DOMAIN\user" gives
/// "user", "user@domain" gives "user". Throws LdapProxyException
/// "Unable to parse the username from: {text}".
std::string parse_username_from_string(std::string_view username_string);

/// `username` + "@" + `domain`, unless the name is empty, already has a
/// domain, or no (or an empty) domain is given.
std::string apply_entra_append_domain(std::string_view username, const std::optional<std::string>& domain);

/// The Entra identity of a bind name (a DN, a UPN, "DOMAIN\user" or a bare
/// name), with `append_domain` added to names without a domain. Throws
/// LdapProxyException for a name that does not parse and
/// EntraBindDomainRequiredException when no domain can be had.
EntraBindIdentity parse_entra_bind_identity(std::string_view bind_name,
                                            const std::optional<std::string>& append_domain = std::nullopt);

/// Whether `identity` is the configured access user (compared by Entra name,
/// ignoring case). False when no access user is configured; a configured
/// access user that does not parse raises the parse error.
bool is_entra_access_user(const EntraBindIdentity& identity, const std::optional<std::string>& access_user);

}  // namespace korvel
