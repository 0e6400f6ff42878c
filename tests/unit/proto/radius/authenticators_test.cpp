/*
 * Checks the uses of the shared secret in RADIUS packets, namely the Response Authenticator, the
 * Message-Authenticator and the hidden User-Password, and also the random authenticator. Known
 * packets from radius_vectors.hpp must verify, and altered copies must not. The free functions
 * take raw octets and the authenticator as arguments, while Packet offers the same checks on what
 * it decoded.
 */
#include "proto/radius/authenticators.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/radius/packet.hpp"
#include "proto/radius/password.hpp"
#include "support/radius_test_helpers.hpp"
#include "radius_vectors.hpp"

namespace korvel::radius {
namespace {

using test::authenticator_from_hex;
using test::from_hex;
using test::to_hex;

// The replies C and D are verified against it, since a reply's own header field holds the result
// of the digest and not its input.
const Authenticator B_AUTH = authenticator_from_hex(test::VECTOR_B_AUTHENTICATOR);
const Authenticator A_AUTH = authenticator_from_hex("0f403f9473978057bd83d5cb98f4227a");

struct ResponseRow {
    std::string label;
    std::string_view reply_hex;
    Authenticator request_authenticator;
    std::string secret;
};

TEST(ResponseAuthenticatorTest, VerifiesTheVectorsAndNothingElse) {
    const std::vector<ResponseRow> rows = {
        {"A accept", test::VECTOR_A_ACCEPT, A_AUTH, std::string(test::VECTOR_A_SECRET)},
        {"C accept", test::VECTOR_C_ACCEPT, B_AUTH, std::string(test::VECTOR_B_SECRET)},
        {"D reject", test::VECTOR_D_REJECT, B_AUTH, std::string(test::VECTOR_B_SECRET)},
    };
    for (const ResponseRow& row : rows) {
        SCOPED_TRACE(row.label);
        Bytes reply = from_hex(row.reply_hex);
        // The authenticator lies at octets 4 to 19, after code, identifier and the two Length
        // octets; the computed value must equal what the reply carries there.
        EXPECT_EQ(to_hex(compute_response_authenticator(reply, row.request_authenticator, row.secret)),
                  to_hex(std::span<const std::uint8_t>(reply).subspan(4, 16)));
        EXPECT_TRUE(verify_response_authenticator(reply, row.request_authenticator, row.secret));
        EXPECT_TRUE(Packet::decode(reply, test::shipped_dictionary())
                        .verify_response_authenticator(row.request_authenticator, row.secret));

        EXPECT_FALSE(verify_response_authenticator(reply, row.request_authenticator, row.secret + "x"));
        Authenticator other = row.request_authenticator;
        // One flipped bit is enough to change the digest. The cases from here on alter one input
        // at a time, so that a refusal has one cause.
        other[15] ^= 1;
        EXPECT_FALSE(verify_response_authenticator(reply, other, row.secret));
        reply[1] ^= 1;  // another identifier
        EXPECT_FALSE(verify_response_authenticator(reply, row.request_authenticator, row.secret));
        // Flips the identifier back, so the next refusal comes from the last octet alone.
        reply[1] ^= 1;
        reply.back() ^= 1;  // another attribute octet
        EXPECT_FALSE(verify_response_authenticator(reply, row.request_authenticator, row.secret));
    }
    // Ten octets are less than the 20-octet header; the answer is false and no exception.
    EXPECT_FALSE(verify_response_authenticator(Bytes(10, 0), B_AUTH, "s")) << "not a packet";
}

struct MaRow {
    std::string label;
    Bytes packet;
    std::string secret;
    std::optional<Authenticator> header;  ///< the request's authenticator for replies
    MessageAuthenticatorCheck expected;
};

// Offsets count from the start of the packet: 4 is the first octet of the authenticator, and 22
// the first value octet of the first attribute, after the 20-octet header and a type and length
// octet. The offset must be below the size.
Bytes flipped(std::string_view hex, std::size_t offset) {
    Bytes bytes = from_hex(hex);
    bytes[offset] ^= 0x01;
    return bytes;
}

/// A copy of `hex` with `attribute_hex` appended and the Length fixed.
Bytes with_extra(std::string_view hex, std::string_view attribute_hex) {
    Bytes bytes = from_hex(hex);
    const Bytes extra = from_hex(attribute_hex);
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    // Length is written with its high octet first, so 300 octets give 01 2c. Without this step the
    // added attribute would lie past the stated length, and the rows would test something else.
    bytes[2] = static_cast<std::uint8_t>(bytes.size() >> 8);
    bytes[3] = static_cast<std::uint8_t>(bytes.size());
    return bytes;
}

// Missing means a well-formed packet without the attribute; a broken packet is Invalid. In the
// added attributes 50 is type 80 and the next octet the whole length: 12 is 18, for 16 digest
// octets, and 11 is 17, one short. 0109 claims nine octets where two are left.
TEST(MessageAuthenticatorTest, ChecksRequestsAndReplies) {
    const std::string secret(test::VECTOR_B_SECRET);
    const std::vector<MaRow> rows = {
        {"B request", from_hex(test::VECTOR_B_REQUEST), secret, std::nullopt, MessageAuthenticatorCheck::Valid},
        {"C accept, request authenticator in the header", from_hex(test::VECTOR_C_ACCEPT), secret, B_AUTH,
         MessageAuthenticatorCheck::Valid},
        {"D reject", from_hex(test::VECTOR_D_REJECT), secret, B_AUTH, MessageAuthenticatorCheck::Valid},
        {"C accept over its own Response Authenticator", from_hex(test::VECTOR_C_ACCEPT), secret, std::nullopt,
         MessageAuthenticatorCheck::Invalid},
        {"B with a wrong secret", from_hex(test::VECTOR_B_REQUEST), "testing124", std::nullopt,
         MessageAuthenticatorCheck::Invalid},
        {"B with a changed User-Name", flipped(test::VECTOR_B_REQUEST, 40), secret, std::nullopt,
         MessageAuthenticatorCheck::Invalid},
        {"B with a changed authenticator", flipped(test::VECTOR_B_REQUEST, 4), secret, std::nullopt,
         MessageAuthenticatorCheck::Invalid},
        {"B with a changed MA", flipped(test::VECTOR_B_REQUEST, 22), secret, std::nullopt,
         MessageAuthenticatorCheck::Invalid},
        {"B with a second MA", with_extra(test::VECTOR_B_REQUEST, "5012 3f8aa5e60334ba05015984b871edf2f7"), secret,
         std::nullopt, MessageAuthenticatorCheck::Invalid},
        {"MA of 15 octets", with_extra(test::VECTOR_A_REQUEST, "5011 000000000000000000000000000000"), secret,
         std::nullopt, MessageAuthenticatorCheck::Invalid},
        {"A has none", from_hex(test::VECTOR_A_REQUEST), secret, std::nullopt, MessageAuthenticatorCheck::Missing},
        {"not a packet", Bytes(19, 0), secret, std::nullopt, MessageAuthenticatorCheck::Invalid},
        {"attribute running past the end", with_extra(test::VECTOR_A_REQUEST, "0109"), secret, std::nullopt,
         MessageAuthenticatorCheck::Invalid},
    };
    for (const MaRow& row : rows) {
        SCOPED_TRACE(row.label);
        // A null pointer makes the check use the packet's own header field. That suits a request,
        // while a reply needs the request's authenticator in that place: C accept is Invalid
        // without it.
        EXPECT_EQ(check_message_authenticator(row.packet, row.secret, row.header ? &*row.header : nullptr),
                  row.expected);
    }
}

// The code of the decoded packet tells a request from a reply. A reply checked without the
// request's authenticator counts as a caller's mistake and raises std::logic_error instead of
// returning Invalid.
TEST(MessageAuthenticatorTest, DecodedPacketPicksTheAuthenticatorByCode) {
    const std::string secret(test::VECTOR_B_SECRET);
    const Packet request = Packet::decode(from_hex(test::VECTOR_B_REQUEST), test::shipped_dictionary());
    EXPECT_EQ(request.check_message_authenticator(secret), MessageAuthenticatorCheck::Valid);

    const Packet accept = Packet::decode(from_hex(test::VECTOR_C_ACCEPT), test::shipped_dictionary());
    EXPECT_EQ(accept.check_message_authenticator(secret, &B_AUTH), MessageAuthenticatorCheck::Valid);
    EXPECT_THROW(accept.check_message_authenticator(secret), std::logic_error) << "a reply needs its request";

    const Packet built(ACCESS_REQUEST, 1, B_AUTH, test::shipped_dictionary());
    EXPECT_THROW(built.check_message_authenticator(secret), std::logic_error) << "nothing was received";
}

struct PasswordRow {
    std::string label;
    std::string password;
    std::string secret;
    Authenticator authenticator;
    std::string hidden_hex;
};

// Hiding and unhiding are compared with fixed octets, as a fault shared by both would not show in
// a round trip. "arctangent" has 10 octets and fits one block of 16, "correct horse battery" has
// 21 and needs two.
TEST(PasswordTest, HidesAndUnhidesTheVectors) {
    const std::vector<PasswordRow> rows = {
        {"RFC 2865 7.1", "arctangent", std::string(test::VECTOR_A_SECRET), A_AUTH,
         std::string(test::VECTOR_A_HIDDEN_PASSWORD)},
        {"two blocks", "correct horse battery", std::string(test::VECTOR_B_SECRET), B_AUTH,
         std::string(test::VECTOR_B_HIDDEN_PASSWORD)},
    };
    for (const PasswordRow& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(to_hex(hide_password(row.password, row.secret, row.authenticator)), row.hidden_hex);
        EXPECT_EQ(unhide_password(from_hex(row.hidden_hex), row.secret, row.authenticator), row.password);
    }

    const Packet a = Packet::decode(from_hex(test::VECTOR_A_REQUEST), test::shipped_dictionary());
    EXPECT_EQ(a.password(test::VECTOR_A_SECRET), "arctangent");
    const Packet b = Packet::decode(from_hex(test::VECTOR_B_REQUEST), test::shipped_dictionary());
    EXPECT_EQ(b.password(test::VECTOR_B_SECRET), "correct horse battery");
    const Packet c = Packet::decode(from_hex(test::VECTOR_C_ACCEPT), test::shipped_dictionary());
    EXPECT_EQ(c.password(test::VECTOR_B_SECRET), "") << "no User-Password";
}

// The hidden size is the password's octets rounded up to a multiple of 16, with 16 as the least:
// 17 gives 32, and the empty password still takes one block. The row with umlauts has 10
// characters but 14 octets in UTF-8.
TEST(PasswordTest, LengthsPaddingAndText) {
    const std::string secret = "s3cret";
    struct Row {
        std::string password;
        std::size_t hidden_size;
    };
    const std::vector<Row> rows = {
        {"", 16}, {"x", 16}, {std::string(16, 'p'), 16}, {std::string(17, 'p'), 32},
        {"pässwörd ✓", 16}, {std::string(128, 'p'), 128},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.password);
        const Bytes hidden = hide_password(row.password, secret, B_AUTH);
        EXPECT_EQ(hidden.size(), row.hidden_size);
        EXPECT_EQ(unhide_password(hidden, secret, B_AUTH), row.password);
    }

    // Only trailing zeros are padding; a zero inside stays.
    const std::string inner_zero("a\0b", 3);
    EXPECT_EQ(unhide_password(hide_password(inner_zero, secret, B_AUTH), secret, B_AUTH), inner_zero);

    // A short last block is unhidden as far as it goes.
    Bytes truncated = hide_password("abcdefghijklmnopqrs", secret, B_AUTH);
    // Nineteen letters hide in 32 octets; cut to 19, the second block has three left. They can
    // still be read, because a block's mask comes from the secret and the hidden block before it.
    truncated.resize(19);
    EXPECT_EQ(unhide_password(truncated, secret, B_AUTH), "abcdefghijklmnopqrs");

    try {
        hide_password(std::string(129, 'p'), secret, B_AUTH);
        ADD_FAILURE() << "hid 129 octets";
    } catch (const PasswordError& e) {
        EXPECT_STREQ(e.what(), "Password is longer than 128 octets");
    }
    try {
        // 144 is nine whole blocks, so it is the length limit that refuses it and not a broken
        // block.
        unhide_password(Bytes(144, 0x41), secret, B_AUTH);
        ADD_FAILURE() << "unhid 144 octets";
    } catch (const PasswordError& e) {
        EXPECT_STREQ(e.what(), "User-Password is longer than 128 octets");
    }
}

// The wrong secret is noticed because the octets it yields are not UTF-8. Vector and secret are
// fixed, which makes the outcome the same in each run.
TEST(PasswordTest, WrongSecretGivesAnErrorNotGarbage) {
    const Packet b = Packet::decode(from_hex(test::VECTOR_B_REQUEST), test::shipped_dictionary());
    try {
        b.password("wrong-secret");
        ADD_FAILURE() << "decoded with the wrong secret";
    } catch (const PasswordError& e) {
        EXPECT_STREQ(e.what(), "User-Password is not valid UTF-8");
    }
    // The raw form gives the garbage for callers that want it.
    EXPECT_NE(unhide_password_bytes(from_hex(test::VECTOR_B_HIDDEN_PASSWORD), "wrong-secret", B_AUTH),
              "correct horse battery");
}

// Compares two draws of 16 octets; equal ones by chance are too rare to matter.
TEST(RandomAuthenticatorTest, GivesFreshValues) {
    const Authenticator first = random_authenticator();
    const Authenticator second = random_authenticator();
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace korvel::radius
