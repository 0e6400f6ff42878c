/*
 * Copies the configured attribute names into a map, then flattens that map into the list of names
 * without blanks or repeats.
 */
#include "directory_sync/user_attributes_map.hpp"

#include <algorithm>

#include "net/ascii_text.hpp"

namespace korvel {

UserAttributesMap UserAttributesMap::from_config(const DirectorySyncConfig& config) {
    UserAttributesMap map;
    map.username = config.username_attribute;
    map.name = config.fullname_attribute;
    map.email = config.email_attribute;
    map.groups = config.groups_attribute;
    map.phone = config.phone_attribute;
    map.notes = config.notes_attribute;
    // An unset alias becomes an empty text in its own slot, so index i still means alias i + 1.
    for (std::size_t i = 0; i < config.user_aliases.size(); ++i) map.aliases[i] = config.user_aliases[i].value_or("");
    return map;
}

std::vector<std::string> UserAttributesMap::attribute_names() const {
    std::vector<std::string> names;
    const auto add = [&names](const std::string& name) {
        if (name.empty()) return;
        const bool known = std::any_of(names.begin(), names.end(),
                                       [&name](const std::string& seen) { return ascii_iequals(seen, name); });
        // The first spelling wins: with email "mail" and an alias "Mail", only "mail" is listed.
        if (!known) names.push_back(name);
    };
    for (const auto* name : {&username, &this->name, &email, &groups, &phone, &notes}) add(*name);
    for (const auto& alias : aliases) add(alias);
    return names;
}

}  // namespace korvel
