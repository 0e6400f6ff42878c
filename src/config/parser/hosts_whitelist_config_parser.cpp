/*
 * Reads the list of whitelisted hosts, where a single bad entry rejects the whole list.
 */
#include "config/parser/hosts_whitelist_config_parser.hpp"

#include "config/parser/section_access.hpp"
#include "exceptions/config_exception.hpp"
#include "utils/value_helpers.hpp"

namespace korvel::hosts_whitelist_config_parser {

std::vector<std::string> parse(const ConfigValue& top) {
    const ConfigValue& list = value_of(top, "hosts_whitelist");
    std::vector<std::string> hosts;
    // An absent key reads as null, so it ends here with an empty result, as does a value that is
    // not a list.
    if (!list.is_array()) return hosts;
    for (const auto& entry : list) {
        // The type test comes first because get_ref needs the entry to hold a string.
        if (!entry.is_string() || !is_host_valid(entry.get_ref<const std::string&>())) {
            throw ConfigException("Invalid host: " + value_to_text(entry) + " in the hosts_whitelist section.");
        }
        hosts.push_back(entry.get<std::string>());
    }
    return hosts;
}

}  // namespace korvel::hosts_whitelist_config_parser
