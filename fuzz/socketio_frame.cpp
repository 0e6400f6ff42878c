// Feeds arbitrary bytes to the Engine.IO and Socket.IO decoders: as a
// long-polling payload, as one WebSocket message and as a bare Socket.IO
// packet. Whatever decodes must encode again, and the encoded text must
// decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "proto/socketio/engineio_handshake.hpp"
#include "proto/socketio/engineio_packet.hpp"
#include "proto/socketio/socketio_event.hpp"
#include "proto/socketio/socketio_packet.hpp"

namespace {

using namespace korvel::socketio;

// Aborts rather than throws, so calls made inside the try blocks below cannot be swallowed by
// their FrameError handlers.
[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Only the first decode may refuse the text. Once a packet exists, a FrameError from encoding it
// or from decoding the result is a fault. Packets are compared here, not text, so the encoder may
// write a different spelling of the same packet.
void check_socketio(std::string_view text) {
    SocketIoPacket packet;
    try {
        packet = decode_socketio_packet(text);
    } catch (const FrameError&) {
        return;
    }
    std::string encoded;
    try {
        encoded = encode_socketio_packet(packet);
    } catch (const FrameError&) {
        fault("a decoded Socket.IO packet does not encode");
    }
    try {
        if (!(decode_socketio_packet(encoded) == packet)) fault("Socket.IO round trip changed the packet");
    } catch (const FrameError&) {
        fault("an encoded Socket.IO packet does not decode");
    }
    try {
        // Not every packet holds an event, so a FrameError is accepted here; an event that is
        // returned must have an array of arguments.
        const SocketIoEvent event = event_from_packet(packet);
        if (!event.args.is_array()) fault("event arguments are not an array");
    } catch (const FrameError&) {
    }
}

void check_engineio(const EngineIoPacket& packet) {
    if (packet.type == EngineIoPacketType::Open) {
        try {
            // The handshake is decoded only to see that bad data fails with FrameError and nothing
            // else; the result is dropped.
            decode_engineio_handshake(packet.data);
        } catch (const FrameError&) {
        }
    } else if (packet.type == EngineIoPacketType::Message) {
        check_socketio(packet.data);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto packets = decode_engineio_payload(text);
        // Stricter than the Socket.IO check: the encoder must give back the very octets that were
        // decoded.
        if (encode_engineio_payload(packets) != text) fault("payload round trip changed the bytes");
        for (const auto& packet : packets) check_engineio(packet);
    } catch (const FrameError&) {
    }
    // A try block of its own, so text refused as a payload is still tried as a single packet.
    try {
        const auto packet = decode_engineio_packet(text);
        if (encode_engineio_packet(packet) != text) fault("packet round trip changed the bytes");
        check_engineio(packet);
    } catch (const FrameError&) {
    }
    check_socketio(text);
    return 0;
}
