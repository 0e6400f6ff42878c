/*
 * Turns the "global" mapping into a GlobalConfig, throwing at the first value that fails its
 * check. parse reads the secret source itself and hands the proxy addresses and the two Windows
 * DNS numbers to small helpers, which build the operator message from the key or label they are
 * given.
 */
#include "config/parser/global_config_parser.hpp"

#include "config/parser/section_access.hpp"
#include "exceptions/config_exception.hpp"
#include "exceptions/config_type_error.hpp"
#include "utils/value_helpers.hpp"

namespace korvel::global_config_parser {
namespace {

// An absent key and an explicit null both mean no proxy. Empty text is neither, so it goes through
// the address check like other values.
std::optional<std::string> parse_proxy(const ConfigValue& section, std::string_view key, std::string_view label) {
    if (!has_key(section, key)) return std::nullopt;
    const ConfigValue& value = value_of(section, key);
    if (value.is_null()) return std::nullopt;
    if (!is_proxy_address_valid(value)) {
        throw ConfigException("Invalid " + std::string(label) + " proxy configuration: '" + value_to_text(value) +
                              "'. Please provide a valid proxy address (host:port, IP:port, or full URL).");
    }
    return value.get<std::string>();
}

std::int64_t parse_non_negative(const ConfigValue& section, std::string_view key, std::int64_t default_value,
                                std::string_view hint) {
    const std::int64_t value = parse_int_value(value_of(section, key), key, default_value);
    // Zero has to pass because both callers use it as the "off" setting named in their hint; -1 is
    // the first value refused.
    if (value < 0) {
        throw ConfigException("Invalid " + std::string(key) + " value: '" + std::to_string(value) +
                              "'. Please provide a non-negative integer (" + std::string(hint) + ").");
    }
    return value;
}

}  // namespace

GlobalConfig parse(const ConfigValue& top) {
    // Only an absent key gets the default mapping. A "global" key that is present but null stays
    // null and fails the mapping check below.
    ConfigValue section = has_key(top, "global") ? value_of(top, "global")
                                                 : ConfigValue::object({{"secret_source", "plain"}});
    if (!section.is_object()) {
        throw ConfigTypeError("Section \"global\" has to be a mapping.");
    }
    GlobalConfig config;

    if (has_key(section, "secret_source")) {
        const ConfigValue& source = value_of(section, "secret_source");
        const std::string text = value_to_text(source);
        // The comparison is exact, so "ENV" is refused here although get_by_value ignores case.
        // Past this point the text is one of the three known values, which is why the lookup
        // result is dereferenced without a test.
        if (!source.is_string() || (text != "plain" && text != "env" && text != "winvault")) {
            throw ConfigException("Unknown secret source: '" + text +
                                  "'. Valid options are: ['plain', 'env', 'winvault']");
        }
        config.secret_source = *get_by_value<SecretSource>(text);
    }

    config.http_proxy = parse_proxy(section, "http_proxy", "HTTP");
    config.https_proxy = parse_proxy(section, "https_proxy", "HTTPS");
    config.windows_dns_wait_seconds =
        parse_non_negative(section, "windows_dns_wait_seconds", 90, "0 disables the wait");
    config.windows_dns_wait_max_uptime_seconds =
        parse_non_negative(section, "windows_dns_wait_max_uptime_seconds", 600, "0 disables the uptime check");
    return config;
}

}  // namespace korvel::global_config_parser
