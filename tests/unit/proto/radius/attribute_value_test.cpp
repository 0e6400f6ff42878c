/*
 * Checks the conversion between wire octets and AttributeValue for the attribute types of a small
 * dictionary held in the test. One table decodes octets and encodes the result again, one encodes
 * values given in other forms such as names or decimal text, and one lists values that must be
 * refused. The two directions treat bad input differently: octets that do not fit their type come
 * back as raw Bytes, while a value that does not fit raises PacketError.
 */
#include "proto/radius/attribute_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/radius/dictionary.hpp"
#include "proto/radius/packet_error.hpp"
#include "support/radius_test_helpers.hpp"

namespace korvel::radius {
namespace {

using test::from_hex;
using test::to_hex;

// Parsed once on first use and kept until the program ends, so references taken from it stay valid
// between tests.
const Dictionary& typed_dictionary() {
    static const Dictionary dictionary = Dictionary::parse_text(
        "ATTRIBUTE S 1 string\n"
        "ATTRIBUTE O 2 octets\n"
        "ATTRIBUTE IP 3 ipaddr\n"
        "ATTRIBUTE I 4 integer\n"
        "ATTRIBUTE D 5 date\n"
        "ATTRIBUTE V6 6 ipv6addr\n"
        "ATTRIBUTE P6 7 ipv6prefix\n"
        "ATTRIBUTE IF 8 ifid\n"
        "ATTRIBUTE I64 9 integer64\n"
        "ATTRIBUTE B 10 byte\n"
        "ATTRIBUTE SH 11 short\n"
        "ATTRIBUTE SG 12 signed\n"
        "ATTRIBUTE E 13 ether\n"
        "ATTRIBUTE P4 14 ipv4prefix\n"
        "ATTRIBUTE C 15 combo-ip\n"
        "ATTRIBUTE T 16 tlv\n"
        "ATTRIBUTE TAG 17 string has_tag\n"
        "ATTRIBUTE HID 18 string encrypt=1\n"
        "ATTRIBUTE TAGI 19 integer has_tag\n"
        "VALUE I Named 7\n"
        "VALUE SG Minus -2\n",
        "typed");
    return dictionary;
}

// The name must be one that typed_dictionary defines, because the result of find is dereferenced
// at once.
const AttributeDef& def(const std::string& name) { return *typed_dictionary().find(name); }

struct DecodeRow {
    std::string attribute;
    std::string wire_hex;
    // The alternative matters as much as the number: integer types without a sign give
    // std::uint64_t and signed gives std::int64_t. Bytes stands for the octets type or for octets
    // left as they came.
    AttributeValue expected;
    bool canonical = true;  ///< encoding the value gives the same octets
};

// A wrong length falls back to raw Bytes, as with three octets for ipaddr. A prefix is a zero
// octet, a length in bits and the address: 0040 means /64, while 0081 asks for 129 bits of 128 and
// 0018 c0000201 has a bit set past its 24, so both stay raw. combo-ip goes by size, four octets
// for IPv4 and sixteen for IPv6. The integer 7 is not replaced by its VALUE name here.
TEST(AttributeValueTest, DecodesByTypeAndEncodesBack) {
    const std::vector<DecodeRow> rows = {
        {"S", "616263", std::string("abc")},
        {"S", "ff00", std::string("\xff\0", 2)},
        {"O", "0001", Bytes{0, 1}},
        {"IP", "c0000201", std::string("192.0.2.1")},
        {"IP", "c00002", Bytes{0xc0, 0, 2}},
        {"I", "00000007", std::uint64_t{7}},
        {"I", "ffffffff", std::uint64_t{0xffffffff}},
        {"I", "000007", Bytes{0, 0, 7}},
        {"D", "5e0be100", std::uint64_t{1577836800}},
        {"V6", "20010db8000000000000000000000001", std::string("2001:db8::1")},
        {"V6", "20010db8", Bytes{0x20, 0x01, 0x0d, 0xb8}},
        {"P6", "0040 20010db8000000000000000000000000", std::string("2001:db8::/64")},
        {"P6", "0040 20010db800000000", std::string("2001:db8::/64"), false},
        {"P6", "0000", std::string("::/0"), false},
        {"P6", "0010 20010db8", Bytes{0, 0x10, 0x20, 0x01, 0x0d, 0xb8}},
        {"P6", "0140 20010db800000000", Bytes{1, 0x40, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0}},
        {"P6", "0081 20010db8000000000000000000000000", from_hex("0081 20010db8000000000000000000000000")},
        {"IF", "0011223344556677", std::string("0011:2233:4455:6677")},
        {"I64", "0000000100000000", std::uint64_t{4294967296}},
        {"B", "ff", std::uint64_t{255}},
        {"SH", "0102", std::uint64_t{258}},
        {"SG", "fffffffe", std::int64_t{-2}},
        {"SG", "7fffffff", std::int64_t{2147483647}},
        {"E", "00112233aabb", std::string("00:11:22:33:aa:bb")},
        {"P4", "0018 c0000200", std::string("192.0.2.0/24")},
        {"P4", "0018 c0000201", from_hex("0018 c0000201")},
        {"C", "c0000201", std::string("192.0.2.1")},
        {"C", "fe800000000000000000000000000001", std::string("fe80::1")},
        {"T", "0103616263", from_hex("0103616263")},
        {"TAG", "01616263", from_hex("01616263")},
        {"TAGI", "0100000d", from_hex("0100000d")},
        {"HID", "00112233445566778899aabbccddeeff", from_hex("00112233445566778899aabbccddeeff")},
    };
    for (const DecodeRow& row : rows) {
        SCOPED_TRACE(row.attribute + " " + row.wire_hex);
        const Bytes wire = from_hex(row.wire_hex);
        const AttributeValue value = decode_value(&def(row.attribute), wire);
        EXPECT_EQ(value, row.expected);
        Bytes encoded;
        encode_value(def(row.attribute), value, encoded);
        if (row.canonical) {
            EXPECT_EQ(to_hex(encoded), to_hex(wire));
        } else {
            // The form of 2001:db8::/64 with 8 address octets is encoded with 16, so the check is
            // on the value and not on the octets.
            EXPECT_EQ(decode_value(&def(row.attribute), encoded), row.expected);
        }
    }
    EXPECT_EQ(decode_value(nullptr, from_hex("0102")), AttributeValue(Bytes{1, 2})) << "unknown attribute";
}

struct EncodeRow {
    std::string attribute;
    AttributeValue value;
    std::string wire_hex;
};

// Text for an integer may be a VALUE name, whatever its case, or a decimal number. Address parts
// are read in base ten even with a leading zero: 010 gives 0a, where octal would give 08. A
// negative signed value goes out in 32-bit two's complement, -5 as fffffffb.
TEST(AttributeValueTest, EncodesOtherFormsOfAValue) {
    const std::vector<EncodeRow> rows = {
        {"I", std::string("Named"), "00000007"},
        {"I", std::string("named"), "00000007"},
        {"I", std::string("12"), "0000000c"},
        {"I", std::int64_t{12}, "0000000c"},
        {"SG", std::string("Minus"), "fffffffe"},
        {"SG", std::string("-5"), "fffffffb"},
        {"SG", std::int64_t{-2147483648LL}, "80000000"},
        {"O", std::string("ab"), "6162"},
        {"B", std::uint64_t{255}, "ff"},
        {"SH", std::uint64_t{65535}, "ffff"},
        {"IP", Bytes{1, 2, 3, 4}, "01020304"},
        {"IP", std::string("010.0.0.1"), "0a000001"},
        {"I64", std::uint64_t{0xffffffffffffffffull}, "ffffffffffffffff"},
        {"E", std::string("00:11:22:33:AA:BB"), "00112233aabb"},
        {"P6", std::string("2001:db8::/32"), "0020 20010db8000000000000000000000000"},
    };
    for (const EncodeRow& row : rows) {
        SCOPED_TRACE(row.attribute + " " + row.wire_hex);
        Bytes encoded;
        encode_value(def(row.attribute), row.value, encoded);
        // Passing the expected text through from_hex and to_hex removes its spaces, so that both
        // sides have the same form.
        EXPECT_EQ(to_hex(encoded), to_hex(from_hex(row.wire_hex)));
    }
}

TEST(AttributeValueTest, RejectsValuesThatDoNotFit) {
    const std::vector<std::pair<std::string, AttributeValue>> rows = {
        {"IP", std::string("192.0.2")},
        {"IP", std::string("256.1.1.1")},
        {"IP", std::string("1.2.3.4 ")},
        {"IP", std::string("1.2.3.4.5")},
        {"IP", std::uint64_t{1}},
        {"I", std::uint64_t{0x100000000ull}},
        {"I", std::int64_t{-1}},
        {"I", std::string("Unnamed")},
        {"I", std::string("")},
        {"I", std::string("99999999999999999999999")},
        {"B", std::uint64_t{256}},
        {"SH", std::uint64_t{65536}},
        {"SG", std::int64_t{2147483648LL}},
        {"SG", std::int64_t{-2147483649LL}},
        {"SG", std::string("-2147483649")},
        {"S", std::uint64_t{5}},
        {"V6", std::string("nonsense")},
        {"P6", std::string("2001:db8::1/64")},
        {"P6", std::string("2001:db8::/129")},
        {"P6", std::string("2001:db8::")},
        {"E", std::string("00:11:22:33:44")},
        {"E", std::string("00:11:22:33:44:55:66")},
        {"IF", std::string("1:2:3")},
        {"P4", std::string("192.0.2.1/24")},
        {"C", std::string("300.0.0.1")},
    };
    for (const auto& [attribute, value] : rows) {
        SCOPED_TRACE(attribute + " #" + std::to_string(&value - &rows.front().second));
        Bytes encoded;
        try {
            encode_value(def(attribute), value, encoded);
            ADD_FAILURE() << "encoded " << to_hex(encoded);
        } catch (const PacketError& e) {
            // The message names the attribute but not the refused value.
            EXPECT_EQ(std::string(e.what()), "Invalid value for " + attribute);
        }
    }
}

}  // namespace
}  // namespace korvel::radius
