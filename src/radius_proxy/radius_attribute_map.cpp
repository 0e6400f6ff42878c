/*
 * Keeps the attributes in a vector of name and values pairs and finds a name by a linear,
 * case-sensitive comparison, so iteration follows the order in which names were first set.
 */
#include "radius_proxy/radius_attribute_map.hpp"

#include <algorithm>

namespace korvel {

void RadiusAttributeMap::set(std::string name, Values values) {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
    if (it != entries_.end()) {
        it->second = std::move(values);
    } else {
        entries_.emplace_back(std::move(name), std::move(values));
    }
}

const RadiusAttributeMap::Values* RadiusAttributeMap::find(std::string_view name) const {
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
    // Points into the vector, so a later set, remove or clear can invalidate it.
    return it != entries_.end() ? &it->second : nullptr;
}

bool RadiusAttributeMap::remove(std::string_view name) {
    return std::erase_if(entries_, [&](const Entry& e) { return e.first == name; }) > 0;
}

}  // namespace korvel
