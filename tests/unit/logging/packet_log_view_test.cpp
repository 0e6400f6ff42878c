// The debug dump of a RADIUS packet: value rendering and the masking of
// every attribute the dictionary hides with the shared secret.

#include <gtest/gtest.h>

#include <string>

#include "logging/packet_log_view.hpp"
#include "logging/radius_packet_log.hpp"
#include "proto/radius/packet.hpp"
#include "proto/radius/packet_codes.hpp"
#include "unit/radius_proxy/radius_proxy_test_support.hpp"

namespace korvel {
namespace {

using radius::Bytes;
using radius::Packet;

/// `packet` as the front end receives it.
Packet received(const Packet& packet) {
    // The round trip through the wire form means the view gets attributes parsed from bytes with
    // the shipped dictionary, not the C++ values a test put in.
    return Packet::decode(packet.encode("s3cret"), test::shipped_dictionary());
}

// Attributes appear in the order they were added, and repeated names share one line at the place
// of the first. A masked line is the same eight stars whatever its value or number of values, so
// it gives away neither length nor count.
TEST(PacketLogView, DumpShowsValuesByTypeAndMasksHiddenOnes) {
    Packet packet(radius::ACCESS_REQUEST, 9, test::fixed_authenticator(), test::shipped_dictionary());
    packet.add("User-Name", std::string("alice"));
    packet.set_password("hunter2-password", "s3cret");
    packet.add("CHAP-Password", Bytes{0x01, 0x02});
    packet.add("NAS-IP-Address", std::string("10.0.0.1"));
    // A number with a name in the dictionary is shown by that name, so 8 becomes
    // Authenticate-Only, while NAS-Port below stays 12345.
    packet.add("Service-Type", std::uint64_t{8});
    packet.add("NAS-Port", std::uint64_t{12345});
    packet.add("Class", Bytes{0x00, 0xff});
    packet.add("Reply-Message", std::string("one"));
    // The apostrophe makes this value switch to double quotes; its neighbour on the same dump line
    // keeps single ones.
    packet.add("Reply-Message", std::string("it's"));
    packet.add("Tunnel-Password", Bytes{0x00, 0x80, 0x01, 0x99, 0x42});
    // Two values under one hidden name still give a single masked line.
    packet.add("MS-MPPE-Send-Key", Bytes{0x80, 0x01, 0xaa, 0xbb});
    packet.add("MS-MPPE-Send-Key", Bytes{0x80, 0x02, 0xcc});
    packet.add("MS-CHAP-MPPE-Keys", Bytes(24, 0x77));
    packet.add("Korvel-Email", std::string("alice@example.com"));
    // With no name to show, the attribute number serves as the label and the bytes are printed in
    // hex.
    packet.add_raw(200, Bytes{0xde, 0xad});

    const std::string dump = build_radius_packet_log_msg("Packet (4) received from 127.0.0.1",
                                                         PacketLogView(received(packet)))
                                 .text();
    EXPECT_EQ(dump,
              "Packet (4) received from 127.0.0.1"
              "\n\tPacket code: 1"
              "\n\tUser-Name: ['alice']"
              "\n\tUser-Password: ********"
              "\n\tCHAP-Password: ********"
              "\n\tNAS-IP-Address: [10.0.0.1]"
              "\n\tService-Type: [Authenticate-Only]"
              "\n\tNAS-Port: [12345]"
              "\n\tClass: [0x00ff]"
              "\n\tReply-Message: ['one', \"it's\"]"
              "\n\tTunnel-Password: ********"
              "\n\tMS-MPPE-Send-Key: ********"
              "\n\tMS-CHAP-MPPE-Keys: ********"
              "\n\tKorvel-Email: ['alice@example.com']"
              "\n\t200: [0xdead]");
}

// Here the view reads a reply built in memory, without the encode and decode step of `received`.
// Message-Authenticator is not masked, so its 16 bytes print as 32 hex digits.
TEST(PacketLogView, ReplyPacketBeforeEncoding) {
    Packet request(radius::ACCESS_REQUEST, 9, test::fixed_authenticator(), test::shipped_dictionary());
    Packet reply = request.make_reply(radius::ACCESS_CHALLENGE);
    reply.add_raw(radius::MESSAGE_AUTHENTICATOR, Bytes(16, 0));
    // State holds octets, so even printable bytes are dumped in hex: 'a', 'b' gives 0x6162.
    reply.add("State", Bytes{'a', 'b'});
    EXPECT_EQ(build_radius_packet_log_msg("Sending response packet (1) to 10.0.0.9", PacketLogView(reply)).text(),
              "Sending response packet (1) to 10.0.0.9"
              "\n\tPacket code: 11"
              "\n\tMessage-Authenticator: [0x00000000000000000000000000000000]"
              "\n\tState: [0x6162]");
}

}  // namespace
}  // namespace korvel
