// The captured loopback session of the protocol notes, replayed through the
// codecs: every server frame decodes to what the client must act on, and
// every client frame is what the encoders produce.
#include "proto/socketio/engineio_handshake.hpp"
#include "proto/socketio/engineio_packet.hpp"
#include "proto/socketio/json_text.hpp"
#include "proto/socketio/socketio_event.hpp"
#include "proto/socketio/socketio_packet.hpp"

#include <gtest/gtest.h>

namespace korvel::socketio {
namespace {

using nlohmann::json;

std::string message(const SocketIoPacket& packet) {
    return encode_engineio_packet({EngineIoPacketType::Message, encode_socketio_packet(packet)});
}

TEST(SocketIoTranscriptTest, LoopbackSessionOfTheNotes) {
    // S: open packet answering the handshake GET
    const auto open = decode_engineio_payload(
        R"(0{"sid":"a4w0dbwPJlckd3t-AAAA","upgrades":["websocket"],"pingInterval":2000,"pingTimeout":3000,"maxPayload":1000000})");
    ASSERT_EQ(open.size(), 1u);
    ASSERT_EQ(open[0].type, EngineIoPacketType::Open);
    const auto handshake = decode_engineio_handshake(open[0].data);
    EXPECT_EQ(handshake.sid, "a4w0dbwPJlckd3t-AAAA");
    EXPECT_TRUE(handshake.offers_websocket());
    EXPECT_EQ(handshake.ping_interval_ms + handshake.ping_timeout_ms, 5000u);

    // C: namespace connect in a POST body
    EXPECT_EQ(encode_engineio_payload({{EngineIoPacketType::Message,
                                        encode_socketio_packet({SocketIoPacketType::Connect, "/", {}, {}})}}),
              "40");

    // S: namespace connect answer on a GET
    const auto connected = decode_engineio_payload(R"(40{"sid":"zFsYKmbQAXAj0mXnAAAA"})");
    ASSERT_EQ(connected.size(), 1u);
    const auto connect = decode_socketio_packet(connected[0].data);
    EXPECT_EQ(connect.type, SocketIoPacketType::Connect);
    EXPECT_EQ((*connect.data)["sid"], "zFsYKmbQAXAj0mXnAAAA");

    // C/S: the probe on the new WebSocket, the released GET, the upgrade
    EXPECT_EQ(encode_engineio_packet({EngineIoPacketType::Ping, "probe"}), "2probe");
    EXPECT_EQ(decode_engineio_packet("3probe"), (EngineIoPacket{EngineIoPacketType::Pong, "probe"}));
    EXPECT_EQ(decode_engineio_payload("6"), (std::vector<EngineIoPacket>{{EngineIoPacketType::Noop, ""}}));
    EXPECT_EQ(encode_engineio_packet({EngineIoPacketType::Upgrade, ""}), "5");

    // C: subscribe, one packet per WebSocket message
    EXPECT_EQ(message(event_packet({"subscribe", json::array({{{"channel", "x.1"}}})})),
              R"(42["subscribe",{"channel":"x.1"}])");

    // S: the event with two arguments
    const auto frame = decode_engineio_packet(R"(42["transactionConfirmed","x.1",{"data":"{\"token\":\"abc123\"}"}])");
    ASSERT_EQ(frame.type, EngineIoPacketType::Message);
    const auto event = event_from_packet(decode_socketio_packet(frame.data));
    EXPECT_EQ(event.name, "transactionConfirmed");
    EXPECT_EQ(event.args[0], "x.1");
    EXPECT_EQ(parse_json_text(event.args[1]["data"].get<std::string>()), (json{{"token", "abc123"}}));

    // S/C: heartbeat, then the client leaves and closes
    EXPECT_EQ(decode_engineio_packet("2").type, EngineIoPacketType::Ping);
    EXPECT_EQ(encode_engineio_packet({EngineIoPacketType::Pong, ""}), "3");
    EXPECT_EQ(message({SocketIoPacketType::Disconnect, "/", {}, {}}), "41");
    EXPECT_EQ(encode_engineio_packet({EngineIoPacketType::Close, ""}), "1");
}

TEST(SocketIoTranscriptTest, PollingOnlyVariant) {
    const auto body = encode_engineio_payload(
        {{EngineIoPacketType::Message, encode_socketio_packet(event_packet({"subscribe", json::array({{{"channel", "x.2"}}})}))},
         {EngineIoPacketType::Message, encode_socketio_packet(event_packet({"subscribe", json::array({{{"channel", "x.3"}}})}))}});
    EXPECT_EQ(body, "42[\"subscribe\",{\"channel\":\"x.2\"}]\x1e" "42[\"subscribe\",{\"channel\":\"x.3\"}]");

    const auto packets = decode_engineio_payload(
        "42[\"transactionConfirmed\",\"x.2\",{\"data\":\"{}\"}]\x1e"
        "42[\"transactionConfirmed\",\"x.3\",{\"data\":\"{}\"}]\x1e"
        "2");
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(event_from_packet(decode_socketio_packet(packets[0].data)).args[0], "x.2");
    EXPECT_EQ(event_from_packet(decode_socketio_packet(packets[1].data)).args[0], "x.3");
    EXPECT_EQ(packets[2].type, EngineIoPacketType::Ping);

    // a GET answered after the server ended the session
    const auto closed = decode_engineio_payload("6\x1e" "1");
    EXPECT_EQ(closed.back().type, EngineIoPacketType::Close);
}

}  // namespace
}  // namespace korvel::socketio
