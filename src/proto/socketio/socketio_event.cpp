/*
 * Maps between EVENT packets, whose payload is one array [name, args...], and the separate name
 * and arguments that an application handles. Both directions copy the arguments in order:
 * ["msg",1,2] corresponds to name "msg" and args [1,2].
 */
#include "proto/socketio/socketio_event.hpp"

namespace korvel::socketio {

SocketIoEvent event_from_packet(const SocketIoPacket& packet) {
    if (packet.type != SocketIoPacketType::Event)
        throw FrameError(FrameErrorReason::InvalidEvent, "not an EVENT packet");
    // A decoded EVENT may start with a number; it is refused here because the name must be text.
    if (!packet.data || !packet.data->is_array() || packet.data->empty() || !(*packet.data)[0].is_string())
        throw FrameError(FrameErrorReason::InvalidEvent, "the event has no name");
    const auto& items = *packet.data;
    SocketIoEvent event;
    event.name = items[0].get<std::string>();
    for (std::size_t i = 1; i < items.size(); ++i) event.args.push_back(items[i]);
    return event;
}

SocketIoPacket event_packet(const SocketIoEvent& event, std::string nsp) {
    if (is_reserved_event_name(event.name))
        throw FrameError(FrameErrorReason::InvalidEvent, "\"" + event.name + "\" is a reserved event name");
    // Iterating an object below would silently lose its keys.
    if (!event.args.is_array()) throw FrameError(FrameErrorReason::InvalidEvent, "event arguments must be an array");
    nlohmann::json items = nlohmann::json::array();
    items.push_back(event.name);
    for (const auto& arg : event.args) items.push_back(arg);
    return SocketIoPacket{SocketIoPacketType::Event, std::move(nsp), std::nullopt, std::move(items)};
}

}  // namespace korvel::socketio
