#pragma once

#include <memory>
#include <vector>

#include "config/config_value.hpp"
#include "config/model/base_auth_source_config.hpp"
#include "config/model/proxy_server_config.hpp"
#include "constants/enums.hpp"

namespace korvel::proxy_servers_config_parser {

/// The "proxy_servers" list of the top-level mapping, in file order (empty
/// when absent): RadiusProxyServerConfig or LdapProxyServerConfig records
/// whose sources are taken by name from `auth_sources`. Throws
/// ConfigException with the operator message.
std::vector<std::shared_ptr<const BaseProxyServerConfig>> parse(const ConfigValue& top,
                                                                const AuthSourceList& auth_sources,
                                                                SecretSource secret_source = SecretSource::PLAIN);

}  // namespace korvel::proxy_servers_config_parser
