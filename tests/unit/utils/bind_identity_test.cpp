/*
 * Pins down how a bind name becomes a pair of usernames. The smaller steps come first: recognising
 * a DN, cutting a username out of text, splitting a name at "@" and appending a domain. The tables
 * for parse_entra_bind_identity then cover the combined path, with successes and failures kept
 * apart because a missing domain raises a more specific exception than a malformed name. The
 * access user check comes near the end, since it compares an identity that this parser has
 * produced.
 */
#include "utils/bind_identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "exceptions/ldap_proxy_exception.hpp"

namespace korvel {
namespace {

const std::optional<std::string> NO_DOMAIN = std::nullopt;

TEST(BindIdentityTest, StandardDnTest) {
    // Each part between unescaped commas, and each part around a "+", must have the form
    // attribute=value. An empty part therefore fails wherever it stands: at the start, in the
    // middle, at the end or after "+". The literals are escaped for C++ as well, so
    // "cn=a\\\\,,ou=b" holds two backslashes; they pair up, both commas separate, and the part
    // between them is empty.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"cn=user,ou=Users,dc=corp", true},
        {"cn=user", true},
        {"uid=a+sn=b,ou=x", true},
        {"cn=Smith\\, John,dc=corp", true},
        {"cn=a\\,,ou=b", true},  // the escaped comma belongs to the value
        {"cn=a\\\\,,ou=b", false},  // an escaped backslash does not escape the comma
        {"user@domain", false},
        {"DOMAIN\\user", false},
        {"user", false},
        {"", false},
        {"cn=a,,dc=b", false},
        {"cn=a,", false},
        {",cn=a", false},
        {"cn=a, ,dc=b", false},
        {"cn=a+,dc=b", false},
        {"cn=a+sn,dc=b", false},
        {"cn=a,dc", false},
    };
    for (const auto& [text, standard] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_standard_dn(text), standard);
    }
}

TEST(BindIdentityTest, UsernameFromString) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"DOMAIN\\user", "user"},
        {"A\\B\\user", "user"},
        {"user@domain", "user"},
        {"a@b@domain", "a@b"},
        {"DOMAIN\\user@domain", "user@domain"},
        {"\\user@domain", "\\user"},  // backslash rule gives nothing, the "@" rule applies
        {"DOMAIN\\@domain", "@domain"},
    };
    for (const auto& [text, user] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_username_from_string(text), user);
    }
    // Each of these has no separator at all, or one with nothing on one side, so neither rule
    // yields a name.
    for (const std::string text : {"DOMAIN\\", "\\user", "@domain", "user@", "user", ""}) {
        SCOPED_TRACE(text);
        try {
            parse_username_from_string(text);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // throwing, so the handler below does not see it.
            ADD_FAILURE() << "accepted";
        } catch (const LdapProxyException& e) {
            // typeid on a reference gives the dynamic type, so a derived exception such as
            // EntraBindDomainRequiredException would fail here although the handler catches it.
            EXPECT_EQ(typeid(e), typeid(LdapProxyException));
            EXPECT_EQ(std::string(e.what()), "Unable to parse the username from: " + text);
        }
    }
}

TEST(BindIdentityTest, FromUpn) {
    EXPECT_EQ(EntraBindIdentity::from_upn("user@domain"), (EntraBindIdentity{"user@domain", "user"}));
    // The split is at the last "@", and the first field keeps the full text.
    EXPECT_EQ(EntraBindIdentity::from_upn("a@b@domain"), (EntraBindIdentity{"a@b@domain", "a@b"}));
    for (const std::string text : {"@domain", "user@", "user", ""}) {
        SCOPED_TRACE(text);
        try {
            EntraBindIdentity::from_upn(text);
            ADD_FAILURE() << "accepted";
        } catch (const LdapProxyException& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to parse bind identity from: " + text);
        }
    }
}

TEST(BindIdentityTest, AppendDomain) {
    struct Row {
        std::string name;
        std::optional<std::string> domain;
        std::string expected;
    };
    // The domain is added only to a name that is not empty and has no "@" yet.
    const std::vector<Row> rows = {
        {"user", "corp.example", "user@corp.example"},
        {"user", std::nullopt, "user"},
        {"user", "", "user"},  // an empty domain would give "user@"
        {"user@domain", "corp.example", "user@domain"},
        {"", "corp.example", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(apply_entra_append_domain(row.name, row.domain), row.expected);
    }
}

TEST(BindIdentityTest, EntraIdentityOfEachBindNameForm) {
    struct Row {
        std::string bind_name;
        std::optional<std::string> domain;
        std::string entra;
        std::string korvel;
    };
    const std::vector<Row> rows = {
        {"cn=user,ou=Users,dc=corp", "domain", "user@domain", "user"},
        {"cn=user@domain,ou=Users,dc=corp", std::nullopt, "user@domain", "user"},
        {"cn=user@domain,ou=Users,dc=corp", "other", "user@domain", "user"},
        {"user@domain", std::nullopt, "user@domain", "user"},
        {"user@domain", "other", "user@domain", "user"},
        {"DOMAIN\\user", std::nullopt, "user@DOMAIN", "user"},
        {"DOMAIN\\user", "other", "user@DOMAIN", "user"},
        {"DOMAIN\\user@domain", std::nullopt, "user@domain", "user"},
        {"  user  ", "domain", "user@domain", "user"},
        {"user", "domain", "user@domain", "user"},
        {"a@b@domain", std::nullopt, "a@b@domain", "a@b"},
        {"A\\B\\user", std::nullopt, "user@A", "user"},
        {"cn=Smith\\, John,dc=corp", "domain", "Smith, John@domain", "Smith, John"},
        {"uid=alice+sn=x,ou=y", "domain", "alice@domain", "alice"},
        {"cn=\"user@domain\",dc=corp", std::nullopt, "user@domain", "user"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bind_name);
        const EntraBindIdentity identity = parse_entra_bind_identity(row.bind_name, row.domain);
        EXPECT_EQ(identity.entra_username, row.entra);
        EXPECT_EQ(identity.korvel_username, row.korvel);
    }
}

TEST(BindIdentityTest, EntraIdentityFailures) {
    struct Row {
        std::string bind_name;
        std::optional<std::string> domain;
        bool domain_required;  // EntraBindDomainRequiredException rather than its base
        std::string message;
    };
    // The quoted text shows how far parsing got. A missing domain quotes the whole bind name,
    // blanks included, as in ' user '. A malformed name quotes the piece that could not be split:
    // "DOMAIN\\@x" has lost its prefix and reports "@x", and "cn=user@,dc=corp" reports "user@".
    // An empty domain counts as none, so it gives the same error as nullopt.
    const std::vector<Row> rows = {
        {"cn=user,ou=Users,dc=corp", std::nullopt, true,
         "Bind identity 'cn=user,ou=Users,dc=corp' does not include a domain."},
        {"cn=user,ou=Users,dc=corp", "", true, "Bind identity 'cn=user,ou=Users,dc=corp' does not include a domain."},
        {"user", std::nullopt, true, "Bind identity 'user' does not include a domain."},
        {" user ", std::nullopt, true, "Bind identity ' user ' does not include a domain."},
        {"@domain", "domain", false, "Unable to parse bind identity from: @domain"},
        {"user@", "domain", false, "Unable to parse bind identity from: user@"},
        {"DOMAIN\\", "domain", false, "Unable to parse bind identity from: DOMAIN\\"},
        {"\\user", "domain", false, "Unable to parse bind identity from: \\user"},
        {"DOMAIN\\@x", "domain", false, "Unable to parse bind identity from: @x"},
        {"cn=@domain,dc=corp", "domain", false, "Unable to parse bind identity from: @domain"},
        {"cn=user@,dc=corp", "domain", false, "Unable to parse bind identity from: user@"},
        {"   ", "domain", false, "Unable to parse bind identity from:    "},
        {"", "domain", false, "Unable to parse bind identity from: "},
        // a DN that names no user: its first value is empty or it does not parse
        {"cn=,dc=corp", "domain", false, "Unable to parse bind identity from: cn=,dc=corp"},
        {"cn=a\\q,dc=corp", "domain", false, "Unable to parse bind identity from: cn=a\\q,dc=corp"},
        // octets that are not UTF-8 are shown with replacement characters
        {"us\xff" "er", "domain", false, "Unable to parse bind identity from: us\xef\xbf\xbd" "er"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bind_name);
        try {
            parse_entra_bind_identity(row.bind_name, row.domain);
            ADD_FAILURE() << "accepted";
        } catch (const LdapProxyException& e) {
            // The handler takes the base class, so both kinds arrive here; the pointer form of
            // dynamic_cast gives null for the plain one instead of throwing.
            const bool domain_required = dynamic_cast<const EntraBindDomainRequiredException*>(&e) != nullptr;
            EXPECT_EQ(domain_required, row.domain_required);
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
}

TEST(BindIdentityTest, AccessUser) {
    struct Row {
        std::optional<std::string> access_user;
        std::string bind_name;
        bool matches;
    };
    // An unset or empty access user matches nobody. Otherwise it is parsed like a bind name and
    // the full names are compared without regard to case: "CORP\\svc" becomes "svc@CORP" and
    // matches "svc@corp". The domain counts too, so svc in another domain is refused.
    const std::vector<Row> rows = {
        {std::nullopt, "user@domain", false},
        {"", "user@domain", false},
        {"svc@corp.example", "svc@corp.example", true},
        {"svc@corp.example", "SVC@CORP.EXAMPLE", true},
        {"CORP\\svc", "svc@corp", true},
        {"CORP\\svc", "SVC@Corp", true},
        {"cn=svc@corp.example,ou=x", "svc@corp.example", true},
        {"svc@corp.example", "other@corp.example", false},
        {"svc@corp.example", "svc@other.example", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bind_name);
        // No domain is passed, so each bind name in the table has to carry its own.
        const EntraBindIdentity identity = parse_entra_bind_identity(row.bind_name);
        EXPECT_EQ(is_entra_access_user(identity, row.access_user), row.matches);
    }
    // The configured access user is parsed without an append domain.
    EXPECT_THROW(is_entra_access_user(EntraBindIdentity{"svc@corp", "svc"}, std::string("svc")),
                 EntraBindDomainRequiredException);
}

TEST(BindIdentityTest, ErrorKinds) {
    EXPECT_EQ(LdapProxyException("x").kind(), "LdapProxyException");
    EXPECT_EQ(EntraBindDomainRequiredException("x").kind(), "EntraBindDomainRequiredException");
    // The rendered form puts the kind in front of the quoted message.
    EXPECT_EQ(render_error(EntraBindDomainRequiredException("m")), "EntraBindDomainRequiredException('m')");
}

}  // namespace
}  // namespace korvel
