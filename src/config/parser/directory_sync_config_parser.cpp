/*
 * Turns the "directory_sync" section into a DirectorySyncConfig, or into nothing when the section
 * is absent or an empty mapping. It needs the already parsed auth sources, because the section
 * names one of them and the result shares ownership of that LDAP source. The source type is
 * settled before the attribute names, whose defaults depend on it. Small helpers read flags,
 * strict integers and group DNs; the integer helper signals a bad value with an empty optional,
 * and parse words the error.
 */
#include "config/parser/directory_sync_config_parser.hpp"

#include <limits>
#include <memory>
#include <string>

#include "config/model/ldap_auth_source_config.hpp"
#include "config/parser/auth_source_lookup.hpp"
#include "config/parser/section_access.hpp"
#include "config/parser/text_fields.hpp"
#include "exceptions/config_exception.hpp"
#include "exceptions/config_type_error.hpp"
#include "proto/ldap/dn.hpp"
#include "utils/value_helpers.hpp"

namespace korvel::directory_sync_config_parser {
namespace {

constexpr std::string_view SECTION = "directory_sync";

// Passes the full path, such as "directory_sync.enabled", to parse_bool_value, so the flag is
// identified with its section.
bool parse_flag(const ConfigValue& section, std::string_view key, bool default_value) {
    if (!has_key(section, key)) return default_value;
    return parse_bool_value(value_of(section, key), std::string(SECTION) + "." + std::string(key));
}

/// A whole number as written in the file (no text, no fraction, no boolean)
/// of at least `minimum`; `default_value` when the key is absent.
std::optional<std::int64_t> strict_int(const ConfigValue& section, std::string_view key, std::int64_t default_value,
                                       std::int64_t minimum) {
    // An empty result means the value was refused, not that it was missing: an absent key yields
    // the default, which is not checked against the minimum.
    if (!has_key(section, key)) return default_value;
    const ConfigValue& value = value_of(section, key);
    std::int64_t number = 0;
    // Unsigned has to be tested first, because the JSON library's is_number_integer is true for
    // unsigned values too. Without the range test, 9223372036854775808 would turn negative in the
    // cast.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        number = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (number < minimum) return std::nullopt;
    return number;
}

// Attribute names used where the section gives none; one set exists per kind of directory.
struct AttributeDefaults {
    std::string_view username;
    std::string_view fullname;
    std::string_view email;
    std::string_view phone;
    std::string_view groups;
    std::string_view notes;
};

// Values are matched to fields by position, and all fields have the same type, so a swapped pair
// would still compile. The two sets differ in the user name, full name and notes attributes.
constexpr AttributeDefaults AD_DEFAULTS{"sAMAccountName", "displayName", "mail", "telephoneNumber", "memberof", "info"};
constexpr AttributeDefaults OPEN_LDAP_DEFAULTS{"uid", "cn", "mail", "telephoneNumber", "memberof", "description"};

// Accepts a list or a single value and returns the DNs as written, not normalized; one bad entry
// rejects the whole section.
std::vector<std::string> parse_group_dns(const ConfigValue& section) {
    std::vector<std::string> group_dns;
    if (!has_key(section, "group_dns")) return group_dns;
    const ConfigValue& value = value_of(section, "group_dns");
    // A lone value is wrapped as a list of one, so "cn=staff,dc=example" is one DN and is not
    // split at its comma.
    const ConfigValue entries = value.is_array() ? value : ConfigValue::array({value});
    for (const ConfigValue& entry : entries) {
        // The string test guards get_ref, which would throw its own error on a number or a
        // mapping.
        const bool valid = entry.is_string() && ldap::try_parse_dn(entry.get_ref<const std::string&>()).has_value();
        if (!valid) {
            throw ConfigException("Invalid group dn: " + value_to_text(entry) +
                                  " in directory_sync. Please make sure it is correct and try again.");
        }
        group_dns.push_back(entry.get<std::string>());
    }
    return group_dns;
}

}  // namespace

// Validates the whole section even when "enabled" is false, so a switched-off sync with a bad
// setting still makes parsing fail.
std::optional<DirectorySyncConfig> parse(const ConfigValue& top, const AuthSourceList& auth_sources) {
    if (!has_key(top, SECTION)) return std::nullopt;
    const ConfigValue& section = value_of(top, SECTION);
    if (!section.is_object()) throw ConfigTypeError("Section \"directory_sync\" has to be a mapping.");
    if (section.empty()) return std::nullopt;

    DirectorySyncConfig config;
    config.enabled = parse_flag(section, "enabled", false);
    config.korvel_section_name = text_or(section, "korvel_section", "korvel");

    if (has_key(section, "source_type")) {
        const ConfigValue& source_type = value_of(section, "source_type");
        const auto parsed = source_type.is_string()
                                ? get_by_value<DirectorySyncSourceType>(source_type.get_ref<const std::string&>())
                                : std::nullopt;
        if (!parsed) {
            throw ConfigException("Unknown type: " + value_to_text(source_type) +
                                  " in the directory_sync section. Please use one of: " +
                                  format_list(all_values<DirectorySyncSourceType>()));
        }
        config.source_type = *parsed;
    }

    const ConfigValue& source_name = value_of(section, "auth_source");
    if (is_empty_value(source_name)) {
        throw ConfigException("You must specify an auth_source of type `LDAP` in the directory_sync section!");
    }
    // Text form for the messages, which also have to show a value that is not a string.
    const std::string name = value_to_text(source_name);
    // Only a string can name a source: an unquoted 123 is reported as not found even if a source
    // is called "123".
    const auto source = source_name.is_string() ? get_auth_source_by_name(name, auth_sources) : nullptr;
    if (!source) {
        throw ConfigException("Given auth_source: " + name +
                              " used in the directory_sync section was not found in the config file!");
    }
    // The cast shares ownership with the list entry instead of copying it, and gives null for a
    // source of another class. The type field is checked as well, since it is plain data separate
    // from the object's class.
    config.auth_source = std::dynamic_pointer_cast<const LdapAuthSourceConfig>(source);
    if (source->type != AuthSourceType::LDAP || !config.auth_source) {
        throw ConfigException("Given auth_source: " + name +
                              " used in the directory_sync section is not of type `LDAP`!");
    }

    config.import_groups = parse_flag(section, "import_groups", true);
    config.import_phones = parse_flag(section, "import_phones", false);
    config.import_notes = parse_flag(section, "import_notes", false);
    config.exclude_disabled_users = parse_flag(section, "exclude_disabled_users", false);

    // Every source type other than OPEN_LDAP gets the Active Directory names. Each attribute falls
    // back on its own, so overriding one leaves the others at their defaults.
    const AttributeDefaults& defaults =
        config.source_type == DirectorySyncSourceType::OPEN_LDAP ? OPEN_LDAP_DEFAULTS : AD_DEFAULTS;
    config.username_attribute = text_or(section, "username_attribute", defaults.username);
    config.fullname_attribute = text_or(section, "fullname_attribute", defaults.fullname);
    config.email_attribute = text_or(section, "email_attribute", defaults.email);
    config.phone_attribute = text_or(section, "phone_attribute", defaults.phone);
    config.groups_attribute = text_or(section, "groups_attribute", defaults.groups);
    config.notes_attribute = text_or(section, "notes_attribute", defaults.notes);

    config.group_dns = parse_group_dns(section);

    // Keys count from 1 while the array counts from 0: "user_alias1" fills element 0.
    for (std::size_t i = 0; i < DirectorySyncConfig::USER_ALIAS_COUNT; ++i) {
        const std::string key = "user_alias" + std::to_string(i + 1);
        config.user_aliases[i] = text_of(value_of(section, key), key);
    }

    // Defaults to 60 and accepts 1 or more; 0, 2.5 and a quoted "30" are all refused.
    const auto timeout = strict_int(section, "timeout", 60, 1);
    if (!timeout) {
        throw ConfigException("Invalid timeout value: " + value_to_text(value_of(section, "timeout")) +
                              " in directory_sync. Timeout must be a positive integer.");
    }
    config.timeout = *timeout;

    // A reference into config, so the values set below are part of the returned object. The
    // intervals are checked even when change detection is off.
    ChangeDetectionConfig& detection = config.change_detection;
    detection.enabled = parse_flag(section, "change_detection", false);
    detection.detect_deletes = parse_flag(section, "detect_deletes", true);
    // Here the default is also the minimum: 60 passes and 59 is refused.
    const auto poll = strict_int(section, "poll_interval_seconds", 60, 60);
    if (!poll) {
        throw ConfigException("Invalid poll_interval_seconds value: " +
                              value_to_text(value_of(section, "poll_interval_seconds")) +
                              " in directory_sync. Must be an integer of at least 60 seconds.");
    }
    detection.poll_interval_seconds = *poll;
    // The default of 600 lies above the minimum, so the interval can be shortened, but only down
    // to 300.
    const auto min_interval = strict_int(section, "min_sync_interval_seconds", 600, 300);
    if (!min_interval) {
        throw ConfigException("Invalid min_sync_interval_seconds value: " +
                              value_to_text(value_of(section, "min_sync_interval_seconds")) +
                              " in directory_sync. Must be an integer of at least 300 seconds (5 minutes).");
    }
    detection.min_sync_interval_seconds = *min_interval;
    return config;
}

}  // namespace korvel::directory_sync_config_parser
