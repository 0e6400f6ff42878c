/*
 * Turns the JSON of an Engine.IO open packet into checked session parameters. The text is parsed
 * first, then the members are checked one after another, and the first fault throws, so a caller
 * gets a complete handshake or none. Both heartbeat times go through one shared check.
 */
#include "proto/socketio/engineio_handshake.hpp"

#include "proto/socketio/json_text.hpp"

#include <algorithm>

namespace korvel::socketio {
namespace {

[[noreturn]] void refuse(const std::string& why) {
    throw FrameError(FrameErrorReason::InvalidHandshake, "invalid Engine.IO handshake: " + why);
}

std::uint32_t heartbeat_ms(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) refuse(std::string("no \"") + name + "\"");
    // The unsigned check refuses negative numbers and fractions, so 25000.0 fails while 25000
    // passes; the range check makes the narrowing to 32 bits lossless.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() == 0 ||
        found->get<std::uint64_t>() > MAX_HEARTBEAT_MS)
        refuse(std::string("\"") + name + "\" is not a whole number from 1 to " + std::to_string(MAX_HEARTBEAT_MS));
    return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

}  // namespace

bool EngineIoHandshake::offers_websocket() const {
    return std::find(upgrades.begin(), upgrades.end(), "websocket") != upgrades.end();
}

EngineIoHandshake decode_engineio_handshake(std::string_view json_text) {
    // Text that does not parse throws with InvalidJson or NestingTooDeep from here, not with
    // InvalidHandshake.
    const nlohmann::json object = parse_json_text(json_text);
    if (!object.is_object()) refuse("not a JSON object");

    EngineIoHandshake handshake;
    const auto sid = object.find("sid");
    if (sid == object.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
        refuse("\"sid\" is not a non-empty string");
    handshake.sid = sid->get<std::string>();

    // Without this member the list stays empty, and offers_websocket() then answers false.
    if (const auto upgrades = object.find("upgrades"); upgrades != object.end()) {
        if (!upgrades->is_array()) refuse("\"upgrades\" is not an array");
        for (const auto& name : *upgrades) {
            if (!name.is_string()) refuse("\"upgrades\" holds a value that is not a string");
            handshake.upgrades.push_back(name.get<std::string>());
        }
    }
    handshake.ping_interval_ms = heartbeat_ms(object, "pingInterval");
    handshake.ping_timeout_ms = heartbeat_ms(object, "pingTimeout");
    // Zero is accepted here, unlike for the heartbeat times.
    if (const auto max_payload = object.find("maxPayload"); max_payload != object.end()) {
        if (!max_payload->is_number_unsigned()) refuse("\"maxPayload\" is not a whole number");
        handshake.max_payload = max_payload->get<std::uint64_t>();
    }
    return handshake;
}

}  // namespace korvel::socketio
