#pragma once

#include <optional>

#include "config/config_value.hpp"
#include "config/model/base_auth_source_config.hpp"
#include "config/model/directory_sync_config.hpp"

namespace korvel::directory_sync_config_parser {

/// The "directory_sync" section, validated in full whether or not it is
/// enabled; absent when the section is absent or an empty mapping. Its
/// "auth_source" names one LDAP source of `auth_sources`. Throws
/// ConfigException with the operator message, ConfigValueException for a
/// boolean that does not parse.
std::optional<DirectorySyncConfig> parse(const ConfigValue& top, const AuthSourceList& auth_sources);

}  // namespace korvel::directory_sync_config_parser
