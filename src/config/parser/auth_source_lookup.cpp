/*
 * Finds sources by scanning the list from the front, so the first match wins. The list lookup
 * calls the single one per name and drops null results, so its output holds no null entries.
 */
#include "config/parser/auth_source_lookup.hpp"

namespace korvel {

std::shared_ptr<const BaseAuthSourceConfig> get_auth_source_by_name(std::string_view name,
                                                                    const AuthSourceList& auth_sources) {
    for (const auto& source : auth_sources) {
        if (source && source->name == name) return source;
    }
    return nullptr;
}

AuthSourceList get_auth_sources_by_names(const std::vector<std::string>& names, const AuthSourceList& auth_sources) {
    AuthSourceList found;
    for (const auto& name : names) {
        if (auto source = get_auth_source_by_name(name, auth_sources)) found.push_back(std::move(source));
    }
    return found;
}

}  // namespace korvel
