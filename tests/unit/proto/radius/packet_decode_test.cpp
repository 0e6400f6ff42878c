/*
 * Checks how Packet::decode turns wire octets into header fields and an indexed list of
 * attributes, and which input it refuses. Tables pair hex input with the expected outcome, and a
 * loop decodes a row and compares it through the packet's accessors. The well-formed vectors and
 * the malformed packets use the shipped dictionary, while the vendor-splitting rows use a small
 * one parsed here that declares vendor formats of several widths. Those rows also encode the
 * decoded packet and decode it again, which ties the split form back to the wire.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proto/radius/packet.hpp"
#include "support/radius_test_helpers.hpp"
#include "radius_vectors.hpp"

namespace korvel::radius {
namespace {

using test::authenticator_from_hex;
using test::from_hex;
using test::text_bytes;
using test::to_hex;

// Expected result for one vector. The attributes are listed in wire order, because the test
// compares them by index as well as by name.
struct DecodeRow {
    std::string label;
    std::string_view hex;
    std::uint8_t code;
    std::uint8_t identifier;
    std::string authenticator;
    std::vector<std::pair<std::string, AttributeValue>> attributes;
};

// Typed values depend on the dictionary: integers arrive as std::uint64_t, addresses as dotted
// text, octets as Bytes. User-Password stays in its hidden form here, since decode is given no
// secret.
TEST(PacketDecodeTest, DecodesTheVectors) {
    const std::vector<DecodeRow> rows = {
        {"A request", test::VECTOR_A_REQUEST, ACCESS_REQUEST, 0, "0f403f94739780 57bd83d5cb98f4227a",
         {{"User-Name", std::string("nemo")},
          {"User-Password", from_hex(test::VECTOR_A_HIDDEN_PASSWORD)},
          {"NAS-IP-Address", std::string("192.168.1.16")},
          {"NAS-Port", std::uint64_t{3}}}},
        {"A accept", test::VECTOR_A_ACCEPT, ACCESS_ACCEPT, 0, "86fe220e7624ba2a1005f6bf9b55e0b2",
         {{"Service-Type", std::uint64_t{1}},
          {"Login-Service", std::uint64_t{0}},
          {"Login-IP-Host", std::string("192.168.1.3")}}},
        {"B request", test::VECTOR_B_REQUEST, ACCESS_REQUEST, 0x2a, std::string(test::VECTOR_B_AUTHENTICATOR),
         {{"Message-Authenticator", from_hex("3f8aa5e60334ba05015984b871edf2f7")},
          {"User-Name", std::string("alice")},
          {"User-Password", from_hex(test::VECTOR_B_HIDDEN_PASSWORD)},
          {"NAS-IP-Address", std::string("192.0.2.10")}}},
        {"C accept", test::VECTOR_C_ACCEPT, ACCESS_ACCEPT, 0x2a, "b0c4bbe58f2059e5f0db4ee74b2f6568",
         {{"Message-Authenticator", from_hex("d89e60eee0d3b2c10fac5a04fdb79815")},
          {"Reply-Message", std::string("Welcome")},
          {"Proxy-State", from_hex("010203")}}},
        {"D reject", test::VECTOR_D_REJECT, ACCESS_REJECT, 0x2a, "354c7b0e06413e373b7c9a46599917f6",
         {{"Message-Authenticator", from_hex("5591120ca65a9c59eb0dfff884bb4941")}}},
    };
    for (const DecodeRow& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes wire = from_hex(row.hex);
        const Packet packet = Packet::decode(wire, test::shipped_dictionary());
        EXPECT_EQ(packet.code(), row.code);
        EXPECT_EQ(packet.identifier(), row.identifier);
        EXPECT_EQ(packet.authenticator(), authenticator_from_hex(row.authenticator));
        EXPECT_EQ(to_hex(packet.received_bytes()), to_hex(wire));
        // This must stop the row on a mismatch, because the loop below uses the expected count to
        // index the packet.
        ASSERT_EQ(packet.attribute_count(), row.attributes.size());
        for (std::size_t i = 0; i < row.attributes.size(); ++i) {
            SCOPED_TRACE(row.attributes[i].first);
            ASSERT_NE(packet.definition(i), nullptr);
            EXPECT_EQ(packet.definition(i)->name, row.attributes[i].first);
            EXPECT_EQ(packet.value(i), row.attributes[i].second);
            // Lookup by name gives the same value as lookup by index because no vector repeats an
            // attribute name. A row with a repeated name would fail here at its second occurrence.
            EXPECT_EQ(packet.get_first(row.attributes[i].first), row.attributes[i].second);
        }
    }
}

// Hex of a broken packet and the exact text of the PacketError it must raise.
struct MalformedRow {
    std::string hex;
    std::string reason;
};

// The rows also fix the order of the checks. A 19-octet buffer is reported as shorter than the
// header even though its length field says 19, and a length of 4097 (0x1001) is reported as above
// the maximum although just 20 octets are present. Attribute offsets count from the start of the
// packet, so the first attribute is at 20. In the last row a 5-octet attribute 26, too short for a
// vendor id, is passed over and the error is raised for attribute 55 at 20 + 5 = 25.
TEST(PacketDecodeTest, RejectsMalformedPacketsWithTheReason) {
    // 32 hex digits make the 16 authenticator octets, so a four-octet prefix plus this is exactly
    // a 20-octet header.
    const std::string auth = "00000000000000000000000000000000";
    const std::vector<MalformedRow> rows = {
        {"", "Packet of 0 octets is shorter than the 20-octet header"},
        {"01000013" + auth.substr(0, 30), "Packet of 19 octets is shorter than the 20-octet header"},
        {"01000013" + auth, "Packet length 19 is below the minimum of 20"},
        {"01000000" + auth, "Packet length 0 is below the minimum of 20"},
        {"01001001" + auth, "Packet length 4097 is above the maximum of 4096"},
        {"01000020" + auth, "Packet of 20 octets is shorter than its length 32"},
        {"01000016" + auth + "0100", "Attribute 1 at offset 20 has invalid length 0"},
        {"01000016" + auth + "0101", "Attribute 1 at offset 20 has invalid length 1"},
        {"01000018" + auth + "01066162", "Attribute 1 at offset 20 runs past the end of the packet"},
        {"01000015" + auth + "01", "Attribute header at offset 20 is truncated"},
        {"0100001d" + auth + "010361" + "120941424344", "Attribute 18 at offset 23 runs past the end of the packet"},
        {"0100001b" + auth + "1a05000001" + "3700", "Attribute 55 at offset 25 has invalid length 0"},
    };
    for (const MalformedRow& row : rows) {
        SCOPED_TRACE(row.hex);
        const Bytes wire = from_hex(row.hex);
        try {
            Packet::decode(wire, test::shipped_dictionary());
            // Reached when decode returns normally. Without it a packet that was accepted by
            // mistake would pass the row unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const PacketError& e) {
            EXPECT_EQ(std::string(e.what()), row.reason);
        }
    }
}

TEST(PacketDecodeTest, IgnoresOctetsBeyondTheLengthAndKeepsUnknownAttributes) {
    Bytes wire = from_hex(test::VECTOR_B_REQUEST);
    // Taken before the padding is added, so it is the size that the packet's own length field
    // declares.
    const std::size_t length = wire.size();
    wire.insert(wire.end(), {0xde, 0xad, 0xbe, 0xef});
    const Packet padded = Packet::decode(wire, test::shipped_dictionary());
    EXPECT_EQ(padded.received_bytes().size(), length);
    EXPECT_EQ(padded.attribute_count(), 4u);
    // The digest covers the declared length, so this would turn Invalid if the four padding octets
    // were included in it.
    EXPECT_EQ(padded.check_message_authenticator(test::VECTOR_B_SECRET), MessageAuthenticatorCheck::Valid);

    // Attribute 200 is unknown, attribute 18 carries an empty value.
    const Packet unknown = Packet::decode(
        from_hex("01 07 00 1b 00000000000000000000000000000000 c8 05 01 02 03 12 02"), test::shipped_dictionary());
    // The length 0x1b is 27: the 20-octet header, 5 octets for attribute 200 and 2 for attribute
    // 18.
    ASSERT_EQ(unknown.attribute_count(), 2u);
    EXPECT_EQ(unknown.attribute(0).type, 200);
    EXPECT_EQ(to_hex(unknown.attribute(0).value), "010203");
    // An attribute without a dictionary entry has a null definition, so callers must test the
    // pointer before reading a name from it.
    EXPECT_EQ(unknown.definition(0), nullptr);
    EXPECT_EQ(unknown.value(0), AttributeValue(Bytes{1, 2, 3}));
    // An attribute that is present but empty yields an empty string, which is different from the
    // empty optional returned for an absent one.
    EXPECT_EQ(unknown.get_first("Reply-Message"), AttributeValue(std::string()));
}

/// A packet with `attributes_hex` after a header with a zero authenticator.
Bytes packet_with(std::string_view attributes_hex, std::uint8_t code = ACCESS_REQUEST) {
    // The length octets start as zero and are filled in once the attributes have been appended.
    Bytes wire = from_hex("00 01 00 00 00000000000000000000000000000000");
    wire[0] = code;
    const Bytes attributes = from_hex(attributes_hex);
    wire.insert(wire.end(), attributes.begin(), attributes.end());
    // The length is big-endian and includes the header: 14 octets of attributes give 34, stored as
    // 00 22.
    wire[2] = static_cast<std::uint8_t>(wire.size() >> 8);
    wire[3] = static_cast<std::uint8_t>(wire.size());
    return wire;
}

// The format option gives the widths of a vendor's type and length fields. Attribute 300 needs the
// two-octet type of format=2,2, and 70000 needs the four-octet type of format=4,0, which has no
// length field at all. A vendor without the option uses one octet for each.
std::shared_ptr<const Dictionary> vendor_dictionary() {
    // Parsed on the first call and shared by later ones, so the rows do not parse the text again.
    static const auto dictionary = std::make_shared<const Dictionary>(Dictionary::parse_text(
        "ATTRIBUTE User-Name 1 string\n"
        "ATTRIBUTE Vendor-Specific 26 vsa\n"
        "VENDOR Example-Vendor 32473\n"
        "BEGIN-VENDOR Example-Vendor\n"
        "ATTRIBUTE Example-Email 1 string\n"
        "ATTRIBUTE Example-Level 2 integer\n"
        "END-VENDOR Example-Vendor\n"
        "VENDOR Wide 4242 format=2,2\n"
        "BEGIN-VENDOR Wide\n"
        "ATTRIBUTE Wide-Attr 300 string\n"
        "END-VENDOR Wide\n"
        "VENDOR Bare 5000 format=4,0\n"
        "BEGIN-VENDOR Bare\n"
        "ATTRIBUTE Bare-Attr 70000 octets\n"
        "END-VENDOR Bare\n"
        "VENDOR WiMAX 24757 format=1,1,c\n",
        "vendor_dictionary"));
    return dictionary;
}

// Comparable copy of one decoded attribute. Both vendor fields are 0 when the attribute was not
// split, even if its type is 26.
struct View {
    std::uint8_t type;
    std::uint32_t vendor_id;
    std::uint32_t vendor_type;
    std::string value_hex;
    bool operator==(const View&) const = default;
};

// Lists the attributes in index order. A Vendor-Specific that was split contributes one entry per
// sub-attribute, so the result can be longer than the list of attributes on the wire.
std::vector<View> views_of(const Packet& packet) {
    std::vector<View> views;
    for (std::size_t i = 0; i < packet.attribute_count(); ++i) {
        const AttributeView view = packet.attribute(i);
        views.push_back({view.type, view.vendor_id, view.vendor_type, to_hex(view.value)});
    }
    return views;
}

// One attribute 26 on the wire, the entries it must decode to and the octets it must encode to.
struct VendorRow {
    std::string label;
    std::string attributes_hex;
    std::vector<View> views;
    std::string reencoded_hex;  ///< attributes after encoding again; empty: as received
};

// Splitting is all or nothing: when the sub-attributes do not fit the vendor's format, the whole
// value stays raw under type 26 with the vendor id still in front. For example, length 0x0c leaves
// 12 - 2 - 4 = 6 octets after the vendor id, so a sub-attribute claiming 9 keeps the attribute
// raw. Encoding writes one attribute 26 per sub-attribute, so a 20-octet attribute holding two
// becomes attributes of 14 and 12 octets.
TEST(PacketDecodeTest, SplitsVendorSpecificOfKnownVendorsAndKeepsTheRestRaw) {
    const std::vector<VendorRow> rows = {
        {"one sub-attribute", "1a0e 00007ed9 0108 6140622e6363", {{26, 32473, 1, "6140622e6363"}}, ""},
        {"two sub-attributes in one attribute",
         "1a14 00007ed9 0108 6140622e6363 0206 00000001",
         {{26, 32473, 1, "6140622e6363"}, {26, 32473, 2, "00000001"}},
         "1a0e00007ed901086140622e6363 1a0c00007ed9020600000001"},
        {"sub-attribute longer than its space", "1a0c 00007ed9 0109 61406200", {{26, 0, 0, "00007ed9010961406200"}}, ""},
        {"sub-attribute length below its header", "1a0c 00007ed9 0101 61406200", {{26, 0, 0, "00007ed9010161406200"}}, ""},
        {"unknown vendor (vendor 9, shell:priv-lvl=15)",
         "1a19 00000009 0113 7368656c6c3a707269762d6c766c3d3135",
         {{26, 0, 0, "00000009" "0113" "7368656c6c3a707269762d6c766c3d3135"}},
         ""},
        {"vendor id with a non-zero top octet", "1a0a 01007ed9 0104 6162", {{26, 0, 0, "01007ed901046162"}}, ""},
        {"vendor id only", "1a06 00007ed9", {{26, 0, 0, "00007ed9"}}, ""},
        {"format 2,2", "1a0c 00001092 012c 0006 6869", {{26, 4242, 300, "6869"}}, ""},
        {"format 4,0", "1a0c 00001388 00011170 0102", {{26, 5000, 70000, "0102"}}, ""},
        {"continuation format stays raw", "1a0b 000060b5 01 05 00 6162", {{26, 0, 0, "000060b5010500" "6162"}}, ""},
    };
    for (const VendorRow& row : rows) {
        SCOPED_TRACE(row.label);
        const Packet packet = Packet::decode(packet_with(row.attributes_hex), vendor_dictionary());
        EXPECT_EQ(views_of(packet), row.views);

        const Bytes encoded = packet.encode("secret");
        // The round trip through from_hex removes the spaces used in the table, so both sides have
        // the same spelling.
        const std::string expected =
            to_hex(from_hex(row.reencoded_hex.empty() ? row.attributes_hex : row.reencoded_hex));
        // Skips the 20-octet header and compares the attributes alone.
        EXPECT_EQ(to_hex(std::span<const std::uint8_t>(encoded).subspan(20)), expected);
        // The views must survive even where the wire layout changed from one attribute to two.
        EXPECT_EQ(views_of(Packet::decode(encoded, vendor_dictionary())), row.views);
    }

    const Packet two = Packet::decode(packet_with("1a14 00007ed9 0108 6140622e6363 0206 00000001"), vendor_dictionary());
    EXPECT_EQ(two.get_first("Example-Email"), AttributeValue(std::string("a@b.cc")));
    EXPECT_EQ(two.get_first("Example-Level"), AttributeValue(std::uint64_t{1}));
    // Once split, the entries answer to their own names and no longer to that of the enclosing
    // attribute.
    EXPECT_FALSE(two.has("Vendor-Specific"));
}

TEST(PacketDecodeTest, MicrosoftAttributesOfTheShippedDictionary) {
    // MS-CHAP-Challenge (311/11) and MS-CHAP2-Response (311/25).
    const Packet packet = Packet::decode(
        packet_with("1a 0c 00000137 0b 06 01020304 1a 0c 00000137 19 06 0a0b0c0d"), test::shipped_dictionary());
    // Two separate attributes of 12 octets, each with one sub-attribute of 6, give two entries.
    ASSERT_EQ(packet.attribute_count(), 2u);
    EXPECT_EQ(packet.definition(0)->name, "MS-CHAP-Challenge");
    EXPECT_EQ(packet.definition(1)->name, "MS-CHAP2-Response");
    EXPECT_EQ(packet.get_first("MS-CHAP2-Response"), AttributeValue(Bytes{0x0a, 0x0b, 0x0c, 0x0d}));
}

}  // namespace
}  // namespace korvel::radius
