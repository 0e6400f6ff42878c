/*
 * Checks the other direction: packets are built or edited through names and typed values, then
 * encoded with a shared secret and compared with known octets or decoded again. Adding an
 * attribute fixes its place and validates its value, while encode fills in what depends on the
 * finished packet, namely the length, the Message-Authenticator and, for replies and some request
 * codes, the authenticator field. A reply therefore needs the authenticator of its request before
 * it can be encoded. The error cases follow the same division between faults raised while editing
 * and faults raised by encode.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/radius/packet.hpp"
#include "support/radius_test_helpers.hpp"
#include "radius_vectors.hpp"

namespace korvel::radius {
namespace {

using test::authenticator_from_hex;
using test::from_hex;
using test::to_hex;

// Authenticator of request B. Replies to B are signed against it, and it also serves as a plain
// starting value for packets built in the other tests.
const Authenticator B_AUTH = authenticator_from_hex(test::VECTOR_B_AUTHENTICATOR);
// Placeholder of the right size. Adding it reserves the attribute's place, and encode writes the
// computed digest over it.
const Bytes ZERO_MA(16, 0);

// The order of the add calls is the order on the wire, so moving one of them breaks the comparison
// with the vector.
TEST(PacketEncodeTest, BuildsTheVectorsByteForByte) {
    const auto dictionary = test::shipped_dictionary();
    const std::string secret(test::VECTOR_B_SECRET);

    // B: a request with Message-Authenticator first.
    Packet request(ACCESS_REQUEST, 0x2a, B_AUTH, dictionary);
    request.add("Message-Authenticator", ZERO_MA);
    request.add("User-Name", std::string("alice"));
    // Appends User-Password here because the packet has none yet. The hidden value depends on the
    // secret and on the packet's authenticator, so both must match those of the vector.
    request.set_password("correct horse battery", secret);
    request.add("NAS-IP-Address", std::string("192.0.2.10"));
    EXPECT_EQ(to_hex(request.encode(secret)), to_hex(from_hex(test::VECTOR_B_REQUEST)));

    // C and D: replies to the decoded B, MA first, Proxy-State last.
    const Packet received = Packet::decode(from_hex(test::VECTOR_B_REQUEST), dictionary);
    // The reply carries over the identifier 0x2a and remembers the request's authenticator, which
    // encode needs for signing.
    Packet accept = received.make_reply(ACCESS_ACCEPT);
    accept.add("Message-Authenticator", ZERO_MA);
    accept.add("Reply-Message", std::string("Welcome"));
    accept.add("Proxy-State", Bytes{1, 2, 3});
    EXPECT_EQ(to_hex(accept.encode(secret)), to_hex(from_hex(test::VECTOR_C_ACCEPT)));

    Packet reject = received.make_reply(ACCESS_REJECT);
    reject.add("Message-Authenticator", ZERO_MA);
    EXPECT_EQ(to_hex(reject.encode(secret)), to_hex(from_hex(test::VECTOR_D_REJECT)));

    // A: the RFC 2865 accept, values given by VALUE name and as text.
    const Packet a = Packet::decode(from_hex(test::VECTOR_A_REQUEST), dictionary);
    Packet a_accept = a.make_reply(ACCESS_ACCEPT);
    // The VALUE name is turned into its number, so this writes Service-Type 1.
    a_accept.add("Service-Type", std::string("Login-User"));
    a_accept.add("Login-Service", std::uint64_t{0});
    a_accept.add("Login-IP-Host", std::string("192.168.1.3"));
    // No Message-Authenticator was added, and encode does not insert one by itself.
    EXPECT_EQ(to_hex(a_accept.encode(test::VECTOR_A_SECRET)), to_hex(from_hex(test::VECTOR_A_ACCEPT)));
}

// Decoding a reply does not tie it to a request, so the authenticator has to be supplied from
// outside, both for checking the upstream reply and for signing the relayed one.
TEST(PacketEncodeTest, RelayedReplyIsSignedForTheClientsRequest) {
    // An upstream reply (C, answering B) relayed to a client whose request had
    // another authenticator: MA and Response Authenticator are computed again.
    const auto dictionary = test::shipped_dictionary();
    const std::string secret(test::VECTOR_B_SECRET);
    Packet upstream = Packet::decode(from_hex(test::VECTOR_C_ACCEPT), dictionary);
    // The digest in a reply is computed over the request's authenticator, so the one from B is
    // passed in explicitly.
    ASSERT_EQ(upstream.check_message_authenticator(secret, &B_AUTH), MessageAuthenticatorCheck::Valid);

    const Authenticator client_auth = authenticator_from_hex("ffeeddccbbaa99887766554433221100");
    // Must come before encode, which signs for whichever request authenticator is set at that
    // moment.
    upstream.set_request_authenticator(client_auth);
    const Bytes relayed = upstream.encode(secret);
    EXPECT_TRUE(verify_response_authenticator(relayed, client_auth, secret));
    EXPECT_EQ(check_message_authenticator(relayed, secret, &client_auth), MessageAuthenticatorCheck::Valid);
    // Shows that the digest was really recomputed. A copy of the upstream value would still match
    // B.
    EXPECT_EQ(check_message_authenticator(relayed, secret, &B_AUTH), MessageAuthenticatorCheck::Invalid);

    // Same code, identifier and attribute order.
    const Packet again = Packet::decode(relayed, dictionary);
    EXPECT_EQ(again.code(), ACCESS_ACCEPT);
    EXPECT_EQ(again.identifier(), 0x2a);
    ASSERT_EQ(again.attribute_count(), 3u);
    EXPECT_EQ(again.definition(0)->name, "Message-Authenticator");
    EXPECT_EQ(again.get_first("Reply-Message"), AttributeValue(std::string("Welcome")));
}

// For the three codes in the loop the authenticator field is a digest over the packet and the
// secret, so encode replaces the one given to the constructor. The Message-Authenticator sits
// between two other attributes here, which shows that it need not be first.
TEST(PacketEncodeTest, RequestsWithComputedAuthenticators) {
    const auto dictionary = test::shipped_dictionary();
    const std::string secret = "acct-secret";
    // The authenticator given at construction does not matter for these codes.
    for (const std::uint8_t code : {ACCOUNTING_REQUEST, DISCONNECT_REQUEST, COA_REQUEST}) {
        SCOPED_TRACE(static_cast<int>(code));
        Packet request(code, 7, B_AUTH, dictionary);
        request.add("User-Name", std::string("bob"));
        request.add("Message-Authenticator", ZERO_MA);
        request.add("Acct-Status-Type", std::string("Start"));
        const Bytes wire = request.encode(secret);
        EXPECT_TRUE(verify_request_digest(wire, secret));
        const Packet decoded = Packet::decode(wire, dictionary);
        // No request authenticator is passed, because a request is checked from its own octets and
        // the secret.
        EXPECT_EQ(decoded.check_message_authenticator(secret), MessageAuthenticatorCheck::Valid);
        EXPECT_FALSE(verify_request_digest(wire, "other"));
    }

    // Access-Request and Status-Server keep the authenticator they were given.
    Packet status(STATUS_SERVER, 9, B_AUTH, dictionary);
    status.add("Message-Authenticator", ZERO_MA);
    const Bytes wire = status.encode(secret);
    // The authenticator field starts at octet 4, after the code, the identifier and the two length
    // octets, and is 16 octets long.
    EXPECT_EQ(to_hex(std::span<const std::uint8_t>(wire).subspan(4, 16)), to_hex(B_AUTH));
    EXPECT_EQ(check_message_authenticator(wire, secret, nullptr), MessageAuthenticatorCheck::Valid);
}

// These faults concern the packet as a whole, so the add calls succeed and the PacketError comes
// from encode.
TEST(PacketEncodeTest, EncodingFaults) {
    const auto dictionary = test::shipped_dictionary();
    struct Row {
        std::string label;
        // Held by value: the row keeps its own copy of the packet built above it.
        Packet packet;
        std::string message;
    };
    std::vector<Row> rows;

    Packet orphan_reply(ACCESS_ACCEPT, 1, B_AUTH, dictionary);
    rows.push_back({"reply without request", orphan_reply, "A reply needs the authenticator of its request"});

    Packet two_mas(ACCESS_REQUEST, 1, B_AUTH, dictionary);
    two_mas.add("Message-Authenticator", ZERO_MA);
    two_mas.add("Message-Authenticator", ZERO_MA);
    rows.push_back({"two MAs", two_mas, "Packet has more than one Message-Authenticator"});

    Packet too_long(ACCESS_REQUEST, 1, B_AUTH, dictionary);
    for (int i = 0; i < 16; ++i) too_long.add("Class", Bytes(253, 0x43));  // 16 * 255 + 20 = 4100
    rows.push_back({"too long", too_long, "Packet is longer than 4096 octets"});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        try {
            row.packet.encode("s");
            ADD_FAILURE() << "encoded";
        } catch (const PacketError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }

    Packet longest(ACCESS_REQUEST, 1, B_AUTH, dictionary);
    // The limit itself is allowed. Fifteen attributes take 15 * 255 = 3825 octets, the last one
    // 249 + 2 = 251, and with the header of 20 the sum is 4096.
    for (int i = 0; i < 15; ++i) longest.add("Class", Bytes(253, 0x43));
    longest.add("Class", Bytes(249, 0x43));  // exactly 4096
    EXPECT_EQ(longest.encode("s").size(), 4096u);
}

// The steps build on one another, so the indexes and counts below depend on the edits made before
// them. The list starts as User-Name, Proxy-State, User-Name, Proxy-State.
TEST(PacketEditTest, AddSetRemoveKeepOrder) {
    const auto dictionary = test::shipped_dictionary();
    Packet packet(ACCESS_REQUEST, 1, B_AUTH, dictionary);
    packet.add("User-Name", std::string("first"));
    packet.add("Proxy-State", Bytes{1});
    packet.add("User-Name", std::string("second"));
    packet.add("Proxy-State", Bytes{2});

    EXPECT_EQ(packet.get("Proxy-State"), (std::vector<AttributeValue>{Bytes{1}, Bytes{2}}));
    EXPECT_EQ(packet.get_raw("proxy-state").size(), 2u) << "names ignore case";

    packet.set("User-Name", std::string("only"));
    // The second User-Name is gone, which leaves three attributes, and the new value stands where
    // the first one was.
    ASSERT_EQ(packet.attribute_count(), 3u);
    EXPECT_EQ(packet.definition(0)->name, "User-Name") << "set keeps the first place";
    EXPECT_EQ(packet.get("User-Name"), (std::vector<AttributeValue>{std::string("only")}));

    packet.set("NAS-IP-Address", std::string("10.0.0.1"));
    EXPECT_EQ(packet.definition(3)->name, "NAS-IP-Address") << "set appends a new name";

    EXPECT_EQ(packet.remove("Proxy-State"), 2u);
    EXPECT_FALSE(packet.has("Proxy-State"));
    // Removing or reading a name the dictionary does not know is not an error and simply finds
    // nothing, whereas adding one throws.
    EXPECT_EQ(packet.remove("Not-In-Dictionary"), 0u);
    EXPECT_EQ(packet.get("Not-In-Dictionary").size(), 0u);
    EXPECT_FALSE(packet.get_first("Not-In-Dictionary").has_value());

    // A bad value leaves the packet as it was.
    EXPECT_THROW(packet.set("User-Name", std::string(254, 'u')), PacketError);
    // The value is validated before the old one is replaced. 254 octets is one more than an
    // attribute can hold.
    EXPECT_EQ(packet.get_first("User-Name"), AttributeValue(std::string("only")));

    packet.add_raw(200, Bytes{9, 9});
    packet.add_vendor_raw(311, 99, Bytes{7});
    const Packet decoded = Packet::decode(packet.encode("s"), dictionary);
    // What is left is User-Name, NAS-IP-Address and the two raw attributes, so the raw ones are at
    // indexes 2 and 3.
    ASSERT_EQ(decoded.attribute_count(), 4u);
    EXPECT_EQ(decoded.attribute(2).type, 200);
    EXPECT_EQ(decoded.attribute(3).vendor_id, 311u);
    // Vendor type 99 survives the round trip as a split entry under vendor 311.
    EXPECT_EQ(decoded.attribute(3).vendor_type, 99u);

    packet.erase(0);
    EXPECT_FALSE(packet.has("User-Name"));
    // Three attributes remain at this point. A bad index raises std::out_of_range and not
    // PacketError, so a handler for packet errors does not catch it.
    EXPECT_THROW(packet.erase(10), std::out_of_range);
}

// The limits follow from the one-octet attribute length: 255 minus the 2-octet header gives 253,
// and a vendor value also gives up 4 octets for the vendor id and 2 for the sub-attribute header,
// which leaves 247. Vendor type 256 does not fit the one-octet type of vendor 311, and vendor id
// 0x1000000 needs a non-zero top octet, which decode would not split either.
TEST(PacketEditTest, NameAndSizeFaults) {
    const auto dictionary = test::shipped_dictionary();
    Packet packet(ACCESS_REQUEST, 1, B_AUTH, dictionary);
    struct Row {
        std::string label;
        // The lambdas capture by reference, so the rows act on the same packet, which must outlive
        // them.
        std::function<void()> action;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"unknown name", [&] { packet.add("Foo-Bar", std::string("x")); }, "Unknown attribute Foo-Bar"},
        {"value too long", [&] { packet.add("User-Name", std::string(254, 'u')); },
         "Value of User-Name is longer than 253 octets"},
        {"vendor value too long", [&] { packet.add("Korvel-Email", std::string(248, 'e')); },
         "Value of Korvel-Email is longer than 247 octets"},
        {"raw too long", [&] { packet.add_raw(200, Bytes(254, 0)); }, "Value of attribute 200 is longer than 253 octets"},
        {"vendor type too big", [&] { packet.add_vendor_raw(311, 256, Bytes{1}); }, "Invalid vendor attribute 311:256"},
        {"vendor id too big", [&] { packet.add_vendor_raw(0x1000000, 1, Bytes{1}); },
         "Invalid vendor attribute 16777216:1"},
        {"bad typed value", [&] { packet.add("NAS-IP-Address", std::string("not-an-address")); },
         "Invalid value for NAS-IP-Address"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        try {
            row.action();
            ADD_FAILURE() << "accepted";
        } catch (const PacketError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
    // A refused value must not leave a partial attribute behind, so the shared packet is still
    // empty after these rows.
    EXPECT_EQ(packet.attribute_count(), 0u);
    EXPECT_NO_THROW(packet.add("Korvel-Email", std::string(247, 'e')));
}

// EAP-Message may exceed one attribute: add cuts the value into pieces of at most 253 octets
// instead of refusing it, and 600 becomes 253 + 253 + 94. The reader has to join the pieces in
// order.
TEST(PacketEditTest, ConcatAttributesAreSplit) {
    const auto dictionary = test::shipped_dictionary();
    Packet packet(ACCESS_REQUEST, 1, B_AUTH, dictionary);
    Bytes eap(600);
    // The counter wraps at 256, so the pieces begin with 0, 253 and 250, and a swapped or repeated
    // piece would show up in the joined value.
    for (std::size_t i = 0; i < eap.size(); ++i) eap[i] = static_cast<std::uint8_t>(i);
    packet.add("EAP-Message", eap);
    const auto parts = packet.get_raw("EAP-Message");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].size(), 253u);
    EXPECT_EQ(parts[1].size(), 253u);
    EXPECT_EQ(parts[2].size(), 94u);
    Bytes joined;
    for (const auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
    EXPECT_EQ(joined, eap);
}

TEST(PacketEditTest, PasswordIsHiddenAgainInPlace) {
    // A forwarded request: the password is unhidden with the client's secret
    // and hidden with another, the User-Password keeping its place.
    const auto dictionary = test::shipped_dictionary();
    Packet packet = Packet::decode(from_hex(test::VECTOR_B_REQUEST), dictionary);
    // Must be read before set_password overwrites the hidden value, which can be unhidden with the
    // client's secret.
    const std::string password = packet.password(test::VECTOR_B_SECRET);
    packet.set_password(password.substr(0, 7), "upstream-secret");
    // The count stays at four and the index at 2 because the existing attribute is replaced and
    // not appended again.
    ASSERT_EQ(packet.attribute_count(), 4u);
    EXPECT_EQ(packet.definition(2)->name, "User-Password");
    EXPECT_EQ(packet.password("upstream-secret"), "correct");

    const Packet forwarded = Packet::decode(packet.encode("upstream-secret"), dictionary);
    EXPECT_EQ(forwarded.password("upstream-secret"), "correct");
    // The decoded packet still held the digest made with the client's secret, so this is valid
    // because encode computed a new one with the upstream secret.
    EXPECT_EQ(forwarded.check_message_authenticator("upstream-secret"), MessageAuthenticatorCheck::Valid);
    // The authenticator has to stay the same, since the password was hidden with it before
    // encoding.
    EXPECT_EQ(forwarded.authenticator(), B_AUTH);
}

TEST(PacketEncodeTest, EncodeIntoReusesTheBuffer) {
    const auto dictionary = test::shipped_dictionary();
    const Packet request = Packet::decode(from_hex(test::VECTOR_B_REQUEST), dictionary);
    Packet reject = request.make_reply(ACCESS_REJECT);
    reject.add("Message-Authenticator", ZERO_MA);
    // Larger than the result and filled with a visible pattern. encode_into must shrink the buffer
    // to the 38 octets of the reject (20 + 18), or leftover 0xAA octets would fail the comparison.
    Bytes buffer(5000, 0xAA);
    reject.encode_into(buffer, test::VECTOR_B_SECRET);
    EXPECT_EQ(to_hex(buffer), to_hex(from_hex(test::VECTOR_D_REJECT)));
}

}  // namespace
}  // namespace korvel::radius
