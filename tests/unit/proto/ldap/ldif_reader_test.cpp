/*
 * Runs parse_ldif over three kinds of input: texts it must turn into exact records, texts it must
 * refuse at a stated line, and text that append_ldif_line has just written. Records are compared
 * whole, so the DN, the order of the attributes and repeated names count as well as the values.
 * The last test joins writer and reader, so a change to one side's rules for blanks or base64
 * shows up there.
 */
#include "proto/ldap/ldif_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/ldap/ldif_writer.hpp"

namespace korvel::ldap {
namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// A DN line opens a record, and an empty line or the end of the text closes it, so a run of empty
// lines makes no empty records. A repeated name stays as separate pairs: the two objectClass lines
// give two. Blanks and tabs around a plain value are dropped, while base64 keeps what it decodes
// to: "IGxlYWQg" gives " lead " with both spaces.
TEST(LdifReader, ReadsTheSnapshotFormat) {
    const struct {
        const char* name;
        std::string text;
        std::vector<LdifRecord> records;
    } rows[] = {
        {"empty text", "", {}},
        {"blank lines only", "\n\n", {}},
        {"one entry, two line feeds at the end",
         "dn: dc=example,dc=com\nobjectClass: top\nobjectClass: domain\ndc: example\n\n",
         {{"dc=example,dc=com", Attributes{{"objectClass", "top"}, {"objectClass", "domain"}, {"dc", "example"}}}}},
        {"no final line feed", "dn: dc=x\ndc: x", {{"dc=x", Attributes{{"dc", "x"}}}}},
        {"entries apart by several empty lines", "dn: dc=x\ndc: x\n\n\n\ndn: ou=a,dc=x\nou: a\n",
         {{"dc=x", Attributes{{"dc", "x"}}}, {"ou=a,dc=x", Attributes{{"ou", "a"}}}}},
        {"empty value keeps its line", "dn: cn=a,dc=x\nmail: \nuid:\n",
         {{"cn=a,dc=x", Attributes{{"mail", ""}, {"uid", ""}}}}},
        {"value trimmed of blanks around it", "dn:   cn=a,dc=x  \nsn: \t Doe Jr \t\n",
         {{"cn=a,dc=x", Attributes{{"sn", "Doe Jr"}}}}},
        {"colons inside a value", "dn: cn=a,dc=x\ndescription: fe80::1 and a: b\n",
         {{"cn=a,dc=x", Attributes{{"description", "fe80::1 and a: b"}}}}},
        {"UTF-8 written raw", "dn: cn=Zoë,dc=x\nsn: Ærø\n", {{"cn=Zoë,dc=x", Attributes{{"sn", "Ærø"}}}}},
        {"CRLF line ends", "dn: dc=x\r\ndc: x\r\n\r\ndn: ou=a,dc=x\r\nou: a\r\n",
         {{"dc=x", Attributes{{"dc", "x"}}}, {"ou=a,dc=x", Attributes{{"ou", "a"}}}}},
        {"base64 value with a line break inside", "dn: cn=a,dc=x\ngivenName:: RXZlCm1lbWJlck9mOiBjbj1BZG1pbnM=\n",
         {{"cn=a,dc=x", Attributes{{"givenName", "Eve\nmemberOf: cn=Admins"}}}}},
        {"base64 keeps leading and trailing spaces", "dn: cn=a,dc=x\nsn:: IGxlYWQg\n",
         {{"cn=a,dc=x", Attributes{{"sn", " lead "}}}}},
        {"base64 DN", "dn:: Y249WsO2ZSxkYz14\ncn: Zöe\n", {{"cn=Zöe,dc=x", Attributes{{"cn", "Zöe"}}}}},
        {"empty base64 value", "dn: cn=a,dc=x\nsn::\n", {{"cn=a,dc=x", Attributes{{"sn", ""}}}}},
        {"a DN line in capitals", "DN: dc=x\ndc: x\n", {{"dc=x", Attributes{{"dc", "x"}}}}},
        {"names with options and OIDs", "dn: dc=x\ncn;lang-de: Hans\n2.5.4.3: y\n",
         {{"dc=x", Attributes{{"cn;lang-de", "Hans"}, {"2.5.4.3", "y"}}}}},
        {"entry with its DN alone", "dn: dc=x\n\n", {{"dc=x", Attributes{}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_ldif(row.text), row.records);
    }
}

// Lines count from 1, empty ones included, so a stray "dc: y" after a DN line, an attribute and an
// empty line is reported at 4.
TEST(LdifReader, RefusesWhatItCannotReadWithTheLineNumber) {
    const struct {
        const char* name;
        std::string text;
        std::size_t line;
        // The reason without its prefix; the check below puts "LDIF line N: " before it.
        std::string reason;
    } rows[] = {
        {"first line is not the DN", "objectClass: top\n", 1, "an entry must begin with its \"dn:\" line"},
        {"version line", "version: 1\ndn: dc=x\n", 1, "an entry must begin with its \"dn:\" line"},
        {"entry after an empty line without DN", "dn: dc=x\ndc: x\n\ndc: y\n", 4,
         "an entry must begin with its \"dn:\" line"},
        {"second DN line", "dn: dc=x\ndn: dc=y\n", 2, "a second \"dn:\" line in one entry"},
        {"line without colon", "dn: dc=x\nobjectClass top\n", 2, "expected \"name: value\""},
        {"empty name", "dn: dc=x\n: value\n", 2, "invalid attribute name"},
        {"blank in name", "dn: dc=x\nobject Class: top\n", 2, "invalid attribute name"},
        {"name starting with a hyphen", "dn: dc=x\n-cn: a\n", 2, "invalid attribute name"},
        {"folded line", "dn: dc=x\ndescription: a\n  continued\n", 3, "continuation lines are not supported"},
        {"comment", "# snapshot\ndn: dc=x\n", 1, "comments are not supported"},
        {"URL value", "dn: dc=x\njpegPhoto:< file:///etc/passwd\n", 2, "URL values are not supported"},
        {"bad base64", "dn: dc=x\nsn:: not*base64\n", 2, "invalid base64 value"},
        {"base64 with wrong padding", "dn: dc=x\nsn:: YQ=\n", 2, "invalid base64 value"},
        {"bad base64 DN", "dn:: %%%%\n", 1, "invalid base64 value"},
        {"fault far down", "dn: dc=x\ndc: x\n\ndn: ou=a,dc=x\nou: a\nbroken\n", 6, "expected \"name: value\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            parse_ldif(row.text);
            // ADD_FAILURE does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << "no LdifError";
        } catch (const LdifError& e) {
            EXPECT_EQ(e.line(), row.line);
            EXPECT_EQ(std::string(e.what()), "LDIF line " + std::to_string(row.line) + ": " + row.reason);
        }
    }
}

// Whatever the writer writes, the reader gives back as the same octets.
TEST(LdifReader, ReadsBackEveryValueTheWriterWrites) {
    // The set mixes plain text with values that a bare line would lose: blanks at an end, a
    // leading colon or "<", line breaks and a zero octet. The zero needs the explicit length 3,
    // since a string built from the bare literal would stop after "n".
    const std::string values[] = {"plain",   "",       "Zoë Ærø", "fe80::1",     " lead", "trail ", ":colon",
                                  "<url",    "a\r\nb", "x\ny",    std::string("n\0l", 3), "\xff\xfe"};
    std::string text;
    // The DN has to come first, because the reader refuses an entry that begins with another line.
    append_ldif_line(text, "dn", "cn=a,dc=x");
    for (const std::string& value : values) append_ldif_line(text, "description", value);
    const std::vector<LdifRecord> records = parse_ldif(text);
    ASSERT_EQ(records.size(), 1u);
    // Twelve lines share one name, so the count shows that none was merged, dropped or split by a
    // line break. A failed assert also ends the test before the loop below could index out of
    // range.
    ASSERT_EQ(records[0].attributes.size(), std::size(values));
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(records[0].attributes[i].second, values[i]);
}

}  // namespace
}  // namespace korvel::ldap
