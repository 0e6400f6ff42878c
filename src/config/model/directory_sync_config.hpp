#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/model/change_detection_config.hpp"
#include "config/model/ldap_auth_source_config.hpp"
#include "constants/enums.hpp"

namespace korvel {

/// The "directory_sync" section: which directory is synchronised to which
/// MFA service section, and how.
struct DirectorySyncConfig {
    /// Number of "user_alias1" ... "user_alias9" keys.
    static constexpr std::size_t USER_ALIAS_COUNT = 9;

    /// Whether the service schedules the sync (the console program ignores it).
    bool enabled = false;
    /// MFA service section to synchronise to ("korvel_section").
    std::string korvel_section_name = "korvel";
    /// The LDAP auth source read by the sync.
    std::shared_ptr<const LdapAuthSourceConfig> auth_source;
    DirectorySyncSourceType source_type = DirectorySyncSourceType::AD;
    bool import_groups = true;
    bool import_phones = false;
    bool import_notes = false;
    bool exclude_disabled_users = false;
    std::string username_attribute = "sAMAccountName";
    std::string fullname_attribute = "displayName";
    std::string email_attribute = "mail";
    std::string phone_attribute = "telephoneNumber";
    std::string groups_attribute = "memberof";
    std::string notes_attribute = "info";
    /// Groups whose members are synchronised; empty: everyone under the search base.
    std::vector<std::string> group_dns;
    /// Attribute names of user aliases 1 to 9; gaps stay absent.
    std::array<std::optional<std::string>, USER_ALIAS_COUNT> user_aliases;
    /// Time limit handed to the sync run, in seconds.
    std::int64_t timeout = 60;
    ChangeDetectionConfig change_detection;
};

}  // namespace korvel
