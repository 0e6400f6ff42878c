/*
 * Checks attribute_dump on decoded packets: values that share a name are gathered under one entry,
 * placed where the name first appears in the packet. The first case is a fixed request vector, the
 * second a packet built, encoded and decoded here to mix known, unknown and vendor attributes.
 */
#include "proto/radius/attribute_dump.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "proto/radius/packet.hpp"
#include "support/radius_test_helpers.hpp"
#include "radius_vectors.hpp"

namespace korvel::radius {
namespace {

using test::from_hex;

TEST(AttributeDumpTest, GroupsValuesByNameInPacketOrder) {
    const auto dictionary = test::shipped_dictionary();
    const Packet a = Packet::decode(from_hex(test::VECTOR_A_REQUEST), dictionary);
    // The password stays as its hidden octets, since the dump is given no secret.
    const std::vector<AttributeDumpEntry> expected_a = {
        {"User-Name", {std::string("nemo")}},
        {"User-Password", {from_hex(test::VECTOR_A_HIDDEN_PASSWORD)}},
        {"NAS-IP-Address", {std::string("192.168.1.16")}},
        {"NAS-Port", {std::uint64_t{3}}},
    };
    const auto dump_a = attribute_dump(a);
    ASSERT_EQ(dump_a.size(), expected_a.size());
    for (std::size_t i = 0; i < dump_a.size(); ++i) {
        EXPECT_EQ(dump_a[i].name, expected_a[i].name);
        EXPECT_EQ(dump_a[i].values, expected_a[i].values);
    }

    // Proxy-State twice (grouped, in order), a VALUE name, an unknown number,
    // an unknown type of a known vendor, and an unknown vendor.
    Packet packet(ACCESS_REQUEST, 1, a.authenticator(), dictionary);
    packet.add("Proxy-State", Bytes{1});
    packet.add("Service-Type", std::uint64_t{8});
    packet.add_raw(200, Bytes{5});
    packet.add("Proxy-State", Bytes{2});
    packet.add_vendor_raw(311, 99, Bytes{6});
    packet.add_vendor_raw(9, 1, Bytes{7});
    packet.add("Service-Type", std::uint64_t{99});
    // The trip through the wire makes the dump work on values as decoding types them, not as they
    // were added above.
    const Packet decoded = Packet::decode(packet.encode("s"), dictionary);

    const auto dump = attribute_dump(decoded);
    // Seven attributes shrink to five entries because Proxy-State and Service-Type occur twice.
    ASSERT_EQ(dump.size(), 5u);
    EXPECT_EQ(dump[0].name, "Proxy-State");
    EXPECT_EQ(dump[0].values, (std::vector<AttributeValue>{Bytes{1}, Bytes{2}}));
    EXPECT_EQ(dump[1].name, "Service-Type");
    // 8 has a VALUE name and is shown by it; 99 has none and stays a number.
    EXPECT_EQ(dump[1].values, (std::vector<AttributeValue>{std::string("Authenticate-Only"), std::uint64_t{99}}));
    EXPECT_EQ(dump[2].name, "200");
    EXPECT_EQ(dump[3].name, "26.311.99");
    EXPECT_EQ(dump[4].name, "Vendor-Specific") << "an unknown vendor stays one raw attribute";
    // Vendor 9 in four octets, then type 1, length 3 (type, length and value together) and the
    // value 07.
    EXPECT_EQ(dump[4].values, (std::vector<AttributeValue>{from_hex("00000009 0103 07")}));
}

}  // namespace
}  // namespace korvel::radius
