/*
 * Builds one KorvelConfig for each filled-in service section. parse first collects the names of
 * the usable sections, then runs parse_single on each, which resolves the two secrets, chooses and
 * normalises the API address and checks its scheme.
 */
#include "config/parser/korvel_config_parser.hpp"

#include "config/parser/section_access.hpp"
#include "environment.hpp"
#include "exceptions/config_exception.hpp"
#include "utils/secrets/secret_resolver.hpp"
#include "utils/value_helpers.hpp"

namespace korvel::korvel_config_parser {
namespace {

/// The first key when present (whatever its value), else the alternative.
std::optional<std::string> reference_of(const ConfigValue& section, std::string_view key, std::string_view alternative) {
    // Presence decides, not content: a first key that is there but null gives an absent result,
    // and the alternative is not tried.
    const ConfigValue& value = has_key(section, key) ? value_of(section, key) : value_of(section, alternative);
    if (value.is_null()) return std::nullopt;
    return value_to_text(value);
}

bool is_empty_value(const ConfigValue& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

}  // namespace

std::vector<std::pair<std::string, KorvelConfig>> parse(const ConfigValue& top, SecretSource secret_source) {
    std::vector<std::string> names = {"korvel"};
    // The numbering starts at 2 because the first section has no number, so "korvel1" and
    // "korvel10" are not looked up.
    for (int i = 2; i <= 9; ++i) names.push_back("korvel" + std::to_string(i));

    std::vector<std::pair<std::string, KorvelConfig>> configs;
    std::vector<std::string> present;
    for (const auto& name : names) {
        const ConfigValue& section = value_of(top, name);
        // A null, an empty mapping or a plain value counts as not present. A file with only
        // "korvel3" filled in gives one pair, named "korvel3".
        if (section.is_object() && !section.empty()) present.push_back(name);
    }
    if (present.empty()) throw ConfigException("Section `korvel` is missing in the configuration file!");
    for (const auto& name : present) configs.emplace_back(name, parse_single(value_of(top, name), secret_source, name));
    return configs;
}

KorvelConfig parse_single(const ConfigValue& section, SecretSource secret_source, const std::string& section_name) {
    KorvelConfig config;
    // The name passed for messages is "korvel_token" whichever of the two keys supplied the
    // reference.
    config.korvel_token =
        resolve_secret(reference_of(section, "system_token", "korvel_token"), secret_source, "korvel_token", section_name);
    config.korvel_secret =
        resolve_secret(reference_of(section, "secret_key", "korvel_secret"), secret_source, "korvel_secret", section_name);

    // Held as a copy because it may be replaced. Unlike the secrets, an address that is present
    // but null or empty does fall back to the other key.
    ConfigValue address = value_of(section, "api_server");
    if (is_empty_value(address)) address = value_of(section, "korvel_api");
    if (is_empty_value(address)) {
        throw ConfigException("Field `korvel_api` is missing in the " + section_name + " section!");
    }
    const std::string written = value_to_text(address);
    // A value that is not a string, such as a number, becomes empty text here and so ends in the
    // same error as a host that parse_api_host turns down with an empty result.
    const std::string normalised = address.is_string() ? parse_api_host(written) : std::string();
    if (normalised.empty()) {
        throw ConfigException("Given host: " + written + " used in the " + section_name + " section is invalid!");
    }
    // Lowercasing makes "HTTP" and "http" compare alike. Without "://" in the text, find returns
    // npos and the whole text is taken as the scheme.
    std::string scheme = normalised.substr(0, normalised.find("://"));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Plain HTTP is accepted only while the verify_ssl switch is off.
    if (scheme == "http" && environment_switches().verify_ssl) {
        throw ConfigException("HTTP protocol is not allowed for the Korvel API url: " + normalised);
    }
    config.korvel_api = normalised;
    return config;
}

}  // namespace korvel::korvel_config_parser
