#pragma once

#include "proto/socketio/frame_error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::socketio {

/// Parses JSON text whose arrays and objects nest at most `max_depth` deep.
/// Throws FrameError (InvalidJson, NestingTooDeep); never anything else.
nlohmann::json parse_json_text(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

/// Compact JSON text of `value`, as JSON.stringify writes it; text that is
/// not valid UTF-8 is written with replacement characters instead of failing.
std::string dump_json_text(const nlohmann::json& value);

}  // namespace korvel::socketio
