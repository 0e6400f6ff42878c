/*
 * Tests the layers that sit inside an Engine.IO message: Socket.IO packet text, the JSON helpers
 * and named events. Incoming text goes through decode_socketio_packet and then event_from_packet,
 * which separates the name from the arguments; outgoing events take event_packet and then
 * encode_socketio_packet. Tables check accepted text in both directions and match each refusal
 * with its exact reason. The JSON tests cover the depth limit, strict parsing and output that
 * survives bad UTF-8.
 */
#include "proto/socketio/json_text.hpp"
#include "proto/socketio/socketio_event.hpp"
#include "proto/socketio/socketio_packet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/frame_error_of.hpp"

namespace korvel::socketio {
namespace {

using test::error_of;
using Type = SocketIoPacketType;
using nlohmann::json;

// The defaults describe the barest packet: default namespace, no ack id, no data. Absent data
// differs from an empty array: the ack "3" has none, while "317[]" carries an empty one.
SocketIoPacket packet(Type type, std::string nsp = "/", std::optional<std::uint64_t> ack = std::nullopt,
                      std::optional<json> data = std::nullopt) {
    return SocketIoPacket{type, std::move(nsp), ack, std::move(data)};
}

// `encoded` is filled only for input that is valid but not in the form the encoder writes, such as
// "1/admin" for "1/admin,".
struct DecodeRow {
    std::string text;
    SocketIoPacket expected;
    std::string encoded = {};  // the encoder's text when it differs from `text`
};

TEST(SocketIoPacketTest, DecodesAndEncodesEveryTextType) {
    // The text is read as type, optional namespace up to a comma, optional ack digits, then JSON.
    // 217["get",1] is type 2 with ack 17, and 2/admin,0["x"] has ack 0, which is not the same as
    // no ack. In 2[42,"numeric name"] the digits follow the bracket, so they are data. The last
    // row uses the largest 64-bit ack id. Nested braces such as {{"channel", "x.1"}} build a JSON
    // object, since each inner pair starts with a string.
    const std::vector<DecodeRow> rows = {
        {"0", packet(Type::Connect)},
        {"0{\"token\":\"t\"}", packet(Type::Connect, "/", std::nullopt, json{{"token", "t"}})},
        {"0{\"sid\":\"zFsYKmbQAXAj0mXnAAAA\"}", packet(Type::Connect, "/", std::nullopt, json{{"sid", "zFsYKmbQAXAj0mXnAAAA"}})},
        {"1", packet(Type::Disconnect)},
        {"1/admin,", packet(Type::Disconnect, "/admin")},
        // a namespace running to the end needs no comma on input
        {"1/admin", packet(Type::Disconnect, "/admin"), "1/admin,"},
        {"2[\"subscribe\",{\"channel\":\"x.1\"}]",
         packet(Type::Event, "/", std::nullopt, json::array({"subscribe", {{"channel", "x.1"}}}))},
        {"2/admin,[\"x\"]", packet(Type::Event, "/admin", std::nullopt, json::array({"x"}))},
        {"217[\"get\",1]", packet(Type::Event, "/", 17, json::array({"get", 1}))},
        {"2/admin,0[\"x\"]", packet(Type::Event, "/admin", 0, json::array({"x"}))},
        {"2[42,\"numeric name\"]", packet(Type::Event, "/", std::nullopt, json::array({42, "numeric name"}))},
        // an explicit default namespace is left out on output
        {"2/,[\"x\"]", packet(Type::Event, "/", std::nullopt, json::array({"x"})), "2[\"x\"]"},
        {"317[]", packet(Type::Ack, "/", 17, json::array())},
        {"3/admin,5[\"ok\",{\"a\":null}]", packet(Type::Ack, "/admin", 5, json::array({"ok", {{"a", nullptr}}}))},
        {"3", packet(Type::Ack)},
        {"4{\"message\":\"Not authorized\"}", packet(Type::ConnectError, "/", std::nullopt, json{{"message", "Not authorized"}})},
        {"4\"Invalid namespace\"", packet(Type::ConnectError, "/", std::nullopt, json("Invalid namespace"))},
        {"318446744073709551615[]", packet(Type::Ack, "/", 18446744073709551615ull, json::array())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto decoded = decode_socketio_packet(row.text);
        EXPECT_EQ(decoded, row.expected);
        const std::string encoded = encode_socketio_packet(row.expected);
        EXPECT_EQ(encoded, row.encoded.empty() ? row.text : row.encoded);
        // Closes the loop for rows whose output differs from their input: the rewritten text must
        // still mean the same packet.
        EXPECT_EQ(decode_socketio_packet(encoded), row.expected);
    }
}

struct ErrorRow {
    std::string text;
    FrameErrorReason reason;
};

TEST(SocketIoPacketTest, RefusesMalformedPackets) {
    // The reasons separate the stages. Broken JSON or text after it is InvalidJson; sound JSON of
    // the wrong shape for the type is InvalidPayload, which includes reserved event names such as
    // "connect". 18446744073709551616 is one above the largest ack id. Forty nested arrays stay
    // within the depth limit and fail only because an array cannot be an event name.
    // MAX_JSON_DEPTH arrays inside the outer one are a level too deep, and a million unclosed
    // brackets must also be reported as depth, not as a syntax error.
    const std::vector<ErrorRow> rows = {
        {"", FrameErrorReason::Empty},
        {"7", FrameErrorReason::UnknownType},
        {"a[\"x\"]", FrameErrorReason::UnknownType},
        {"51-[\"x\",{\"_placeholder\":true,\"num\":0}]", FrameErrorReason::BinaryUnsupported},
        {"61-0[{\"_placeholder\":true,\"num\":0}]", FrameErrorReason::BinaryUnsupported},
        {"2[\"x\"", FrameErrorReason::InvalidJson},
        {"2[\"x\"]garbage", FrameErrorReason::InvalidJson},
        {"2 [\"x\"] x", FrameErrorReason::InvalidJson},
        {"2[\"\xff\"]", FrameErrorReason::InvalidJson},
        {"2", FrameErrorReason::InvalidPayload},
        {"2[]", FrameErrorReason::InvalidPayload},
        {"2{\"a\":1}", FrameErrorReason::InvalidPayload},
        {"2[null]", FrameErrorReason::InvalidPayload},
        {"2[[\"x\"]]", FrameErrorReason::InvalidPayload},
        {"2[\"connect\"]", FrameErrorReason::InvalidPayload},
        {"2[\"disconnect\",1]", FrameErrorReason::InvalidPayload},
        {"2[\"newListener\"]", FrameErrorReason::InvalidPayload},
        {"0[]", FrameErrorReason::InvalidPayload},
        {"0\"sid\"", FrameErrorReason::InvalidPayload},
        {"1{}", FrameErrorReason::InvalidPayload},
        {"3{}", FrameErrorReason::InvalidPayload},
        {"4[]", FrameErrorReason::InvalidPayload},
        {"4 7", FrameErrorReason::InvalidPayload},
        {"2/admin[\"x\"]", FrameErrorReason::InvalidPayload},  // no comma: the namespace swallows the rest
        {"218446744073709551616[\"x\"]", FrameErrorReason::InvalidAckId},
        {"299999999999999999999999[\"x\"]", FrameErrorReason::InvalidAckId},
        {"2" + std::string(40, '[') + std::string(40, ']'), FrameErrorReason::InvalidPayload},
        {"2[\"x\"," + std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']') + "]",
         FrameErrorReason::NestingTooDeep},
        {"2[\"x\"," + std::string(1000000, '[') + "]", FrameErrorReason::NestingTooDeep},
        {"2[\"" + std::string(MAX_PACKET_SIZE, 'a') + "\"]", FrameErrorReason::TooLarge},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 60));
        EXPECT_EQ(error_of([&] { decode_socketio_packet(row.text); }), row.reason);
    }
}

TEST(SocketIoPacketTest, EncoderRefusesWhatTheDecoderWould) {
    // A namespace has to start with a slash and hold no comma, since the comma ends it on the
    // wire: "/a,b" would be read back as "/a" followed by stray text. The cast in the last row
    // makes a type that matches no known packet, which the encoder must refuse instead of writing
    // it out.
    const std::vector<std::pair<SocketIoPacket, FrameErrorReason>> rows = {
        {packet(Type::Event, "admin", std::nullopt, json::array({"x"})), FrameErrorReason::InvalidNamespace},
        {packet(Type::Event, "", std::nullopt, json::array({"x"})), FrameErrorReason::InvalidNamespace},
        {packet(Type::Event, "/a,b", std::nullopt, json::array({"x"})), FrameErrorReason::InvalidNamespace},
        {packet(Type::Event), FrameErrorReason::InvalidPayload},
        {packet(Type::Event, "/", std::nullopt, json::array({"disconnecting"})), FrameErrorReason::InvalidPayload},
        {packet(Type::Connect, "/", std::nullopt, json::array()), FrameErrorReason::InvalidPayload},
        {packet(Type::Disconnect, "/", std::nullopt, json::object()), FrameErrorReason::InvalidPayload},
        {packet(Type::BinaryEvent, "/", std::nullopt, json::array({"x"})), FrameErrorReason::BinaryUnsupported},
        {packet(static_cast<Type>('9')), FrameErrorReason::UnknownType},
    };
    for (const auto& [p, reason] : rows) {
        EXPECT_EQ(error_of([&] { encode_socketio_packet(p); }), reason);
    }
}

TEST(SocketIoPacketTest, ErrorMessagesDoNotQuoteThePayload) {
    try {
        // An object where EVENT needs an array. The message may name the packet type, but not the
        // token or any other part of the payload.
        decode_socketio_packet("2{\"token\":\"abc123\"}");
        FAIL() << "no error";
    } catch (const FrameError& e) {
        EXPECT_EQ(std::string(e.what()), "invalid Socket.IO packet: payload of the wrong shape for EVENT");
    }
}

TEST(JsonTextTest, DepthLimitCountsOnlyRealNesting) {
    // Exactly MAX_JSON_DEPTH levels pass; wrapping the same text in one more array is refused.
    const std::string at_limit = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
    EXPECT_NO_THROW(parse_json_text(at_limit));
    EXPECT_EQ(error_of([&] { parse_json_text("[" + at_limit + "]"); }), FrameErrorReason::NestingTooDeep);
    // brackets inside strings, also after escaped quotes, are text
    const std::string in_string = "[\"\\\"" + std::string(1000, '[') + "\"]";
    // The escaped quote does not end the string, so the 1000 brackets after it add no depth.
    EXPECT_EQ(parse_json_text(in_string)[0].get<std::string>(), "\"" + std::string(1000, '['));
    // The opposite case: the JSON is ["\\",[1]], where the backslash is itself escaped and the
    // next quote does end the string. Treating that quote as escaped would misread the real array
    // behind it.
    EXPECT_EQ(parse_json_text("[\"\\\\\",[1]]"), json::array({"\\", json::array({1})}));
}

TEST(JsonTextTest, RefusesWhatJsonDoesNotAllow) {
    for (const std::string text : {"", " ", "[1,]", "{'a':1}", "[1e999]", "\"\\ud800\"", "NaN", "[1]/*c*/"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_of([&] { parse_json_text(text); }), FrameErrorReason::InvalidJson);
    }
}

TEST(JsonTextTest, DumpNeverThrowsOnBadUtf8) {
    // The stray byte 0xff becomes the three bytes of U+FFFD, where the JSON library's default is
    // to throw. Escaping 0x1e, checked last, keeps a raw record separator out of the text, so it
    // cannot split a polling payload.
    EXPECT_EQ(dump_json_text(json::array({"a\xff"})), "[\"a\xef\xbf\xbd\"]");
    EXPECT_EQ(dump_json_text(json{{"data", "{\"token\":\"abc\"}"}}), R"({"data":"{\"token\":\"abc\"}"})");
    // control characters, the record separator among them, are escaped
    EXPECT_EQ(dump_json_text(json("\x1e")), "\"\\u001e\"");
}

TEST(SocketIoEventTest, ExtractsNameAndArguments) {
    // The first element becomes the name and the rest the arguments, so this three-element array
    // gives two.
    const auto event = event_from_packet(decode_socketio_packet(
        R"(2["transactionConfirmed","x.1",{"data":"{\"token\":\"abc123\"}"}])"));
    EXPECT_EQ(event.name, "transactionConfirmed");
    // Stops here on a wrong count, before the arguments are indexed.
    ASSERT_EQ(event.args.size(), 2u);
    EXPECT_EQ(event.args[0], "x.1");
    // a member holding JSON text needs a second parse
    EXPECT_EQ(parse_json_text(event.args[1]["data"].get<std::string>())["token"], "abc123");

    // An event without arguments yields an empty array, not null.
    EXPECT_EQ(event_from_packet(decode_socketio_packet("2[\"ping\"]")), (SocketIoEvent{"ping", json::array()}));
}

TEST(SocketIoEventTest, RefusesWhatIsNotANamedEvent) {
    // The packet type is checked as well as the shape: the ack is refused although its data looks
    // like a named event. A numeric name is legal for the packet decoder and is turned down only
    // at this step.
    const std::vector<SocketIoPacket> rows = {
        packet(Type::Ack, "/", 1, json::array({"x"})),
        packet(Type::Connect),
        packet(Type::Event, "/", std::nullopt, json::array({7, "numeric names are not text"})),
        packet(Type::Event),
    };
    for (const auto& p : rows) EXPECT_EQ(error_of([&] { event_from_packet(p); }), FrameErrorReason::InvalidEvent);
}

TEST(SocketIoEventTest, BuildsEventPackets) {
    // The name is put in front of the arguments to form one array. The innermost braces make an
    // object and the next pair wraps it as the single argument.
    const auto p = event_packet({"subscribe", json::array({{{"channel", "transactionConfirmation.t1"}}})});
    EXPECT_EQ(encode_socketio_packet(p), R"(2["subscribe",{"channel":"transactionConfirmation.t1"}])");
    EXPECT_EQ(encode_socketio_packet(event_packet({"x", json::array()}, "/admin")), "2/admin,[\"x\"]");
    // A reserved name is caught while the event is built and reported as InvalidEvent; the encoder
    // reports InvalidPayload for a packet put together by hand with such a name.
    EXPECT_EQ(error_of([] { event_packet({"connect", json::array()}); }), FrameErrorReason::InvalidEvent);
    // Arguments must be an array, even when there are none.
    EXPECT_EQ(error_of([] { event_packet({"x", json::object()}); }), FrameErrorReason::InvalidEvent);
}

}  // namespace
}  // namespace korvel::socketio
