#include "proto/socketio/json_text.hpp"

namespace korvel::socketio {
namespace {

/// Checks the nesting depth before the parser builds anything: a deep tree
/// would make the recursive parts of the JSON library (copy, compare, dump)
/// run out of stack. Brackets inside strings do not count.
void check_depth(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                throw FrameError(FrameErrorReason::NestingTooDeep,
                                 "JSON nested deeper than " + std::to_string(max_depth) + " levels");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

}  // namespace

nlohmann::json parse_json_text(std::string_view text, std::size_t max_depth) {
    check_depth(text, max_depth);
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    } catch (const std::exception&) {
        value = nlohmann::json(nlohmann::json::value_t::discarded);
    }
    if (value.is_discarded()) throw FrameError(FrameErrorReason::InvalidJson, "invalid JSON text");
    return value;
}

std::string dump_json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvel::socketio
