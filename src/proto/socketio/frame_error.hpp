#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace korvel::socketio {

/// Largest single Engine.IO packet (one WebSocket message, or one packet of
/// a polling payload) that the decoders accept.
inline constexpr std::size_t MAX_PACKET_SIZE = 1024 * 1024;

/// Largest polling payload (a whole answer body of a long-polling GET).
inline constexpr std::size_t MAX_PAYLOAD_SIZE = 4 * 1024 * 1024;

/// Deepest nesting of JSON arrays and objects accepted inside a packet.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

/// Why a frame was refused.
enum class FrameErrorReason {
    Empty,               ///< an empty packet or payload
    TooLarge,            ///< over MAX_PACKET_SIZE or MAX_PAYLOAD_SIZE
    UnknownType,         ///< a type digit that the protocol does not define
    BinaryUnsupported,   ///< a binary packet (base64 "b..." or a binary Socket.IO type)
    InvalidJson,         ///< JSON text that does not parse
    NestingTooDeep,      ///< JSON nested deeper than MAX_JSON_DEPTH
    InvalidHandshake,    ///< an open packet whose JSON lacks or mistypes a member
    InvalidNamespace,    ///< a namespace that does not start with "/" or holds a ","
    InvalidAckId,        ///< an acknowledgement id too large to hold
    InvalidPayload,      ///< JSON of the wrong shape for the packet type
    InvalidEvent,        ///< not an event, or an event without a usable name
    SeparatorInPacket,   ///< a packet holding the record separator cannot join a payload
};

/// Raised by every decoder and encoder of this folder. The message names the
/// fault and never quotes the frame's content, so it is safe to log.
class FrameError : public std::runtime_error {
public:
    FrameError(FrameErrorReason reason, const std::string& message);
    FrameErrorReason reason() const noexcept { return reason_; }

private:
    FrameErrorReason reason_;
};

}  // namespace korvel::socketio
