/*
 * Key lookups for the parsers that do not fail on absent keys. The reference returned for a key
 * that is found points into the mapping and lives no longer than it does.
 */
#include "config/parser/section_access.hpp"

namespace korvel {
namespace {
// Has static storage, so a reference to it stays valid after value_of returns.
const ConfigValue kNull = nullptr;
}

const ConfigValue& value_of(const ConfigValue& mapping, std::string_view key) {
    if (!mapping.is_object()) return kNull;
    auto it = mapping.find(key);
    return it == mapping.end() ? kNull : *it;
}

bool has_key(const ConfigValue& mapping, std::string_view key) {
    return mapping.is_object() && mapping.contains(key);
}

}  // namespace korvel
