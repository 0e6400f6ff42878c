/*
 * Compares a document's top-level sections with a fixed table of required container types, mapping
 * or list. The check walks the document rather than the table, so absent sections and unknown
 * names pass.
 */
#include "config/config_validator.hpp"

#include "exceptions/config_exception.hpp"
#include "exceptions/config_type_error.hpp"

namespace korvel {
namespace {
bool is_mapping(const ConfigValue& v) { return v.is_object(); }
bool is_list(const ConfigValue& v) { return v.is_array(); }
}  // namespace

const std::map<std::string, ExpectedTypeDescriptor>& valid_top_level_types() {
    static const std::map<std::string, ExpectedTypeDescriptor> types = [] {
        const ExpectedTypeDescriptor mapping{is_mapping, "object/dictionary"};
        const ExpectedTypeDescriptor list{is_list, "array/sequence"};
        std::map<std::string, ExpectedTypeDescriptor> t{
            {"log", mapping},          {"korvel", mapping},          {"proxy_servers", list},
            {"directory_sync", mapping}, {"hosts_whitelist", list}, {"auth_sources", list},      {"metrics", mapping},
        };
        // Adds korvel2 to korvel9; a key such as korvel10 is not in the table and is not checked.
        for (int i = 2; i <= 9; ++i) t.emplace("korvel" + std::to_string(i), mapping);
        return t;
    }();
    return types;
}

void validate_top_level_config_field_types(const ConfigValue& top) {
    if (!top.is_object()) {
        throw ConfigTypeError("The top level of the configuration file has to be a mapping of sections.");
    }
    const auto& types = valid_top_level_types();
    for (const auto& [key, value] : top.items()) {
        auto it = types.find(key);
        // A section left blank in YAML is null, neither mapping nor list, so a bare "log:" fails
        // here.
        if (it != types.end() && !it->second.check(value)) {
            throw ConfigException("Field \"" + key + "\" has to be of type " + it->second.type_word + "!");
        }
    }
}

}  // namespace korvel
