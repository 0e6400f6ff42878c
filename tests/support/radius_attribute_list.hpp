#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::test {

/// Attributes as the RADIUS tools print them: name and value text, in order.
using RadiusAttributeList = std::vector<std::pair<std::string, std::string>>;

/// Every value of `name`, in order.
inline std::vector<std::string> values_of(const RadiusAttributeList& attributes, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [attribute, value] : attributes) {
        if (attribute == name) out.push_back(value);
    }
    return out;
}

/// The first value of `name`, or absent.
inline std::optional<std::string> first_of(const RadiusAttributeList& attributes, std::string_view name) {
    for (const auto& [attribute, value] : attributes) {
        if (attribute == name) return value;
    }
    return std::nullopt;
}

}  // namespace korvel::test
