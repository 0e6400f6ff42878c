#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config_parser.hpp"
#include "config/config_validator.hpp"
#include "config/file_utils.hpp"
#include "exceptions/config_exception.hpp"
#include "support/process.hpp"

namespace korvel::test {

/// A minimal valid MFA service section, to put in front of a snippet.
inline const std::string KORVEL_SECTION =
    "korvel:\n  system_token: tok\n  secret_key: sec\n  api_server: api.korvel.example.com\n";

/// Parses a YAML document as the loader does (top-level check, then every
/// section) with "/cfg/ca_certs" as the default CA directory.
inline Config parse_yaml_config(const std::string& yaml) {
    ConfigValue doc = FileUtils::parse_yaml_text(yaml, "config.yaml");
    validate_top_level_config_field_types(doc);
    return config_parser::parse(doc, "/cfg/ca_certs", source_root() / "tests/data/config/korvel_data");
}

/// The error type and exact message a call throws; "" when it throws nothing.
template <typename Error>
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("unexpected ") + typeid(e).name() + ": " + e.what();
    }
    return "";
}

/// The ConfigException message of parsing `yaml`; "" when it parses.
inline std::string config_error(const std::string& yaml) {
    return error_of<ConfigException>([&] { parse_yaml_config(yaml); });
}

}  // namespace korvel::test
