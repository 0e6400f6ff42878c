// The request view: user name, password, State, client address and the
// attributes by name.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/radius/packet.hpp"
#include "proto/radius/packet_codes.hpp"
#include "proto/radius/packet_error.hpp"
#include "radius_proxy/radius_request.hpp"
#include "unit/radius_proxy/radius_proxy_test_support.hpp"

namespace korvel {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using radius::Packet;

// Builds Access-Request packets, encodes and decodes them as if they had crossed the network, and
// checks what RadiusRequest reads from the result. request_with() does this for all the tests: the
// callback fills the packet, and the view gets the decoded packet, a source endpoint and the
// settings. Reads come first, then the writes, which change the packet inside the view and have to
// show in later reads.
constexpr const char* SECRET = "front-secret";

// Differs from the addresses put into attributes, so a result shows whether it came from the
// packet or from the sender.
const udp::endpoint SOURCE(make_address("192.0.2.7"), 40000);

/// A decoded Access-Request built by `fill` and encoded with `secret`.
RadiusRequest request_with(const std::function<void(Packet&)>& fill, const std::string& secret = SECRET,
                           const std::string& client_ip_attr = "Calling-Station-Id",
                           const udp::endpoint& source = SOURCE) {
    Packet packet(radius::ACCESS_REQUEST, 1, test::fixed_authenticator(), test::shipped_dictionary());
    fill(packet);
    // Only the encoding uses `secret`; the settings below always hold SECRET. Passing another
    // value therefore gives a request from a client whose secret does not match.
    const auto wire = packet.encode(secret);
    return RadiusRequest(Packet::decode(wire, test::shipped_dictionary()), source,
                         std::make_shared<const RadiusRequestSettings>(RadiusRequestSettings{SECRET, client_ip_attr}));
}

// The configured attribute wins over the source address, and its first value counts when it is
// repeated. If it is absent or its name is unknown to the dictionary, the source is used without
// an error, and an IPv4-mapped source is given in plain IPv4 form.
TEST(RadiusRequest, ClientAddressComesFromTheConfiguredAttributeOrTheSource) {
    struct Row {
        std::string name;
        std::string client_ip_attr;
        std::function<void(Packet&)> fill;
        udp::endpoint source;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"Calling-Station-Id", "Calling-Station-Id",
         [](Packet& p) { p.add("Calling-Station-Id", std::string("10.9.8.7")); }, SOURCE, "10.9.8.7"},
        {"first of two", "Calling-Station-Id",
         [](Packet& p) {
             p.add("Calling-Station-Id", std::string("10.9.8.7"));
             p.add("Calling-Station-Id", std::string("10.9.8.8"));
         },
         SOURCE, "10.9.8.7"},
        {"attribute absent", "Calling-Station-Id", [](Packet&) {}, SOURCE, "192.0.2.7"},
        {"address attribute", "Framed-IP-Address",
         [](Packet& p) { p.add("Framed-IP-Address", std::string("10.1.2.3")); }, SOURCE, "10.1.2.3"},
        {"attribute the dictionary lacks", "No-Such-Attribute",
         [](Packet& p) { p.add("Calling-Station-Id", std::string("10.9.8.7")); }, SOURCE, "192.0.2.7"},
        {"IPv4-mapped source", "Calling-Station-Id", [](Packet&) {},
         udp::endpoint(make_address("::ffff:192.0.2.9"), 1812), "192.0.2.9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto request = request_with(row.fill, SECRET, row.client_ip_attr, row.source);
        EXPECT_EQ(request.client_ip(), row.expected);
    }
}

TEST(RadiusRequest, LoginFieldsAreRead) {
    const auto request = request_with([](Packet& p) {
        p.add("User-Name", std::string("alice"));
        // At 21 octets the password is longer than the 16-octet blocks in which User-Password is
        // hidden, so the chaining from the first block to the second is covered too.
        p.set_password("correct horse battery", SECRET);
        // The length is given because the text contains a zero octet, at which a plain literal
        // would end. State is opaque and has to come back whole; only the first of the two is
        // returned.
        p.add("State", test::text_bytes(std::string("st\0ate", 6)));
        p.add("State", test::text_bytes("second"));
    });
    EXPECT_EQ(request.username(), "alice");
    EXPECT_EQ(request.password(), "correct horse battery");
    EXPECT_EQ(request.state(), std::string("st\0ate", 6));
    EXPECT_EQ(request.source_address(), "192.0.2.7");
}

TEST(RadiusRequest, AbsentFieldsAreEmpty) {
    const auto request = request_with([](Packet&) {});
    EXPECT_FALSE(request.username());
    // A missing password reads as an empty string, so callers cannot tell it from an empty one,
    // unlike the user name and State.
    EXPECT_EQ(request.password(), "");
    EXPECT_FALSE(request.state());
}

TEST(RadiusRequest, PasswordHiddenWithAnotherSecretDoesNotDecode) {
    // with this authenticator and these secrets the unhidden octets are no UTF-8
    const auto request = request_with(
        [](Packet& p) {
            p.add("User-Name", std::string("alice"));
            p.set_password("password", "wrong-secret");
        },
        "wrong-secret");
    // The error appears when the password is read, not when the request is built, so the other
    // fields of such a request stay usable.
    EXPECT_THROW((void)request.password(), radius::PasswordError);
    // and keeps failing the same way
    EXPECT_THROW((void)request.password(), radius::PasswordError);
}

TEST(RadiusRequest, WritesChangeThePacket) {
    auto request = request_with([](Packet& p) {
        p.add("User-Name", std::string("alice"));
        p.set_password("secret,123456", SECRET);
        p.add("NAS-Identifier", std::string("nas"));
    });
    // No secret is passed: the view hides the new password with the one from its settings.
    request.set_password("secret");
    request.set_username("bob");
    EXPECT_EQ(request.password(), "secret");
    EXPECT_EQ(request.username(), "bob");
    // the packet carries the new values, hidden again with the same secret
    EXPECT_EQ(request.packet().password(SECRET), "secret");
    // One value means that set_username() replaced the old name instead of adding a second
    // User-Name.
    EXPECT_EQ(request.packet().get_raw("User-Name").size(), 1u);

    request.set("Calling-Station-Id", {std::string("10.0.0.1")});
    // The request had no Calling-Station-Id before, so the address is worked out on each read and
    // not fixed at construction.
    EXPECT_EQ(request.client_ip(), "10.0.0.1");
    EXPECT_TRUE(request.contains("NAS-Identifier"));
    EXPECT_TRUE(request.remove("NAS-Identifier"));
    EXPECT_FALSE(request.contains("NAS-Identifier"));
    // The second removal finds nothing and says so with false instead of throwing.
    EXPECT_FALSE(request.remove("NAS-Identifier"));
    EXPECT_THROW(request.set("No-Such-Attribute", {std::string("x")}), radius::PacketError);
    // RADIUS limits a password to 128 octets, so 129 is the shortest that has to be refused. The
    // read below shows that the failed write left the earlier password in place.
    EXPECT_THROW(request.set_password(std::string(129, 'x')), radius::PasswordError);
    EXPECT_EQ(request.password(), "secret");
}

TEST(RadiusRequest, ItemsGroupValuesByName) {
    const auto request = request_with([](Packet& p) {
        p.add("Proxy-State", test::text_bytes("a"));
        p.add("User-Name", std::string("alice"));
        p.add("Proxy-State", test::text_bytes("b"));
        p.add("NAS-Port", std::uint64_t{7});
        p.add_raw(200, test::text_bytes("raw"));
    });
    const auto items = request.items();
    // Five attributes make four items, since the two Proxy-State values share one entry at the
    // place of the first.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].first, "Proxy-State");
    ASSERT_EQ(items[0].second.size(), 2u);
    EXPECT_EQ(std::get<radius::Bytes>(items[0].second[1]), test::text_bytes("b"));
    EXPECT_EQ(items[1].first, "User-Name");
    EXPECT_EQ(items[2].first, "NAS-Port");
    // Values keep the type the dictionary gives them: an integer for NAS-Port, octets for
    // Proxy-State, text for User-Name.
    EXPECT_EQ(std::get<std::uint64_t>(items[2].second[0]), 7u);
    // Type 200 was added raw and has no name here, so its number written as text serves as the
    // key.
    EXPECT_EQ(items[3].first, "200");
    EXPECT_EQ(request.get_first_or_none("User-Name"), radius::AttributeValue(std::string("alice")));
    EXPECT_FALSE(request.get_first_or_none("State"));
}

}  // namespace
}  // namespace korvel
