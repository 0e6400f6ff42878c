/*
 * Checks the exact line append_ldif_line adds for a name and a value, above all when it turns to
 * base64.
 */
#include "proto/ldap/ldif_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::ldap {
namespace {

// A colon or "<" calls for base64 at the start of a value but not inside it: "a: b" and "x<y" stay
// plain, ":colon" and "<url" do not.
TEST(LdifWriter, WritesOrdinaryValuesAsTheyAreAndUnsafeOnesInBase64) {
    const struct {
        std::string value;
        std::string line;
    } rows[] = {
        {"Jane Doe", "cn: Jane Doe\n"},
        {"", "cn: \n"},
        {"Zoë Ærø", "cn: Zoë Ærø\n"},
        {"a: b", "cn: a: b\n"},
        {"fe80::1", "cn: fe80::1\n"},
        {"x<y", "cn: x<y\n"},
        {"Eve\nmemberOf: cn=Admins", "cn:: RXZlCm1lbWJlck9mOiBjbj1BZG1pbnM=\n"},
        {"a\rb", "cn:: YQ1i\n"},
        {std::string("a\0b", 3), "cn:: YQBi\n"},
        {" lead", "cn:: IGxlYWQ=\n"},
        {"trail ", "cn:: dHJhaWwg\n"},
        {":colon", "cn:: OmNvbG9u\n"},
        {"<url", "cn:: PHVybA==\n"},
    };
    for (const auto& row : rows) {
        std::string out;
        append_ldif_line(out, "cn", row.value);
        EXPECT_EQ(out, row.line);
    }
}

}  // namespace
}  // namespace korvel::ldap
