/*
 * Pins down the Engine.IO codecs with tables for three inputs: single packets, polling payloads of
 * several packets, and the JSON carried by the open packet. An accepted row is decoded and
 * compared, and packets and payloads are also encoded back to the identical text. A refused row
 * goes through error_of, which yields the reason of the error thrown, so a refusal for the wrong
 * reason fails too. Separate tests cover the exact size limit, error texts and a payload of very
 * many packets.
 */
#include "proto/socketio/engineio_handshake.hpp"
#include "proto/socketio/engineio_packet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/frame_error_of.hpp"

namespace korvel::socketio {
namespace {

using test::error_of;
using Type = EngineIoPacketType;

// A row with an expected packet is checked in both directions; `reason` is read only when
// `expected` is absent.
struct PacketRow {
    std::string text;
    std::optional<EngineIoPacket> expected;  // absent: refused with `reason`
    FrameErrorReason reason = FrameErrorReason::Empty;
};

TEST(EngineIoPacketTest, DecodesEveryTypeAndRefusesTheRest) {
    // Only the first character is the type. 42["evt","a"] gives Message with data 2["evt","a"],
    // whose leading 2 is left for the Socket.IO layer. "7" and "/" sit just outside the range '0'
    // to '6'. The row with raw bytes passes explicit lengths because it contains a NUL, which
    // would otherwise end the string; it also shows that 0x1e is ordinary data inside a single
    // packet.
    const std::vector<PacketRow> rows = {
        {"0{\"sid\":\"x\"}", EngineIoPacket{Type::Open, "{\"sid\":\"x\"}"}},
        {"1", EngineIoPacket{Type::Close, ""}},
        {"2", EngineIoPacket{Type::Ping, ""}},
        {"2probe", EngineIoPacket{Type::Ping, "probe"}},
        {"3probe", EngineIoPacket{Type::Pong, "probe"}},
        {"42[\"evt\",\"a\"]", EngineIoPacket{Type::Message, "2[\"evt\",\"a\"]"}},
        {"4", EngineIoPacket{Type::Message, ""}},
        {"5", EngineIoPacket{Type::Upgrade, ""}},
        {"6", EngineIoPacket{Type::Noop, ""}},
        // data is kept byte for byte, also bytes that are not UTF-8
        {std::string("4\xff\x00\x1e", 4), EngineIoPacket{Type::Message, std::string("\xff\x00\x1e", 3)}},
        {"", std::nullopt, FrameErrorReason::Empty},
        {"7", std::nullopt, FrameErrorReason::UnknownType},
        {"x42", std::nullopt, FrameErrorReason::UnknownType},
        {std::string(1, '\0'), std::nullopt, FrameErrorReason::UnknownType},
        {"/", std::nullopt, FrameErrorReason::UnknownType},
        {"bAQIDBA==", std::nullopt, FrameErrorReason::BinaryUnsupported},
        {"4" + std::string(MAX_PACKET_SIZE, 'a'), std::nullopt, FrameErrorReason::TooLarge},
    };
    for (const auto& row : rows) {
        // Shortened so that the oversized row does not flood the failure output.
        SCOPED_TRACE(row.text.substr(0, 40));
        if (row.expected) {
            EXPECT_EQ(decode_engineio_packet(row.text), *row.expected);
            EXPECT_EQ(encode_engineio_packet(*row.expected), row.text);
        } else {
            EXPECT_EQ(error_of([&] { decode_engineio_packet(row.text); }), row.reason);
        }
    }
}

TEST(EngineIoPacketTest, PacketAtTheSizeLimitIsAccepted) {
    // The limit counts the type character: 1 + (MAX_PACKET_SIZE - 1) bytes is exactly the maximum.
    // The last row of the table above is one byte longer and is refused.
    const std::string text = "4" + std::string(MAX_PACKET_SIZE - 1, 'a');
    EXPECT_EQ(decode_engineio_packet(text).data.size(), MAX_PACKET_SIZE - 1);
}

TEST(EngineIoPacketTest, ErrorMessagesDoNotQuoteTheFrame) {
    try {
        // The unknown type byte may be named in the message, but the text after it may hold
        // credentials and must not appear. The whole message is compared, so any added quote
        // fails.
        decode_engineio_packet("\x01secret-token");
        // Without this the test would pass when nothing is thrown.
        FAIL() << "no error";
    } catch (const FrameError& e) {
        EXPECT_EQ(std::string(e.what()), "unknown Engine.IO packet type 0x01");
    }
}

// An empty vector can stand for refusal because an accepted payload holds at least one packet;
// even an empty body is an error.
struct PayloadRow {
    std::string body;
    std::vector<EngineIoPacket> expected;  // empty: refused with `reason`
    FrameErrorReason reason = FrameErrorReason::Empty;
};

TEST(EngineIoPayloadTest, SplitsOnTheRecordSeparatorOnly) {
    // Literals are broken after \x1e because a hex escape swallows following hex digits: "\x1e42"
    // would be one escape, not a separator and "42". One bad piece refuses the whole payload, even
    // when the packets before it are valid, as with "2", separator, "9".
    const std::vector<PayloadRow> rows = {
        {"6", {{Type::Noop, ""}}},
        {"40{\"sid\":\"zF\"}", {{Type::Message, "0{\"sid\":\"zF\"}"}}},
        {"42[\"evt\",\"a\"]\x1e"
         "42[\"evt\",\"b\"]\x1e"
         "2",
         {{Type::Message, "2[\"evt\",\"a\"]"}, {Type::Message, "2[\"evt\",\"b\"]"}, {Type::Ping, ""}}},
        // newlines and other separators are data
        {"42[\"a\\n\"]\n\x1e"
         "6",
         {{Type::Message, "2[\"a\\n\"]\n"}, {Type::Noop, ""}}},
        {"6\x1e"
         "1",
         {{Type::Noop, ""}, {Type::Close, ""}}},
        {"", {}, FrameErrorReason::Empty},
        // an empty piece (leading, doubled or trailing separator) refuses the payload
        {"\x1e"
         "2",
         {},
         FrameErrorReason::Empty},
        {"2\x1e\x1e"
         "3",
         {},
         FrameErrorReason::Empty},
        {"2\x1e", {}, FrameErrorReason::Empty},
        {"2\x1e"
         "9",
         {},
         FrameErrorReason::UnknownType},
        {"2\x1e"
         "bAQID",
         {},
         FrameErrorReason::BinaryUnsupported},
        {"4" + std::string(MAX_PAYLOAD_SIZE, 'a'), {}, FrameErrorReason::TooLarge},
        // many packets under the payload cap, one of them over the packet cap
        {"2\x1e"
         "4" +
             std::string(MAX_PACKET_SIZE, 'a'),
         {},
         FrameErrorReason::TooLarge},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body.substr(0, 40));
        if (!row.expected.empty()) {
            EXPECT_EQ(decode_engineio_payload(row.body), row.expected);
            // Holds because the encoder puts separators between packets only; a trailing one would
            // be refused on decoding.
            EXPECT_EQ(encode_engineio_payload(row.expected), row.body);
        } else {
            EXPECT_EQ(error_of([&] { decode_engineio_payload(row.body); }), row.reason);
        }
    }
}

// An empty list would encode to an empty body, which the decoder refuses. A raw 0x1e in the data
// would make the receiver cut the packet in two, here into 42["a and "], so the payload encoder
// refuses it although the single-packet encoder accepts such data.
TEST(EngineIoPayloadTest, EncodeRefusesWhatCannotBeSplitAgain) {
    EXPECT_EQ(error_of([] { encode_engineio_payload({}); }), FrameErrorReason::Empty);
    EXPECT_EQ(error_of([] { encode_engineio_payload({{Type::Message, "2[\"a\x1e\"]"}}); }),
              FrameErrorReason::SeparatorInPacket);
}

// The body is 200001 bytes: one packet plus 100000 pairs of separator and "6". Only the count is
// asserted; a splitter that copied the remainder at each step would show as a very slow test.
TEST(EngineIoPayloadTest, ManySmallPacketsSplitInOnePass) {
    std::string body = "2";
    for (int i = 0; i < 100000; ++i) body += "\x1e" "6";
    EXPECT_EQ(decode_engineio_payload(body).size(), 100001u);
}

// Handshakes are only decoded here, so the rows need no canonical text and may contain unknown
// members.
struct HandshakeRow {
    std::string json;
    std::optional<EngineIoHandshake> expected;  // absent: refused as an invalid handshake (or JSON)
    FrameErrorReason reason = FrameErrorReason::InvalidHandshake;
};

TEST(EngineIoHandshakeTest, DecodesTheOpenPacketData) {
    // Both heartbeat values must be integers from 1 to MAX_HEARTBEAT_MS: 2147483647 is accepted,
    // while 0 and 2147483648 are refused. The row with 18446744073709551615 makes sure a large
    // unsigned value is not wrapped into the range. Fractions and numeric strings are not
    // converted. maxPayload may be 0 and takes DEFAULT_MAX_PAYLOAD when absent.
    const std::vector<HandshakeRow> rows = {
        {R"({"sid":"a4w0dbwPJlckd3t-AAAA","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})",
         EngineIoHandshake{"a4w0dbwPJlckd3t-AAAA", {"websocket"}, 25000, 20000, 1000000}},
        // optional members absent; unknown members ignored
        {R"({"sid":"s","pingInterval":1,"pingTimeout":2,"extra":{"x":[1]}})",
         EngineIoHandshake{"s", {}, 1, 2, DEFAULT_MAX_PAYLOAD}},
        {R"({"sid":"s","upgrades":[],"pingInterval":2147483647,"pingTimeout":2147483647,"maxPayload":0})",
         EngineIoHandshake{"s", {}, MAX_HEARTBEAT_MS, MAX_HEARTBEAT_MS, 0}},
        {R"({"sid":"s","upgrades":["polling","websocket"],"pingInterval":2000,"pingTimeout":3000})",
         EngineIoHandshake{"s", {"polling", "websocket"}, 2000, 3000, DEFAULT_MAX_PAYLOAD}},
        {R"([])", std::nullopt},
        {R"("sid")", std::nullopt},
        {R"({"pingInterval":1,"pingTimeout":1})", std::nullopt},
        {R"({"sid":"","pingInterval":1,"pingTimeout":1})", std::nullopt},
        {R"({"sid":7,"pingInterval":1,"pingTimeout":1})", std::nullopt},
        {R"({"sid":"s","pingTimeout":1})", std::nullopt},
        {R"({"sid":"s","pingInterval":1})", std::nullopt},
        {R"({"sid":"s","pingInterval":0,"pingTimeout":1})", std::nullopt},
        {R"({"sid":"s","pingInterval":-5,"pingTimeout":1})", std::nullopt},
        {R"({"sid":"s","pingInterval":2.5,"pingTimeout":1})", std::nullopt},
        {R"({"sid":"s","pingInterval":"25000","pingTimeout":1})", std::nullopt},
        {R"({"sid":"s","pingInterval":2147483648,"pingTimeout":1})", std::nullopt},
        {R"({"sid":"s","pingInterval":1,"pingTimeout":18446744073709551615})", std::nullopt},
        {R"({"sid":"s","upgrades":"websocket","pingInterval":1,"pingTimeout":1})", std::nullopt},
        {R"({"sid":"s","upgrades":[1],"pingInterval":1,"pingTimeout":1})", std::nullopt},
        {R"({"sid":"s","pingInterval":1,"pingTimeout":1,"maxPayload":-1})", std::nullopt},
        {R"({"sid":"s",)", std::nullopt, FrameErrorReason::InvalidJson},
        {"", std::nullopt, FrameErrorReason::InvalidJson},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        if (row.expected) {
            EXPECT_EQ(decode_engineio_handshake(row.json), *row.expected);
        } else {
            EXPECT_EQ(error_of([&] { decode_engineio_handshake(row.json); }), row.reason);
        }
    }
}

TEST(EngineIoHandshakeTest, OffersWebSocketOnlyWhenListed) {
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_TRUE((EngineIoHandshake{"s", {"websocket"}, 1, 1}).offers_websocket());
    EXPECT_FALSE((EngineIoHandshake{"s", {"polling"}, 1, 1}).offers_websocket());
    EXPECT_FALSE((EngineIoHandshake{"s", {}, 1, 1}).offers_websocket());
}

}  // namespace
}  // namespace korvel::socketio
