#pragma once

#include <array>
#include <string>
#include <vector>

#include "config/model/directory_sync_config.hpp"

namespace korvel {

/// The directory attribute that fills each member of a synchronised user
/// record, taken from the directory sync section.
struct UserAttributesMap {
    std::string username;
    /// The full name.
    std::string name;
    std::string email;
    std::string groups;
    std::string phone;
    std::string notes;
    /// Attribute names of aliases 1 to 9; an alias that is not configured
    /// keeps its place as an empty name.
    std::array<std::string, DirectorySyncConfig::USER_ALIAS_COUNT> aliases;

    static UserAttributesMap from_config(const DirectorySyncConfig& config);

    /// The distinct non-empty attribute names (compared ignoring ASCII case),
    /// first occurrence kept: username, name, email, groups, phone, notes,
    /// then the aliases in order.
    std::vector<std::string> attribute_names() const;
};

}  // namespace korvel
