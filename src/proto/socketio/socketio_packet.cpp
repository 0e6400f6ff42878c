/*
 * Decodes and encodes Socket.IO text packets: a type digit, an optional namespace, an optional
 * acknowledgement id and optional JSON. Decoding walks the text with one index, each part starting
 * where the previous one ended, and judges the payload last. Encoding runs its checks before it
 * writes anything. Both directions share the payload check, so they accept the same shapes for a
 * type.
 */
#include "proto/socketio/socketio_packet.hpp"

#include "proto/socketio/json_text.hpp"

#include <array>
#include <limits>

namespace korvel::socketio {
namespace {

[[noreturn]] void refuse(FrameErrorReason reason, const std::string& why) {
    throw FrameError(reason, "invalid Socket.IO packet: " + why);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* type_name(SocketIoPacketType type) {
    switch (type) {
        case SocketIoPacketType::Connect: return "CONNECT";
        case SocketIoPacketType::Disconnect: return "DISCONNECT";
        case SocketIoPacketType::Event: return "EVENT";
        case SocketIoPacketType::Ack: return "ACK";
        case SocketIoPacketType::ConnectError: return "CONNECT_ERROR";
        case SocketIoPacketType::BinaryEvent: return "BINARY_EVENT";
        case SocketIoPacketType::BinaryAck: return "BINARY_ACK";
    }
    return "unknown";
}

bool is_binary(SocketIoPacketType type) {
    return type == SocketIoPacketType::BinaryEvent || type == SocketIoPacketType::BinaryAck;
}

/// The shape each type allows for its payload, as the reference parser checks it.
void check_payload(SocketIoPacketType type, const std::optional<nlohmann::json>& data) {
    // CONNECT, DISCONNECT, ACK and CONNECT_ERROR may come without a payload.
    if (!data) {
        if (type == SocketIoPacketType::Event)
            refuse(FrameErrorReason::InvalidPayload, "an EVENT needs a payload");
        return;
    }
    bool valid = false;
    switch (type) {
        case SocketIoPacketType::Connect:
            valid = data->is_object();
            break;
        case SocketIoPacketType::Disconnect:
            valid = false;
            break;
        case SocketIoPacketType::Event:
            // The emptiness test must precede the access to element 0. A numeric first element
            // skips the reserved-name check, which applies to text only.
            valid = data->is_array() && !data->empty() &&
                    ((*data)[0].is_number() ||
                     ((*data)[0].is_string() && !is_reserved_event_name((*data)[0].get_ref<const std::string&>())));
            break;
        case SocketIoPacketType::Ack:
            valid = data->is_array();
            break;
        case SocketIoPacketType::ConnectError:
            valid = data->is_object() || data->is_string();
            break;
        case SocketIoPacketType::BinaryEvent:
        // Both callers refuse binary types beforehand; `valid` stays false here, so one that got
        // through would still be refused.
        case SocketIoPacketType::BinaryAck:
            break;
    }
    if (!valid) refuse(FrameErrorReason::InvalidPayload, std::string("payload of the wrong shape for ") + type_name(type));
}

// A comma ends the namespace in the text, so "/a,b" would be read back as "/a", with "b" taken for
// the start of the id or JSON.
void check_namespace(std::string_view nsp) {
    if (nsp.empty() || nsp.front() != '/' || nsp.find(',') != std::string_view::npos)
        refuse(FrameErrorReason::InvalidNamespace, "a namespace must start with \"/\" and hold no \",\"");
}

}  // namespace

bool is_reserved_event_name(std::string_view name) {
    static constexpr std::array<std::string_view, 6> reserved = {
        "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};
    for (const auto r : reserved) {
        if (name == r) return true;
    }
    return false;
}

SocketIoPacket decode_socketio_packet(std::string_view text) {
    if (text.empty()) refuse(FrameErrorReason::Empty, "empty packet");
    if (text.size() > MAX_PACKET_SIZE)
        refuse(FrameErrorReason::TooLarge, "packet of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                                               std::to_string(MAX_PACKET_SIZE) + " bytes");
    const char type = text.front();
    if (type < '0' || type > '6') refuse(FrameErrorReason::UnknownType, "unknown packet type");
    SocketIoPacket packet;
    packet.type = static_cast<SocketIoPacketType>(type);
    if (is_binary(packet.type))
        refuse(FrameErrorReason::BinaryUnsupported, std::string(type_name(packet.type)) + " is not supported");

    // In 2/chat,12["hi"] the comma is at 6, so the namespace is "/chat" and `i` moves to 7; the
    // digits give id 12 and the JSON starts at 9.
    std::size_t i = 1;
    if (i < text.size() && text[i] == '/') {
        const auto comma = text.find(',', i);
        packet.nsp = std::string(text.substr(i, comma == std::string_view::npos ? comma : comma - i));
        // Without a comma the namespace runs to the end, leaving neither id nor payload.
        i = comma == std::string_view::npos ? text.size() : comma + 1;
    }
    if (i < text.size() && is_digit(text[i])) {
        std::uint64_t id = 0;
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        for (; i < text.size() && is_digit(text[i]); ++i) {
            const auto digit = static_cast<std::uint64_t>(text[i] - '0');
            // Tested before multiplying, as unsigned overflow would wrap unnoticed. With id
            // 1844674407370955161 a next digit 5 gives exactly the maximum, while 6 lowers the
            // bound to 1844674407370955160 and is refused.
            if (id > (max - digit) / 10) refuse(FrameErrorReason::InvalidAckId, "acknowledgement id out of range");
            id = id * 10 + digit;
        }
        packet.ack_id = id;
    }
    if (i < text.size()) packet.data = parse_json_text(text.substr(i));
    check_payload(packet.type, packet.data);
    return packet;
}

std::string encode_socketio_packet(const SocketIoPacket& packet) {
    if (packet.type < SocketIoPacketType::Connect || packet.type > SocketIoPacketType::BinaryAck)
        refuse(FrameErrorReason::UnknownType, "unknown packet type");
    if (is_binary(packet.type))
        refuse(FrameErrorReason::BinaryUnsupported, std::string(type_name(packet.type)) + " is not supported");
    check_namespace(packet.nsp);
    check_payload(packet.type, packet.data);

    std::string text(1, static_cast<char>(packet.type));
    // The default namespace is left out; the decoder gets it back from the default value of `nsp`.
    if (packet.nsp != DEFAULT_NAMESPACE) {
        text += packet.nsp;
        text += ',';
    }
    // No separator is needed before the JSON: the allowed payloads start with a bracket, a brace
    // or a quote, never a digit.
    if (packet.ack_id) text += std::to_string(*packet.ack_id);
    if (packet.data) text += dump_json_text(*packet.data);
    return text;
}

}  // namespace korvel::socketio
