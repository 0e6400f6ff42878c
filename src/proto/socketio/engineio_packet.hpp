#pragma once

#include "proto/socketio/frame_error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvel::socketio {

/// Engine.IO v4 packet types: the first character of every text packet.
enum class EngineIoPacketType : char {
    Open = '0',     ///< server to client, first packet of a session; data = handshake JSON
    Close = '1',    ///< either side ends the session
    Ping = '2',     ///< server heartbeat; "2probe" from the client on a probe WebSocket
    Pong = '3',     ///< answer to a ping; "3probe" from the server answers the probe
    Message = '4',  ///< data = one Socket.IO packet
    Upgrade = '5',  ///< client, on the new transport: switch to it
    Noop = '6',     ///< server, releases a pending polling request during an upgrade
};

/// The record separator between the packets of a long-polling payload.
inline constexpr char PAYLOAD_SEPARATOR = '\x1e';

/// One Engine.IO text packet.
struct EngineIoPacket {
    EngineIoPacketType type = EngineIoPacketType::Noop;
    std::string data;

    bool operator==(const EngineIoPacket&) const = default;
};

/// Decodes one text packet (a WebSocket message or one piece of a polling
/// payload). Binary packets ("b" + base64) are refused as unsupported.
/// Throws FrameError.
EngineIoPacket decode_engineio_packet(std::string_view text);

/// The text of one packet: its type digit followed by its data.
std::string encode_engineio_packet(const EngineIoPacket& packet);

/// Splits a long-polling payload on the record separator and decodes every
/// packet; the first fault refuses the whole payload. Throws FrameError.
std::vector<EngineIoPacket> decode_engineio_payload(std::string_view body);

/// Joins packets into one long-polling payload. Throws FrameError when a
/// packet holds the record separator or the list is empty.
std::string encode_engineio_payload(const std::vector<EngineIoPacket>& packets);

}  // namespace korvel::socketio
