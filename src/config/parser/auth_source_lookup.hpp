#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/base_auth_source_config.hpp"

namespace korvel {

/// The first source whose name equals `name` exactly (case-sensitive), or null.
std::shared_ptr<const BaseAuthSourceConfig> get_auth_source_by_name(std::string_view name,
                                                                    const AuthSourceList& auth_sources);

/// The source of each name, in the order named; names that match no source
/// are skipped, and a name listed twice gives its source twice.
AuthSourceList get_auth_sources_by_names(const std::vector<std::string>& names, const AuthSourceList& auth_sources);

}  // namespace korvel
