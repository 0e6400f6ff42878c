/*
 * Turns the name given in a bind into a pair of names, one with a domain and one short. The parser
 * refuses bytes that are not UTF-8, then tries the forms in a fixed order: DN, name with "@" but
 * no backslash, name with a backslash, bare name. A result still without "@" takes the append
 * domain, or the parse ends in an exception. The access user check sends its configured name
 * through the same parser, so both sides are compared in the same form.
 */
#include "utils/bind_identity.hpp"

#include <algorithm>

#include "exceptions/ldap_proxy_exception.hpp"
#include "proto/ldap/dn.hpp"
#include "text/utf8.hpp"

namespace korvel {
namespace {

constexpr std::string_view BLANKS = " \t\r\n\f\v";

// Returns a view into the caller's text, which must outlive it; text made of blanks alone gives an
// empty view.
std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// Folds ASCII letters only, whatever the locale, so the bytes of other UTF-8 characters have to
// match exactly.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

[[noreturn]] void fail_bind_identity(std::string_view name) {
    throw LdapProxyException("Unable to parse bind identity from: " + std::string(name));
}

// Identity from "DOMAIN\user" (or "DOMAIN\user@domain"); absent when the
// first or the last backslash-separated part is empty.
std::optional<EntraBindIdentity> identity_from_down_level(std::string_view name) {
    // The domain ends at the first backslash and the user starts after the last, so "A\B\ann"
    // gives "ann@A". The caller must have found a backslash already: without one, both views would
    // be the whole name.
    const std::string_view domain = name.substr(0, name.find('\\'));
    const std::string_view user = name.substr(name.rfind('\\') + 1);
    if (domain.empty() || user.empty()) return std::nullopt;
    if (contains(user, '@')) return EntraBindIdentity::from_upn(user);
    return EntraBindIdentity{std::string(user) + "@" + std::string(domain), std::string(user)};
}

}  // namespace

EntraBindIdentity EntraBindIdentity::from_upn(std::string_view upn) {
    const std::size_t at = upn.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == upn.size()) fail_bind_identity(upn);
    return EntraBindIdentity{std::string(upn), std::string(upn.substr(0, at))};
}

// Judges the shape in one pass without decoding names or values: "cn=a+ou=b,dc=c" passes, while
// "cn=a,b" fails because its second RDN has no "=".
bool is_standard_dn(std::string_view text) {
    if (text.empty()) return false;
    bool rdn_empty = true;   // nothing seen yet in the current RDN
    bool part_has_equals = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            // a backslash escapes the character after it
            ++i;
            // An escaped character fills the RDN, but an escaped "=" does not count as the one
            // between attribute and value.
            rdn_empty = false;
            continue;
        }
        if (c == ',' || c == '+') {
            if (c == ',' && rdn_empty) return false;
            if (!part_has_equals) return false;
            part_has_equals = false;
            if (c == ',') rdn_empty = true;
            continue;
        }
        rdn_empty = false;
        if (c == '=') part_has_equals = true;
    }
    // No comma follows the last RDN, so it is checked here; this is what turns down "cn=a,".
    return !rdn_empty && part_has_equals;
}

std::string parse_username_from_string(std::string_view username_string) {
    if (contains(username_string, '\\')) {
        const std::string_view first = username_string.substr(0, username_string.find('\\'));
        const std::string_view last = username_string.substr(username_string.rfind('\\') + 1);
        // With an empty first or last part the name is not refused yet; the "@" rule below still
        // gets its turn.
        if (!first.empty() && !last.empty()) return std::string(last);
    }
    if (const std::size_t at = username_string.rfind('@'); at != std::string_view::npos) {
        if (at > 0 && at + 1 < username_string.size()) return std::string(username_string.substr(0, at));
    }
    throw LdapProxyException("Unable to parse the username from: " + std::string(username_string));
}

std::string apply_entra_append_domain(std::string_view username, const std::optional<std::string>& domain) {
    if (username.empty() || !domain || domain->empty() || contains(username, '@')) return std::string(username);
    return std::string(username) + "@" + *domain;
}

EntraBindIdentity parse_entra_bind_identity(std::string_view bind_name, const std::optional<std::string>& append_domain) {
    // Names arrive as octets from the wire; only UTF-8 text is a name.
    if (!is_valid_utf8(bind_name)) fail_bind_identity(decode_utf8_lossy(bind_name));

    EntraBindIdentity identity;
    if (is_standard_dn(bind_name)) {
        const std::optional<ldap::Dn> dn = ldap::try_parse_dn(bind_name);
        const std::string user = dn ? ldap::first_rdn_value(*dn) : std::string();
        // A DN that does not parse, or whose first value is blank, names no user.
        if (trim(user).empty()) fail_bind_identity(bind_name);
        // Trimming served the blank test only; the value goes into the identity with its blanks.
        // Without "@" both names start out equal.
        identity = contains(user, '@') ? EntraBindIdentity::from_upn(user) : EntraBindIdentity{user, user};
    } else if (contains(bind_name, '@') && !contains(bind_name, '\\')) {
        const std::size_t at = bind_name.rfind('@');
        if (at == 0 || at + 1 == bind_name.size()) fail_bind_identity(bind_name);
        identity = EntraBindIdentity::from_upn(bind_name);
    } else if (contains(bind_name, '\\')) {
        std::optional<EntraBindIdentity> down_level = identity_from_down_level(bind_name);
        if (!down_level) fail_bind_identity(bind_name);
        identity = std::move(*down_level);
    } else {
        const std::string_view trimmed = trim(bind_name);
        if (trimmed.empty()) fail_bind_identity(bind_name);
        identity = EntraBindIdentity{std::string(trimmed), std::string(trimmed)};
    }

    if (!contains(identity.entra_username, '@')) {
        identity.entra_username = apply_entra_append_domain(identity.entra_username, append_domain);
        // The append step returns the name unchanged when the domain is absent or empty, so the
        // result has to be tested again.
        if (!contains(identity.entra_username, '@')) {
            throw EntraBindDomainRequiredException("Bind identity '" + std::string(bind_name) +
                                                   "' does not include a domain.");
        }
    }
    return identity;
}

bool is_entra_access_user(const EntraBindIdentity& identity, const std::optional<std::string>& access_user) {
    if (!access_user || access_user->empty()) return false;
    // No append domain is passed, so a bare configured name such as "ann" raises
    // EntraBindDomainRequiredException here.
    const EntraBindIdentity configured = parse_entra_bind_identity(*access_user);
    return equal_ignore_case(configured.entra_username, identity.entra_username);
}

}  // namespace korvel
