#pragma once

#include "proto/socketio/socketio_packet.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace korvel::socketio {

/// An event as the application sees it: its name and its arguments.
struct SocketIoEvent {
    std::string name;
    /// Always a JSON array (empty when the event has no arguments).
    nlohmann::json args = nlohmann::json::array();

    bool operator==(const SocketIoEvent&) const = default;
};

/// The event carried by an EVENT packet. Throws FrameError (InvalidEvent)
/// for another packet type or an event whose name is not text.
SocketIoEvent event_from_packet(const SocketIoPacket& packet);

/// An EVENT packet for `event` on namespace `nsp`. Throws FrameError
/// (InvalidEvent) for a reserved name or arguments that are not an array.
SocketIoPacket event_packet(const SocketIoEvent& event, std::string nsp = std::string(DEFAULT_NAMESPACE));

}  // namespace korvel::socketio
