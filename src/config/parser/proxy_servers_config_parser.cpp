/*
 * Builds the proxy server records from the "proxy_servers" list. For each entry, parse calls
 * parse_common for the shared keys and the server type, then moves that result into parse_radius
 * or parse_ldap, which adds the settings of its own kind and attaches the auth sources. Sources
 * are looked up by name in the list the caller passes, so they have to be parsed before the
 * servers. The first fault throws, so the caller gets either the full list or none.
 */
#include "config/parser/proxy_servers_config_parser.hpp"

#include <optional>
#include <set>
#include <string>

#include "config/model/ldap_auth_source_config.hpp"
#include "config/model/ldap_proxy_server_config.hpp"
#include "config/model/radius_proxy_server_config.hpp"
#include "config/parser/auth_source_lookup.hpp"
#include "config/parser/section_access.hpp"
#include "config/parser/text_fields.hpp"
#include "exceptions/config_exception.hpp"
#include "exceptions/config_type_error.hpp"
#include "utils/secrets/secret_resolver.hpp"
#include "utils/value_helpers.hpp"

namespace korvel::proxy_servers_config_parser {
namespace {

// Only an absent key takes the default; a key that is present but null is handed to
// parse_bool_value.
bool parse_bool_or(const ConfigValue& entry, std::string_view key, bool default_value) {
    return has_key(entry, key) ? parse_bool_value(value_of(entry, key), key) : default_value;
}

/// A string enumeration read from `key`: `default_value` when the key is
/// absent, else the member matching the text ignoring case, else absent.
template <typename E>
std::optional<E> enum_or(const ConfigValue& entry, std::string_view key, E default_value) {
    if (!has_key(entry, key)) return default_value;
    const ConfigValue& value = value_of(entry, key);
    // An empty result means a value that fits no member, which the callers turn into an error with
    // the valid options. For "fail_mode", an absent key gives BYPASS, "DENY" gives DENY, and the
    // number 5 or an unknown word gives nothing.
    if (!value.is_string()) return std::nullopt;
    return get_by_value<E>(value.get_ref<const std::string&>());
}

std::vector<AuthMethod> parse_auth_methods(const ConfigValue& entry) {
    // Without the key, email is the one method. A key that is present replaces this default
    // instead of adding to it.
    if (!has_key(entry, "auth_method")) return {AuthMethod::EMAIL};
    std::vector<AuthMethod> methods;
    for (const std::string& element : split_comma_separated_string(value_of(entry, "auth_method"))) {
        const auto method = get_by_value<AuthMethod>(element);
        if (!method) {
            throw ConfigException("Unknown auth method: " + element +
                                  ". Valid options are: " + format_list(get_values_allowed_in_config()));
        }
        // TOTP is a real member and gets through the lookup above, so it needs a refusal of its
        // own.
        if (*method == AuthMethod::TOTP) {
            throw ConfigException(
                "TOTP cannot be used as a default authentication method! Please remove it from server's "
                "\"auth_method\" configuration.");
        }
        methods.push_back(*method);
    }
    return methods;
}

/// The common keys, in the order they are checked.
BaseProxyServerConfig parse_common(const ConfigValue& entry) {
    BaseProxyServerConfig common;

    // An absent "ip" leaves the host the struct starts with, while a null or empty one is an
    // error. That check also makes the dereference valid, since text_of returns nothing only for
    // null.
    if (has_key(entry, "ip")) {
        const ConfigValue& ip = value_of(entry, "ip");
        if (is_empty_value(ip)) throw ConfigException("\"ip\" field cannot be empty in config of the proxy servers!");
        common.host = *text_of(ip, "ip");
    }
    common.port = parse_int_value(value_of(entry, "port"), "port", 0);
    // 0 stands for "not given", so a port written as 0 gets this message as well.
    if (common.port == 0) throw ConfigException("\"port\" field is missing in config of one of the proxy servers!");
    common.name = text_or(entry, "name", "Default-Server");
    common.socket_lifetime = parse_int_value(value_of(entry, "socket_lifetime"), "socket_lifetime", 600);
    common.use_username_as_email = parse_bool_or(entry, "use_username_as_email", false);
    common.use_append_mode = parse_bool_or(entry, "use_append_mode", false);
    common.append_mode_separator = text_or(entry, "append_mode_separator", ",");
    common.auth_methods = parse_auth_methods(entry);

    const auto fail_mode = enum_or(entry, "fail_mode", FailMode::BYPASS);
    if (!fail_mode) {
        throw ConfigException("Unknown fail mode: " + value_to_text(value_of(entry, "fail_mode")) +
                              ". Valid options are: " + format_list(all_values<FailMode>()));
    }
    common.fail_mode = *fail_mode;
    // The file key is "auth_timeout" while the field is auth_interval; the default is 90.
    common.auth_interval = parse_int_value(value_of(entry, "auth_timeout"), "auth_timeout", 90);

    const ConfigValue& type = value_of(entry, "type");
    const std::string type_choices = format_list(all_values<ProxyType>());
    if (is_empty_value(type)) {
        throw ConfigException("\"TYPE\" field is missing in config of one of the proxy servers! Please use one of: " +
                              type_choices);
    }
    // Case is ignored, so "radius" is accepted. A value that is not a string has no match and ends
    // in the invalid-type error, apart from null, which was reported as missing above.
    const auto parsed_type =
        type.is_string() ? get_by_value<ProxyType>(type.get_ref<const std::string&>()) : std::nullopt;
    if (!parsed_type) {
        throw ConfigException("Type: \"" + value_to_text(type) +
                              "\" is not a valid type for a proxy server.! Please use one of: " + type_choices);
    }
    common.type = *parsed_type;
    // Kept as text only; this parser does not look the section up.
    common.korvel_section_name = text_or(entry, "korvel_section", "korvel");
    return common;
}

/// The sources named by "auth_source", which is required.
AuthSourceList find_auth_sources(const ConfigValue& entry, const AuthSourceList& all_sources) {
    const ConfigValue& value = value_of(entry, "auth_source");
    if (is_empty_value(value)) throw ConfigException("You must specify at least one auth_source for the proxy server!");
    AuthSourceList found = get_auth_sources_by_names(split_comma_separated_string(value), all_sources);
    // This fires only when the lookup returns nothing at all. With two names listed, one source
    // found is enough to pass this check.
    if (found.empty()) {
        throw ConfigException("Given auth_source(s): " + value_to_text(value) + " was not found in the config file!");
    }
    return found;
}

/// An Entra ID source must be the server's only source (a name listed twice counts twice).
void check_entra_alone(const AuthSourceList& sources) {
    bool has_entra = false;
    std::vector<std::string> names;
    // Names are gathered in the same pass because the message lists all the sources, not just the
    // Entra ones.
    for (const auto& source : sources) {
        has_entra = has_entra || source->type == AuthSourceType::ENTRA;
        names.push_back(source->name);
    }
    // One Entra source passes, and so do two LDAP sources. Entra beside LDAP fails, and so do two
    // Entra sources.
    if (has_entra && sources.size() > 1) {
        throw ConfigException("When using Entra auth source, it must be the only auth source configured. Found " +
                              std::to_string(sources.size()) + " auth sources: " + format_list(names) +
                              ". Please configure only one Entra auth source.");
    }
}

std::shared_ptr<const BaseProxyServerConfig> parse_radius(const ConfigValue& entry, BaseProxyServerConfig common,
                                                          const AuthSourceList& all_sources,
                                                          SecretSource secret_source) {
    auto config = std::make_shared<RadiusProxyServerConfig>();
    // Assigning through a base reference fills just the shared part of the new record and leaves
    // the RADIUS fields at their initial values. It has to come before the secret is resolved,
    // because config->name is passed to resolve_secret.
    static_cast<BaseProxyServerConfig&>(*config) = std::move(common);

    // An absent or null secret is passed on as an empty optional, so what happens then is up to
    // resolve_secret. A list or a mapping already throws in text_of.
    config->radius_secret = resolve_secret(text_of(value_of(entry, "radius_secret"), "radius_secret"), secret_source,
                                           "radius_secret", config->name);
    config->client_host_attr = text_or(entry, "client_ip_attr", "Calling-Station-Id");
    config->radius_class_attr = text_or(entry, "radius_class_attr", "");
    config->force_message_authenticator = parse_bool_or(entry, "force_message_authenticator", true);
    // The key test keeps the initial message of the struct when the key is absent.
    if (has_key(entry, "challenge_message")) {
        config->challenge_message = text_of(value_of(entry, "challenge_message"), "challenge_message");
    }

    const auto mode = enum_or(entry, "mode", RadiusServerMode::STANDARD);
    if (!mode) {
        throw ConfigException("Unknown proxy mode: " + value_to_text(value_of(entry, "mode")) +
                              ". Valid options are: " + format_list(all_values<RadiusServerMode>()));
    }
    config->mode = *mode;
    // A NO_CRED server returns before "auth_source" is read, so that key may be left out and
    // auth_sources is not filled. A setting that this mode also needs must be read above this
    // line.
    if (config->mode == RadiusServerMode::NO_CRED) return config;

    config->auth_sources = find_auth_sources(entry, all_sources);
    check_entra_alone(config->auth_sources);
    return config;
}

std::shared_ptr<const BaseProxyServerConfig> parse_ldap(const ConfigValue& entry, BaseProxyServerConfig common,
                                                        const AuthSourceList& all_sources,
                                                        SecretSource secret_source) {
    auto config = std::make_shared<LdapProxyServerConfig>();
    static_cast<BaseProxyServerConfig&>(*config) = std::move(common);

    config->cert_path = optional_text(entry, "cert_path");
    config->pkey_path = optional_text(entry, "pkey_path");
    // optional_text drops null and empty text, so resolve_secret is not called for a private key
    // that has no password.
    if (auto reference = optional_text(entry, "pkey_password")) {
        config->pkey_pass = resolve_secret(reference, secret_source, "pkey_password", config->name);
    }
    config->allow_anonymous_bind = parse_bool_or(entry, "allow_anonymous_bind", false);

    config->auth_sources = find_auth_sources(entry, all_sources);
    for (const auto& source : config->auth_sources) {
        // Of the three source types this rules out RADIUS. It runs before the Entra check, so a
        // mix of RADIUS and Entra is reported as a wrong type.
        if (source->type != AuthSourceType::LDAP && source->type != AuthSourceType::ENTRA) {
            throw ConfigException("LDAP Proxy auth sources must be of type: LDAP or ENTRA.");
        }
    }
    check_entra_alone(config->auth_sources);

    // The set keeps each transport once: three sources on SSL give size 1, while one on PLAIN and
    // one on SSL give size 2 and fail. Sources that are not an LdapAuthSourceConfig add nothing,
    // so the set may stay empty.
    std::set<TransportType> transports;
    for (const auto& source : config->auth_sources) {
        if (const auto* ldap_source = dynamic_cast<const LdapAuthSourceConfig*>(source.get())) {
            transports.insert(ldap_source->transport_type);
        }
    }
    if (transports.size() > 1) {
        throw ConfigException("All LDAP Proxy LDAP auth sources should have the same transport type!");
    }
    // At most one transport is left here, so begin() speaks for all the LDAP sources. START_TLS
    // and SSL need both paths; PLAIN or an empty set needs neither. The emptiness test must stay
    // first, because begin() of an empty set cannot be dereferenced.
    if (!transports.empty() && *transports.begin() != TransportType::PLAIN &&
        (!config->cert_path || !config->pkey_path)) {
        throw ConfigException(
            "You must specify both \"cert_path\" and \"pkey_path\" for the proxy server if you want to use SSL/TLS "
            "transport type! Note that proxy's transport type is taken from its auth_source.");
    }
    return config;
}

}  // namespace

std::vector<std::shared_ptr<const BaseProxyServerConfig>> parse(const ConfigValue& top,
                                                                const AuthSourceList& auth_sources,
                                                                SecretSource secret_source) {
    std::vector<std::shared_ptr<const BaseProxyServerConfig>> servers;
    if (!has_key(top, "proxy_servers")) return servers;
    const ConfigValue& list = value_of(top, "proxy_servers");
    // A "proxy_servers" key that is present but null is not a list and throws, unlike an absent
    // key.
    if (!list.is_array()) throw ConfigTypeError("Section \"proxy_servers\" has to be a list.");

    for (const ConfigValue& entry : list) {
        if (!entry.is_object()) throw ConfigTypeError("An entry of \"proxy_servers\" has to be a mapping.");
        BaseProxyServerConfig common = parse_common(entry);
        // The type is tested before the move, and `common` must not be read after it. ProxyType
        // has two members, so the else branch means LDAP; a third member would need a branch of
        // its own.
        if (common.type == ProxyType::RADIUS) {
            servers.push_back(parse_radius(entry, std::move(common), auth_sources, secret_source));
        } else {
            servers.push_back(parse_ldap(entry, std::move(common), auth_sources, secret_source));
        }
    }
    return servers;
}

}  // namespace korvel::proxy_servers_config_parser
