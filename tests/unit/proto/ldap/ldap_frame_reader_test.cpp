/*
 * Checks that the frame reader cuts an octet stream into whole LDAP messages by their BER headers,
 * however the stream arrives. Dumps become octets through wire, go in through feed and come out
 * through next, which has to be called until it yields nothing. Frames are compared as hex text,
 * so a mismatch can be read in the test output. Bad headers must raise a typed BerError, and a
 * frame that just fills the size limit must still pass.
 */
#include "proto/ldap/ldap_frame_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ldap_wire.hpp"

namespace korvel::ldap {
namespace {

using test::hex;
using test::wire;

const std::string BIND = "30 0c 02 01 01 60 07 02 01 03 04 00 80 00";
const std::string UNBIND = "30 05 02 01 03 42 00";
// Same as BIND with the four-octet length form Active Directory uses.
const std::string LONG_FORM_BIND = "30 84 00 00 00 0c 02 01 01 60 07 02 01 03 04 00 80 00";

// Drains the reader after each feed because one chunk can complete several frames: a chunk of 100
// holds the whole 39-octet test stream and yields all three at once.
std::vector<std::string> frames_fed_in_chunks(const std::vector<std::uint8_t>& stream, std::size_t chunk) {
    LdapFrameReader reader;
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        // The last chunk may be short: 39 octets in chunks of 5 leave 4 for the eighth, and a
        // subspan past the end would be undefined.
        const std::size_t size = std::min(chunk, stream.size() - at);
        reader.feed(std::span(stream).subspan(at, size));
        while (auto frame = reader.next()) frames.push_back(hex(*frame));
    }
    EXPECT_EQ(reader.buffered(), 0U);
    return frames;
}

TEST(LdapFrameReaderTest, YieldsWholeFramesWhateverTheChunking) {
    const auto stream = wire(BIND + " " + LONG_FORM_BIND + " " + UNBIND);
    const std::vector<std::string> expected = {hex(wire(BIND)), hex(wire(LONG_FORM_BIND)), hex(wire(UNBIND))};
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7},
                                    std::size_t{13}, std::size_t{100}}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(frames_fed_in_chunks(stream, chunk), expected);
    }
}

TEST(LdapFrameReaderTest, HoldsAPartialFrameUntilItCompletes) {
    const auto frame = wire(BIND);
    LdapFrameReader reader;
    reader.feed(std::span(frame).first(frame.size() - 1));
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.buffered(), frame.size() - 1);
    reader.feed(std::span(frame).last(1));
    const auto whole = reader.next();
    ASSERT_TRUE(whole);
    EXPECT_EQ(hex(*whole), hex(frame));
    EXPECT_FALSE(reader.next());
}

TEST(LdapFrameReaderTest, RefusesFramesThatCanNeverBeValid) {
    struct Row {
        std::string dump;
        BerErrorReason reason;
        std::string message;
    };
    // The size in the message is the announced content length without the header: 01 00 00 01 is
    // 16777217. In 91 the low seven bits give 17 length octets, refused before any of them
    // arrives.
    const std::vector<Row> rows = {
        {"16 03 01 00 a5", BerErrorReason::WrongTag, "LDAPMessage: expected tag 0x30, found 0x16"},
        {"30 80", BerErrorReason::IndefiniteLength, "indefinite length"},
        {"30 84 01 00 00 01", BerErrorReason::MessageTooLarge,
         "LDAPMessage: 16777217 octets exceeds the limit of 16777216"},
        {"30 84 7f ff ff ff", BerErrorReason::MessageTooLarge,
         "LDAPMessage: 2147483647 octets exceeds the limit of 16777216"},
        {"30 91", BerErrorReason::MessageTooLarge, "LDAPMessage: length field of 17 octets"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dump);
        // A valid frame first: it is still delivered before the fault.
        const auto stream = wire(UNBIND + " " + row.dump);
        LdapFrameReader reader;
        reader.feed(stream);
        ASSERT_TRUE(reader.next());
        // The second attempt shows that the fault stays: calling next again must throw the same
        // error.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                reader.next();
                ADD_FAILURE() << "no error";
            } catch (const BerError& error) {
                EXPECT_EQ(error.reason(), row.reason);
                EXPECT_EQ(std::string(error.what()), row.message);
            }
        }
    }
}

TEST(LdapFrameReaderTest, AcceptsAFrameOfExactlyTheCap) {
    // Header 30 84 + 4 length octets; content fills the cap exactly.
    const std::size_t content = MAX_LDAP_MESSAGE_SIZE - 6;
    // With a cap of 16777216 the content is 16777210, so the length octets are 00 ff ff fa.
    std::vector<std::uint8_t> frame = {0x30, 0x84, static_cast<std::uint8_t>(content >> 24),
                                       static_cast<std::uint8_t>(content >> 16), static_cast<std::uint8_t>(content >> 8),
                                       static_cast<std::uint8_t>(content)};
    frame.resize(MAX_LDAP_MESSAGE_SIZE);
    LdapFrameReader reader;
    reader.feed(frame);
    const auto whole = reader.next();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), MAX_LDAP_MESSAGE_SIZE);
}

}  // namespace
}  // namespace korvel::ldap
