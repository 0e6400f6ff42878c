#pragma once

#include <filesystem>
#include <string>

#include "config/config_value.hpp"
#include "config/model/base_auth_source_config.hpp"
#include "constants/enums.hpp"
#include "paths.hpp"

namespace korvel::auth_sources_config_parser {

/// The "auth_sources" list of the top-level mapping, in file order (empty
/// when absent). LDAP sources without "ca_certs_dir_path" get
/// `default_ca_certs_dir`; each RADIUS source loads its own copy of the
/// RADIUS dictionary file from `data_dir`. Throws ConfigException with the
/// operator message; a missing dictionary file or an entry of the wrong
/// shape fails through the general error path.
AuthSourceList parse(const ConfigValue& top, const std::string& default_ca_certs_dir,
                     SecretSource secret_source = SecretSource::PLAIN,
                     const std::filesystem::path& data_dir = installation_paths().data_dir);

}  // namespace korvel::auth_sources_config_parser
