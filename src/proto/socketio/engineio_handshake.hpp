#pragma once

#include "proto/socketio/frame_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::socketio {

/// Largest ping interval or ping timeout accepted from a server (ms): keeps
/// the sum of both, and timers built from it, far from any overflow.
inline constexpr std::uint32_t MAX_HEARTBEAT_MS = 0x7fffffff;

/// maxPayload when the open packet does not give one (the reference server's default).
inline constexpr std::uint64_t DEFAULT_MAX_PAYLOAD = 1000000;

/// The session parameters of an Engine.IO open packet.
struct EngineIoHandshake {
    /// Engine.IO session id (not the Socket.IO socket id).
    std::string sid;
    /// Transports the client may upgrade to, normally "websocket".
    std::vector<std::string> upgrades;
    /// Milliseconds between server pings.
    std::uint32_t ping_interval_ms = 0;
    /// Milliseconds the server waits for a pong.
    std::uint32_t ping_timeout_ms = 0;
    /// Largest polling payload the server accepts, in bytes.
    std::uint64_t max_payload = DEFAULT_MAX_PAYLOAD;

    bool operator==(const EngineIoHandshake&) const = default;

    /// Whether the server offers an upgrade to WebSocket.
    bool offers_websocket() const;
};

/// Decodes the JSON data of an open packet: "sid" a non-empty string,
/// "pingInterval" and "pingTimeout" whole numbers from 1 to MAX_HEARTBEAT_MS,
/// "upgrades" (optional) an array of strings, "maxPayload" (optional) a whole
/// number. Other members are ignored. Throws FrameError.
EngineIoHandshake decode_engineio_handshake(std::string_view json_text);

}  // namespace korvel::socketio
