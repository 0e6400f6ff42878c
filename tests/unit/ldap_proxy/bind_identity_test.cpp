// Bind-name parsing as the LDAP front end uses it. The basic forms and their
// failures are covered beside the implementation (tests/unit/utils); these
// cases cover escapes inside DNs, unusual separators, non-ASCII names and
// how the access user is compared.

#include "ldap_proxy/bind_identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

TEST(LdapBindIdentityTest, StandardDnEscapes) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"cn=a\\+b,dc=x", true},       // escaped plus: one part, not "cn=a\" and "b"
        {"cn=a\\+,dc=x", true},
        {"cn=a\\\\+sn=b,dc=x", true},  // escaped backslash, then a real plus between two pairs
        {"cn=a\\\\+b,dc=x", false},    // ... whose second part "b" has no "="
        {"cn=a\\=b", true},
        {"cn=a, dc=b", true},
        {"a=b=c", true},
        {"=", true},                   // the test is only the shape; parsing the DN comes later
        {" ", false},
        {"\\,cn=a", true},             // an escaped comma does not split, so there is no empty RDN
        {"cn=a,dc=b,", false},
    };
    for (const auto& [text, standard] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_standard_dn(text), standard);
    }
}

TEST(LdapBindIdentityTest, UsernameFromUnusualSeparators) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"A\\\\user", "user"},          // empty middle part: only the first and last count
        {"user@domain\\", "user"},      // backslash rule fails at the empty last part, "@" rule applies
        {"j\xc3\xbcrgen@corp", "j\xc3\xbcrgen"},
    };
    for (const auto& [text, user] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_username_from_string(text), user);
    }
    for (const std::string text : {"\\\\", "\\@", "@\\"}) {
        SCOPED_TRACE(text);
        try {
            parse_username_from_string(text);
            ADD_FAILURE() << "accepted";
        } catch (const LdapProxyException& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to parse the username from: " + text);
        }
    }
}

TEST(LdapBindIdentityTest, EntraIdentityOfEscapedAndUnusualNames) {
    struct Row {
        std::string bind_name;
        std::optional<std::string> domain;
        std::string entra;
        std::string korvel;
    };
    const std::vector<Row> rows = {
        // DN values are unescaped before the "@" check
        {"cn=user\\40corp.example,dc=x", std::nullopt, "user@corp.example", "user"},
        {"cn=a\\+b@corp,dc=x", std::nullopt, "a+b@corp", "a+b"},
        {"cn=a\\,b,dc=x", "corp", "a,b@corp", "a,b"},
        {"uid=a@corp+sn=x,ou=y", std::nullopt, "a@corp", "a"},
        {"CN=User,OU=Users,DC=Corp", "corp.example", "User@corp.example", "User"},
        // a backslash takes the name to the down-level rule even when "@" comes first
        {"user@domain\\x", std::nullopt, "x@user@domain", "x"},
        {"A\\\\user", std::nullopt, "user@A", "user"},
        {"\tuser\n", "domain", "user@domain", "user"},
        {"j\xc3\xbcrgen@corp", std::nullopt, "j\xc3\xbcrgen@corp", "j\xc3\xbcrgen"},
        {"j\xc3\xbcrgen", "corp", "j\xc3\xbcrgen@corp", "j\xc3\xbcrgen"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bind_name);
        const EntraBindIdentity identity = parse_entra_bind_identity(row.bind_name, row.domain);
        EXPECT_EQ(identity.entra_username, row.entra);
        EXPECT_EQ(identity.korvel_username, row.korvel);
    }
}

TEST(LdapBindIdentityTest, EntraIdentityFailuresOfUnusualNames) {
    struct Row {
        std::string bind_name;
        std::optional<std::string> domain;
        bool domain_required;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"\\\\", "domain", false, "Unable to parse bind identity from: \\\\"},
        {"user@domain\\", "domain", false, "Unable to parse bind identity from: user@domain\\"},
        {"\\user@domain", "domain", false, "Unable to parse bind identity from: \\user@domain"},
        {"@", "domain", false, "Unable to parse bind identity from: @"},
        {"cn=\\40corp,dc=x", "domain", false, "Unable to parse bind identity from: @corp"},
        {"\t\n", "domain", false, "Unable to parse bind identity from: \t\n"},
        // a truncated UTF-8 sequence is not text either
        {"user\xc3", "domain", false, "Unable to parse bind identity from: user\xef\xbf\xbd"},
        // the message quotes the bind name as given, not the DN's user name
        {"CN=User,DC=corp", std::nullopt, true, "Bind identity 'CN=User,DC=corp' does not include a domain."},
        {"\tuser", std::nullopt, true, "Bind identity '\tuser' does not include a domain."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bind_name);
        try {
            parse_entra_bind_identity(row.bind_name, row.domain);
            ADD_FAILURE() << "accepted";
        } catch (const LdapProxyException& e) {
            const bool domain_required = dynamic_cast<const EntraBindDomainRequiredException*>(&e) != nullptr;
            EXPECT_EQ(domain_required, row.domain_required);
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
}

TEST(LdapBindIdentityTest, AccessUserComparison) {
    struct Row {
        std::string access_user;
        EntraBindIdentity identity;
        bool matches;
    };
    const std::vector<Row> rows = {
        {"CORP\\svc", {"svc@corp", "svc"}, true},
        {"corp\\SVC", {"Svc@Corp", "Svc"}, true},
        {"cn=svc\\40corp,ou=x", {"svc@corp", "svc"}, true},
        // the Entra names are compared, not the short names
        {"svc@corp", {"svc@other", "svc"}, false},
        {"svc@corp", {"svc@corp.example", "svc"}, false},
        // letter case is folded for ASCII only
        {"\xc3\x9c@corp", {"\xc3\xbc@corp", "\xc3\xbc"}, false},
        {"\xc3\xbc@CORP", {"\xc3\xbc@corp", "\xc3\xbc"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.access_user);
        EXPECT_EQ(is_entra_access_user(row.identity, row.access_user), row.matches);
    }

    // A configured access user that does not parse is an error, whichever way it fails.
    const EntraBindIdentity identity{"svc@corp", "svc"};
    EXPECT_THROW(is_entra_access_user(identity, std::string("cn=svc,ou=x")), EntraBindDomainRequiredException);
    try {
        is_entra_access_user(identity, std::string("@corp"));
        ADD_FAILURE() << "accepted";
    } catch (const LdapProxyException& e) {
        EXPECT_EQ(dynamic_cast<const EntraBindDomainRequiredException*>(&e), nullptr);
        EXPECT_EQ(std::string(e.what()), "Unable to parse bind identity from: @corp");
    }
}

}  // namespace
}  // namespace korvel
