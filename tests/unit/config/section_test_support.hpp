#pragma once

#include <filesystem>
#include <string>

#include "config/config_value.hpp"
#include "config/file_utils.hpp"
#include "config/model/base_auth_source_config.hpp"
#include "config/parser/auth_sources_config_parser.hpp"

namespace korvel::test {

/// Program data directory holding the small RADIUS dictionary of the
/// configuration tests.
inline std::filesystem::path test_data_dir() {
    return std::filesystem::path(KORVEL_SOURCE_ROOT) / "tests" / "data" / "config" / "korvel_data";
}

/// A YAML document as the loader reads it.
inline ConfigValue yaml_doc(const std::string& yaml) { return FileUtils::parse_yaml_text(yaml, "config.yaml"); }

/// The "auth_sources" of a YAML document, with "/cfg/ca_certs" as the default
/// CA directory and the test dictionary.
inline AuthSourceList parse_auth_sources(const std::string& yaml, SecretSource secrets = SecretSource::PLAIN) {
    return auth_sources_config_parser::parse(yaml_doc(yaml), "/cfg/ca_certs", secrets, test_data_dir());
}

/// One row of an error table: a YAML snippet and the exact message it fails with.
struct ErrorCase {
    std::string description;
    std::string yaml;
    std::string message;
};

/// One row of a table of values that do not parse as a number or boolean.
struct ValueErrorCase {
    std::string yaml;
    std::string field_name;
};

}  // namespace korvel::test
