/*
 * Checks which username is taken from a DN, and that text which is no DN comes back unchanged.
 */
#include <gtest/gtest.h>

#include "utils/username_from_dn.hpp"

namespace korvel {
namespace {

TEST(UsernameFromDn, FirstValueOfTheFirstRdn) {
    struct Row {
        std::string text, user;
    };
    // Escapes are resolved in the result: "\\c3\\a9" becomes two UTF-8 bytes. An empty value or a
    // missing attribute name gives an empty string.
    const std::vector<Row> rows = {
        {"cn=alice,ou=staff", "alice"},
        {"alice", "alice"},
        {"alice@example.com", "alice@example.com"},
        {"cn=a\\=b,ou=x", "a=b"},
        {"uid=alice+sn=x,ou=y", "alice"},
        {"CN=Smith\\, John,OU=Users,DC=corp", "Smith, John"},
        {"cn=caf\\c3\\a9,dc=x", "caf\xc3\xa9"},
        {"cn=,dc=x", ""},
        {"=broken", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(username_from_dn(row.text), row.user) << row.text;
}

}  // namespace
}  // namespace korvel
