/*
 * Pins down how DN text becomes a Dn and how a Dn becomes text again, mostly with tables of rows
 * that each run through one loop. Text goes into parse_dn, and the resulting Dn is compared with
 * one built by make_dn, printed with to_string, or handed to first_rdn_value and
 * dn_equal_ignore_case. A Dn holds its values unescaped, and the escapes come back on printing.
 * SCOPED_TRACE names the row in a failure message, and the EXPECT macros let the remaining rows
 * run after one fails.
 */
#include "proto/ldap/dn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::ldap {
namespace {

using Pairs = std::vector<std::vector<AttributeTypeAndValue>>;

// Each inner list becomes one Rdn, in the given order: the pairs for uid=alice+sn=x,ou=y make two
// RDNs, the first with two attributes. No text is parsed here, so the expected side does not
// depend on the parser under test.
Dn make_dn(const Pairs& rdns) {
    Dn dn;
    for (const auto& attributes : rdns) dn.rdns.push_back(Rdn{attributes});
    return dn;
}

// The outer list of expected holds the RDNs and each inner list the pairs joined by "+"; an empty
// outer list is the empty DN.
struct ParseRow {
    std::string text;
    Pairs expected;
};

TEST(DnParseTest, ParsesTextIntoUnescapedValues) {
    // Unescaped spaces around types, values and separators are dropped, while escaped or quoted
    // ones belong to the value. In the row with two spaces after "trail", the one right after the
    // backslash stays and the next one goes. A value starting with a raw # is read as hex pairs,
    // so #4869 gives "Hi", and #04024869 keeps its 04 and 02 octets in the value. The NUL row
    // passes the length 8 because a plain C string would end at the NUL.
    const std::vector<ParseRow> rows = {
        {"", {}},
        {"   ", {}},
        {"cn=admin,dc=example,dc=com", {{{"cn", "admin"}}, {{"dc", "example"}}, {{"dc", "com"}}}},
        {"CN=John Smith, OU=Users, DC=corp", {{{"CN", "John Smith"}}, {{"OU", "Users"}}, {{"DC", "corp"}}}},
        {"cn = a , ou = b", {{{"cn", "a"}}, {{"ou", "b"}}}},
        {"  cn=a  ", {{{"cn", "a"}}}},
        {"cn=a;ou=b", {{{"cn", "a"}}, {{"ou", "b"}}}},
        {"uid=alice+sn=x,ou=y", {{{"uid", "alice"}, {"sn", "x"}}, {{"ou", "y"}}}},
        {"uid=alice + sn=x", {{{"uid", "alice"}, {"sn", "x"}}}},
        {"cn=Smith\\, John,ou=x", {{{"cn", "Smith, John"}}, {{"ou", "x"}}}},
        {"cn=a\\+b\\\"c\\\\d\\<e\\>f\\;g\\=h", {{{"cn", "a+b\"c\\d<e>f;g=h"}}}},
        {"cn=\\ lead", {{{"cn", " lead"}}}},
        {"cn=trail\\ ", {{{"cn", "trail "}}}},
        {"cn=trail\\  ,ou=x", {{{"cn", "trail "}}, {{"ou", "x"}}}},
        {"cn=\\#hash", {{{"cn", "#hash"}}}},
        {"cn=mid#hash", {{{"cn", "mid#hash"}}}},
        {"cn=Jos\\c3\\a9", {{{"cn", "Jos\xc3\xa9"}}}},
        {"cn=Jos\\C3\\A9", {{{"cn", "Jos\xc3\xa9"}}}},
        {"cn=Before\\0DAfter", {{{"cn", "Before\rAfter"}}}},
        {"cn=nul\\00here", {{{"cn", std::string("nul\0here", 8)}}}},
        {"cn=a=b", {{{"cn", "a=b"}}}},
        {"cn=a\\=b,ou=x", {{{"cn", "a=b"}}, {{"ou", "x"}}}},
        {"cn=<tag>", {{{"cn", "<tag>"}}}},
        {"cn=", {{{"cn", ""}}}},
        {"cn=,ou=x", {{{"cn", ""}}, {{"ou", "x"}}}},
        {"cn=\"Sales, EU\",o=x", {{{"cn", "Sales, EU"}}, {{"o", "x"}}}},
        {"cn=\"Sales\\, EU\"", {{{"cn", "Sales, EU"}}}},
        {"cn=\" padded \" , o=x", {{{"cn", " padded "}}, {{"o", "x"}}}},
        {"cn=\"a+b;c\"+sn=d", {{{"cn", "a+b;c"}, {"sn", "d"}}}},
        {"1.3.6.1.4.1.1466.0=#04024869", {{{"1.3.6.1.4.1.1466.0", "\x04\x02Hi"}}}},
        {"cn=#4869 ,o=x", {{{"cn", "Hi"}}, {{"o", "x"}}}},
        {"2.5.4.3=x", {{{"2.5.4.3", "x"}}}},
        {"x-custom-1=v", {{{"x-custom-1", "v"}}}},
    };
    for (const ParseRow& row : rows) {
        SCOPED_TRACE(row.text);
        // The comparison is exact, so the case of a type counts as well: CN in the text must come
        // back as CN.
        EXPECT_EQ(parse_dn(row.text), make_dn(row.expected));
    }
}

TEST(DnParseTest, RejectsMalformedText) {
    // The length 6 on the last row keeps the raw NUL and the "b" behind it. Without it the string
    // would end at cn=a, which parses, and the row would no longer test anything malformed.
    const std::vector<std::string> rows = {
        "cn",                  // no "="
        "=x",                  // no type
        "cn=a,,ou=b",          // empty RDN
        "cn=a,",               // separator at the end
        ",cn=a",               // separator at the start
        "cn=a+",               // empty pair in a multi-valued RDN
        "cn=a+,ou=b",
        "1cn=x",               // descriptor must start with a letter
        "c_n=x",
        "c n=x",
        "2.05.4=x",            // leading zero in an OID component
        "2=x",                 // a single number is no OID
        "2..5=x",
        "2.5.=x",
        "cn=a\\",              // backslash at the end
        "cn=a\\q",             // not an escapable character
        "cn=a\\4",             // half a hex pair
        "cn=a\\4g",
        "cn=a\"b",             // raw quote inside a plain value
        "cn=\"open",           // unterminated quoted value
        "cn=\"a\"b",           // text after the closing quote
        "cn=#",                // empty hex string
        "cn=#123",             // odd number of hex digits
        "cn=#zz",
        "cn=#41 x",
        std::string("cn=a\0b", 6),  // raw NUL
    };
    for (const std::string& text : rows) {
        SCOPED_TRACE(text);
        // Both entry points must reject the same text, one by throwing and the other by returning
        // nullopt.
        EXPECT_THROW(parse_dn(text), DnSyntaxError);
        EXPECT_EQ(try_parse_dn(text), std::nullopt);
    }
}

TEST(DnEscapeTest, EscapesSpecialCharactersForPrinting) {
    // Position decides for spaces and "#": a space is escaped as the first or last character, so a
    // value of two spaces gets two backslashes, and "#" is escaped at the start but not in the
    // middle. "=" stays bare, although the parser also accepts it escaped. NUL, newline and bytes
    // that are not UTF-8 become a backslash and two uppercase hex digits.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"plain", "plain"},
        {"Smith, John", "Smith\\, John"},
        {"a+b\"c\\d<e>f;g", "a\\+b\\\"c\\\\d\\<e\\>f\\;g"},
        {"a=b", "a=b"},
        {" lead", "\\ lead"},
        {"trail ", "trail\\ "},
        {" ", "\\ "},
        {"  ", "\\ \\ "},
        {"in side", "in side"},
        {"#hash", "\\#hash"},
        {"mid#hash", "mid#hash"},
        {std::string("a\0b", 3), "a\\00b"},
        {"line\nbreak", "line\\0Abreak"},
        {"Jos\xc3\xa9", "Jos\xc3\xa9"},      // UTF-8 stays as is
        {"bad\xff", "bad\\FF"},              // bytes that are not UTF-8 are escaped
        {"\xc3", "\\C3"},                    // truncated sequence
        {"", ""},
    };
    for (const auto& [value, expected] : rows) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(escape_dn_value(value), expected);
    }
}

TEST(DnPrintTest, PrintsCanonicalTextAndRoundTrips) {
    // The printed form has "," as the separator and no spaces around it, and uses neither quotes
    // nor the # hex form, whichever way the input was written. Type names keep their case.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""},
        {"CN=John Smith, OU=Users, DC=corp", "CN=John Smith,OU=Users,DC=corp"},
        {"cn=a;ou=b", "cn=a,ou=b"},
        {"uid=alice + sn=x , ou=y", "uid=alice+sn=x,ou=y"},
        {"cn=\"Sales, EU\"", "cn=Sales\\, EU"},
        {"cn=\\ a\\ ", "cn=\\ a\\ "},
        {"cn=\\23x", "cn=\\#x"},
        {"cn=#4869", "cn=Hi"},
        {"cn=a\\2cb", "cn=a\\,b"},
        {"cn=nul\\00", "cn=nul\\00"},
        {"cn=", "cn="},
    };
    for (const auto& [text, printed] : rows) {
        SCOPED_TRACE(text);
        const Dn dn = parse_dn(text);
        EXPECT_EQ(dn.to_string(), printed);
        // Reparsing must give back an equal Dn, so the printer may not lose a byte of any value: a
        // trailing space printed bare, for example, would be trimmed here.
        EXPECT_EQ(parse_dn(dn.to_string()), dn);
    }
}

TEST(DnTest, FirstRdnValueIsTheUnescapedFirstValue) {
    // In a multi-valued RDN the first pair as written wins, and an empty DN gives an empty string
    // instead of an error.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"cn=alice,ou=staff", "alice"},
        {"cn=a\\=b,ou=x", "a=b"},
        {"uid=alice+sn=x,ou=y", "alice"},
        {"cn=Smith\\, John,dc=corp", "Smith, John"},
        {"cn=\"Sales, EU\"", "Sales, EU"},
        {"", ""},
    };
    for (const auto& [text, value] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(first_rdn_value(parse_dn(text)), value);
    }
}

TEST(DnTest, CaseInsensitiveComparison) {
    struct Row {
        std::string left;
        std::string right;
        bool equal;
    };
    // Pairs within one RDN may come in any order, but the order and number of the RDNs count. The
    // last row differs because "+" makes one RDN of two pairs and "," makes two RDNs.
    const std::vector<Row> rows = {
        {"CN=Alice,DC=Corp", "cn=alice,dc=corp", true},
        {"CN=Alice, DC=Corp", "cn=alice,dc=corp", true},
        {"cn=a+sn=b,dc=x", "SN=B+CN=A,DC=X", true},
        {"cn=\"Sales, EU\"", "cn=sales\\, eu", true},
        {"cn=a\\20b", "cn=a b", true},
        {"cn=alice,dc=corp", "cn=alice", false},
        {"cn=alice", "uid=alice", false},
        {"cn=alice,dc=corp", "dc=corp,cn=alice", false},
        {"cn=a+sn=b", "cn=a,sn=b", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.left + " vs " + row.right);
        EXPECT_EQ(dn_equal_ignore_case(parse_dn(row.left), parse_dn(row.right)), row.equal);
    }
    // Plain equality keeps case and pair order.
    EXPECT_NE(parse_dn("CN=Alice"), parse_dn("cn=alice"));
    EXPECT_NE(parse_dn("cn=a+sn=b"), parse_dn("sn=b+cn=a"));
}

TEST(DnTest, LongInputParsesInOnePass) {
    // Many RDNs and a long escaped value: no recursion and no quadratic work.
    std::string text;
    // The escape takes exactly two hex digits, so in level\2c5 the 5 is text and not part of the
    // escape.
    for (int i = 0; i < 20000; ++i) text += "ou=level\\2c" + std::to_string(i) + ",";
    text += "dc=corp";
    const Dn dn = parse_dn(text);
    // An ASSERT, because indexing rdns[5] below would be undefined on a shorter result. The count
    // is the 20000 generated RDNs plus dc=corp.
    ASSERT_EQ(dn.rdns.size(), 20001u);
    EXPECT_EQ(dn.rdns[5].attributes[0].value, "level,5");
    EXPECT_EQ(parse_dn(dn.to_string()), dn);
}

}  // namespace
}  // namespace korvel::ldap
