/*
 * Reads the "metrics" mapping into a MetricsConfig and returns early when metrics are off, so host
 * and port are checked only when they will be used.
 */
#include "config/parser/metrics_config_parser.hpp"

#include <arpa/inet.h>

#include "config/parser/section_access.hpp"
#include "config/parser/text_fields.hpp"
#include "exceptions/config_exception.hpp"
#include "utils/value_helpers.hpp"

namespace korvel::metrics_config_parser {
namespace {

bool is_ip_address(const std::string& text) {
    // Sized for an IPv6 result, which also leaves room for the 4 bytes of an IPv4 one. inet_pton
    // returns 1 only for a well-formed address, so a name such as "localhost" fails both tries.
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

MetricsConfig parse(const ConfigValue& top) {
    MetricsConfig config;
    if (!has_key(top, "metrics")) return config;
    const ConfigValue& section = value_of(top, "metrics");

    config.enabled = true;
    // A null "enabled" is treated like an absent one and leaves metrics on.
    if (has_key(section, "enabled") && !value_of(section, "enabled").is_null()) {
        config.enabled = parse_bool_value(value_of(section, "enabled"), "metrics.enabled");
    }
    if (!config.enabled) return config;

    config.host = text_or(section, "host", config.host);
    if (!is_ip_address(config.host)) {
        throw ConfigException("Invalid host: " + config.host +
                              " in the metrics section. It has to be an IPv4 or IPv6 address.");
    }
    config.port = parse_int_value(value_of(section, "port"), "metrics.port", 0);
    // 0 is the default for an absent port, so a written 0 is reported as missing too. Values such
    // as -1 or 65536 go on to the range check.
    if (config.port == 0) throw ConfigException("\"port\" field is missing in the metrics section!");
    if (config.port < 1 || config.port > 65535) {
        throw ConfigException("Invalid port: " + std::to_string(config.port) +
                              " for the metrics section. The port must be between 1 and 65535.");
    }
    return config;
}

}  // namespace korvel::metrics_config_parser
