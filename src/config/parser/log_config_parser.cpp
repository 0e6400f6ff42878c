/*
 * Fills a LogConfig from the "log" mapping; a flag whose key is absent keeps the value the struct
 * starts with.
 */
#include "config/parser/log_config_parser.hpp"

#include "config/parser/section_access.hpp"
#include "utils/value_helpers.hpp"

namespace korvel::log_config_parser {

LogConfig parse(const ConfigValue& top) {
    const ConfigValue& section = value_of(top, "log");
    LogConfig config;
    if (has_key(section, "debug")) config.debug = parse_bool_value(value_of(section, "debug"), "debug");
    // The key speaks of age, but the number is stored as log_files_count, with 7 as the default.
    config.log_files_count = parse_int_value(value_of(section, "remove_logs_older_than"), "remove_logs_older_than", 7);
    if (has_key(section, "syslog_enabled")) {
        config.syslog_enabled = parse_bool_value(value_of(section, "syslog_enabled"), "syslog_enabled");
    }
    return config;
}

}  // namespace korvel::log_config_parser
