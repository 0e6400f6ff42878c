/*
 * Converts between Engine.IO text packets and their wire text, singly or joined into a
 * long-polling payload. The payload functions handle the separators and the checks on the whole,
 * and pass each piece to the single-packet functions, so a received packet obeys the same rules
 * inside a payload as alone. Nothing is kept between calls.
 */
#include "proto/socketio/engineio_packet.hpp"

#include <cstdio>

namespace korvel::socketio {
namespace {

/// A type character as it may appear in a message: printable ASCII as is,
/// anything else as a hex code.
std::string describe_char(char c) {
    // Through unsigned char a byte such as 0xe9 stays 233; as a signed char it could turn negative
    // and print with extra digits.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte <= 0x7e) return std::string("'") + c + "'";
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

}  // namespace

EngineIoPacket decode_engineio_packet(std::string_view text) {
    if (text.empty()) throw FrameError(FrameErrorReason::Empty, "empty Engine.IO packet");
    if (text.size() > MAX_PACKET_SIZE)
        throw FrameError(FrameErrorReason::TooLarge, "Engine.IO packet of " + std::to_string(text.size()) +
                                                         " bytes exceeds the limit of " +
                                                         std::to_string(MAX_PACKET_SIZE) + " bytes");
    const char type = text.front();
    if (type == 'b')
        throw FrameError(FrameErrorReason::BinaryUnsupported, "binary Engine.IO packets are not supported");
    // The enumerators are the digits themselves, so this range check is what makes the cast below
    // valid: "4hi" becomes Message with data "hi".
    if (type < '0' || type > '6')
        throw FrameError(FrameErrorReason::UnknownType, "unknown Engine.IO packet type " + describe_char(type));
    return EngineIoPacket{static_cast<EngineIoPacketType>(type), std::string(text.substr(1))};
}

std::string encode_engineio_packet(const EngineIoPacket& packet) {
    std::string text;
    text.reserve(packet.data.size() + 1);
    text += static_cast<char>(packet.type);
    text += packet.data;
    return text;
}

std::vector<EngineIoPacket> decode_engineio_payload(std::string_view body) {
    if (body.empty()) throw FrameError(FrameErrorReason::Empty, "empty Engine.IO payload");
    if (body.size() > MAX_PAYLOAD_SIZE)
        throw FrameError(FrameErrorReason::TooLarge, "Engine.IO payload of " + std::to_string(body.size()) +
                                                         " bytes exceeds the limit of " +
                                                         std::to_string(MAX_PAYLOAD_SIZE) + " bytes");
    std::vector<EngineIoPacket> packets;
    std::size_t start = 0;
    for (;;) {
        const auto end = body.find(PAYLOAD_SEPARATOR, start);
        // The final piece has no separator after it, so npos takes the rest. A leading, doubled or
        // trailing separator yields an empty piece, which decode_engineio_packet refuses.
        packets.push_back(decode_engineio_packet(body.substr(start, end == std::string_view::npos ? end : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return packets;
}

std::string encode_engineio_payload(const std::vector<EngineIoPacket>& packets) {
    if (packets.empty()) throw FrameError(FrameErrorReason::Empty, "empty Engine.IO payload");
    std::string body;
    for (const auto& packet : packets) {
        if (packet.data.find(PAYLOAD_SEPARATOR) != std::string::npos)
            throw FrameError(FrameErrorReason::SeparatorInPacket,
                             "an Engine.IO packet holding the record separator cannot join a payload");
        // An encoded packet has at least its type digit, so `body` is empty only before the first
        // one.
        if (!body.empty()) body += PAYLOAD_SEPARATOR;
        body += encode_engineio_packet(packet);
    }
    return body;
}

}  // namespace korvel::socketio
