#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace korvel {

/// The JSON text of a request body to the MFA service, exactly as it is
/// signed and sent: members in their insertion order, ", " between members
/// and elements, ": " between a name and its value, every character outside
/// ASCII written as a \u escape (a surrogate pair above U+FFFF), null for
/// absent values. Bytes of a text that are not valid UTF-8 are sent as
/// U+FFFD. Nesting is bounded by the value itself (request bodies are built
/// by this program, never taken from outside).
std::string to_json_body(const nlohmann::ordered_json& value);

}  // namespace korvel
