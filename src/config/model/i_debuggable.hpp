#pragma once

#include <nlohmann/json.hpp>

namespace korvel {

/// A configuration record that can describe itself without secrets, as a
/// mapping ready to be written as JSON.
class IDebuggable {
public:
    virtual ~IDebuggable() = default;
    virtual nlohmann::ordered_json get_debug_data() const = 0;
};

}  // namespace korvel
