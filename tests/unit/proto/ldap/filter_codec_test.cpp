/*
 * Checks the BER encoding of LDAP filters against byte dumps, in both directions, and the errors
 * decoding gives for broken input. The dumps mix hex octets with quoted text, and wire turns them
 * into the bytes that decode_filter reads. Filters for the valid cases come from parse_filter, so
 * those rows depend on the text parser as well as on the codec.
 */
#include "proto/ldap/filter_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap_wire.hpp"

namespace korvel::ldap {
namespace {

using test::hex;
using test::wire;

TEST(FilterCodecTest, TextAndBerFormsMatch) {
    struct Row {
        std::string text;
        std::string dump;
    };
    // Lengths count everything nested inside, so a dump edited by hand needs its outer lengths
    // adjusted too. For (cn=*x) the outer 09 is 4 octets for the attribute plus 5 for the list of
    // pieces, whose own 03 covers 82 01 'x'. Piece tags are 80 for initial, 81 for any and 82 for
    // final. In an extensible match the rule precedes the type, unlike in the text, and the 84
    // element appears only when dn is set.
    const std::vector<Row> rows = {
        // As ldapsearch sends them.
        {"(&(objectClass=person)(uid=jdoe))",
         "a0 24 a3 15 04 0b 'objectClass' 04 06 'person' a3 0b 04 03 'uid' 04 04 'jdoe'"},
        {"(|(cn=Jo*n*e)(!(mail=*))(uSNChanged>=100)(cn:dn:2.5.13.2:=x)(sn~=smith)(age<=5)(cn=a\\2ab))",
         "a1 65 a4 10 04 02 'cn' 30 0a 80 02 'Jo' 81 01 'n' 82 01 'e'"
         " a2 06 87 04 'mail'"
         " a5 11 04 0a 'uSNChanged' 04 03 '100'"
         " a9 14 81 08 '2.5.13.2' 82 02 'cn' 83 01 'x' 84 01 ff"
         " a8 0b 04 02 'sn' 04 05 'smith'"
         " a6 08 04 03 'age' 04 01 '5'"
         " a3 09 04 02 'cn' 04 03 'a*b'"},
        {"(objectClass=*)", "87 0b 'objectClass'"},
        {"(&)", "a0 00"},
        {"(|)", "a1 00"},
        {"(cn=*x)", "a4 09 04 02 'cn' 30 03 82 01 'x'"},
        {"(cn=ab*)", "a4 0a 04 02 'cn' 30 04 80 02 'ab'"},
        {"(cn=*a*b*)", "a4 0c 04 02 'cn' 30 06 81 01 'a' 81 01 'b'"},
        {"(:dn:2.5.13.5:=Fred)", "a9 13 81 08 '2.5.13.5' 83 04 'Fred' 84 01 ff"},
        {"(cn:=Fred)", "a9 0a 82 02 'cn' 83 04 'Fred'"},
        {"(cn=a\\00b)", "a3 09 04 02 'cn' 04 03 61 00 62"},
        {"(seeAlso=)", "a3 0b 04 07 'seeAlso' 04 00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const Filter filter = parse_filter(row.text);
        EXPECT_EQ(hex(encode_filter(filter)), hex(wire(row.dump)));
        // Decoding starts from the dump and not from the encoder's output, so matching mistakes in
        // both directions cannot cancel out.
        EXPECT_EQ(decode_filter(wire(row.dump)), filter);
    }
}

TEST(FilterCodecTest, MalformedFiltersGiveTypedErrors) {
    struct Row {
        std::string dump;
        BerErrorReason reason;
        std::string message;
    };
    // The counts in the messages follow from the dumps. In a2 06 the first inner filter takes 3 of
    // the 6 octets, which leaves 3 unexpected; in a3 07 the value claims 5 octets with 1 left.
    const std::vector<Row> rows = {
        {"", BerErrorReason::Truncated, "filter: missing"},
        {"8a 00", BerErrorReason::WrongTag, "filter: unknown choice tag 0x8a"},
        {"a2 00", BerErrorReason::Truncated, "filter: missing"},
        {"a2 06 87 01 'a' 87 01 'b'", BerErrorReason::TrailingData, "not filter: 3 unexpected octets at the end"},
        {"a3 04 04 02 'cn'", BerErrorReason::Truncated, "filter assertionValue: missing"},
        {"a3 07 04 02 'cn' 04 05 'x'", BerErrorReason::LengthPastEnd, "length 5 runs past the end (1 octets left)"},
        {"a4 06 04 02 'cn' 30 00", BerErrorReason::InvalidValue, "substrings: no pieces"},
        {"a4 08 04 02 'cn' 30 02 81 00", BerErrorReason::InvalidValue, "substrings: empty piece"},
        {"a4 0c 04 02 'cn' 30 06 81 01 'a' 80 01 'b'", BerErrorReason::InvalidValue, "substrings: initial not first"},
        {"a4 0c 04 02 'cn' 30 06 82 01 'a' 81 01 'b'", BerErrorReason::InvalidValue, "substrings: piece after final"},
        {"a4 09 04 02 'cn' 30 03 83 01 'a'", BerErrorReason::WrongTag, "substrings: unknown piece tag 0x83"},
        {"a9 04 82 02 'cn'", BerErrorReason::Truncated, "matchValue: missing"},
        {"a9 07 83 01 'x' 84 02 ff ff", BerErrorReason::BadBoolean, "dnAttributes: boolean of 2 octets"},
        {"87 01 'a' 00", BerErrorReason::TrailingData, "filter: 1 unexpected octets at the end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dump);
        try {
            decode_filter(wire(row.dump));
            // Does not end the test, so the other rows still run when one dump is wrongly
            // accepted.
            ADD_FAILURE() << "no error";
        } catch (const BerError& error) {
            EXPECT_EQ(error.reason(), row.reason);
            EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

TEST(FilterCodecTest, NestingIsBoundedByTheTextParsersDepth) {
    // levels includes the innermost Present, hence the loop from 1: nested(3) is two FilterNot
    // around it.
    auto nested = [](std::size_t levels) {
        Filter filter = Present{"cn"};
        for (std::size_t i = 1; i < levels; ++i) filter = FilterNot(filter);
        return encode_filter(filter);
    };
    EXPECT_NO_THROW(decode_filter(nested(MAX_FILTER_DEPTH)));
    try {
        decode_filter(nested(MAX_FILTER_DEPTH + 1));
        ADD_FAILURE() << "no error";
    } catch (const BerError& error) {
        EXPECT_EQ(error.reason(), BerErrorReason::NestingTooDeep);
        // The limit is spelled out here, so a change to the number in the message has to be
        // repeated in this line.
        EXPECT_EQ(std::string(error.what()), "filter nested deeper than 100");
    }
}

}  // namespace
}  // namespace korvel::ldap
