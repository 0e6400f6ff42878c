#pragma once

#include "proto/socketio/frame_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::socketio {

/// Socket.IO v5 packet types: the first character inside an Engine.IO message.
enum class SocketIoPacketType : char {
    Connect = '0',       ///< client: join a namespace (optional auth object); server: {"sid": ...}
    Disconnect = '1',    ///< leave a namespace; no data
    Event = '2',         ///< data = [name, args...]
    Ack = '3',           ///< data = [args...], answers the event with the same ack id
    ConnectError = '4',  ///< server refuses the namespace; data = object (older servers: text)
    BinaryEvent = '5',   ///< not supported here
    BinaryAck = '6',     ///< not supported here
};

/// The default namespace.
inline constexpr std::string_view DEFAULT_NAMESPACE = "/";

/// One Socket.IO packet (text types only).
struct SocketIoPacket {
    SocketIoPacketType type = SocketIoPacketType::Event;
    /// Starts with "/"; never holds ",".
    std::string nsp = std::string(DEFAULT_NAMESPACE);
    std::optional<std::uint64_t> ack_id;
    /// The JSON payload; absent when the packet has none.
    std::optional<nlohmann::json> data;

    bool operator==(const SocketIoPacket&) const = default;
};

/// Decodes the data of an Engine.IO message:
/// type digit, ["/namespace,"], [ack id digits], [JSON]. The JSON must fit
/// the type (Connect: object; Disconnect: none; Event: array starting with a
/// number or a name that is not reserved; Ack: array; ConnectError: object or
/// text). Binary types are refused as unsupported. Throws FrameError.
SocketIoPacket decode_socketio_packet(std::string_view text);

/// The text of a packet, for the data of an Engine.IO message. Refuses, with
/// FrameError, what decode_socketio_packet would refuse.
std::string encode_socketio_packet(const SocketIoPacket& packet);

/// Whether `name` is reserved by Socket.IO and can be neither sent nor received
/// as an event ("connect", "connect_error", "disconnect", "disconnecting",
/// "newListener", "removeListener").
bool is_reserved_event_name(std::string_view name);

}  // namespace korvel::socketio
