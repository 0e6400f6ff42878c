/*
 * Turns the "auth_sources" list into typed, immutable source objects, stopping at the first bad
 * entry with an exception. For each entry, parse reads the shared fields, checks the name against
 * the sources built so far, then hands those fields to the parser for the entry's type. That
 * parser moves them into a new derived object and fills in the rest from the same entry. Secrets
 * go through resolve_secret with the caller's SecretSource, and a value that needs a special
 * syntax is test-parsed here so that mistakes surface at load time.
 */
#include "config/parser/auth_sources_config_parser.hpp"

#include <memory>
#include <optional>

#include "config/model/entra_auth_source_config.hpp"
#include "config/model/ldap_auth_source_config.hpp"
#include "config/model/radius_auth_source_config.hpp"
#include "config/parser/auth_source_lookup.hpp"
#include "config/parser/section_access.hpp"
#include "config/parser/text_fields.hpp"
#include "exceptions/config_exception.hpp"
#include "exceptions/config_type_error.hpp"
#include "exceptions/ldap_proxy_exception.hpp"
#include "proto/ldap/filter.hpp"
#include "proto/radius/dictionary.hpp"
#include "proto/radius/radius_dict_path.hpp"
#include "utils/bind_identity.hpp"
#include "utils/secrets/secret_resolver.hpp"
#include "utils/value_helpers.hpp"

namespace korvel::auth_sources_config_parser {
namespace {

/// Example values shown in the Entra messages.
constexpr std::string_view EXAMPLE_DOMAIN = "example.com";
constexpr std::string_view EXAMPLE_USER = "user";

// Built from the enum itself, so a newly added type shows up in both error messages without an
// edit here.
std::string type_choices() { return format_list(all_values<AuthSourceType>()); }

/// "type", "ip", "port" and "name" of one entry, in that order.
BaseAuthSourceConfig parse_common(const ConfigValue& entry) {
    // Returned by value as a plain base object; the type-specific parser later moves it into the
    // base part of its own config.
    BaseAuthSourceConfig common;

    const ConfigValue& type = value_of(entry, "type");
    if (is_empty_value(type)) {
        throw ConfigException("\"type\" field is missing in config of one of the auth sources! Please use one of: " +
                              type_choices());
    }
    // The string test must come first, because get_ref throws its own error on another JSON type.
    // A type written as 5 thus becomes an empty optional and gets the message below, which lists
    // the choices.
    const auto parsed_type = type.is_string() ? get_by_value<AuthSourceType>(type.get_ref<const std::string&>())
                                              : std::nullopt;
    if (!parsed_type) {
        throw ConfigException("Type: \"" + value_to_text(type) +
                              "\" is not a valid type for an auth source. Please use one of: " + type_choices());
    }
    common.type = *parsed_type;

    // An Entra source is reached through web endpoints, so "ip" and "port" are neither required
    // nor read for it, and host and port stay as the base class sets them.
    if (common.type != AuthSourceType::ENTRA) {
        const ConfigValue& ip = value_of(entry, "ip");
        if (is_empty_value(ip)) {
            throw ConfigException("\"ip\" field is missing in config of one of the auth sources!");
        }
        common.host = text_of(ip, "ip");
        // Zero doubles as the "not given" marker: a missing port yields the default 0, and a port
        // written as 0 is reported as missing too.
        const std::int64_t port = parse_int_value(value_of(entry, "port"), "port", 0);
        if (port == 0) throw ConfigException("\"port\" field is missing in config of one of the auth sources!");
        common.port = port;
    }

    // The name is read last, which is why the messages above can only say "one of the auth
    // sources".
    const ConfigValue& name = value_of(entry, "name");
    if (is_empty_value(name)) {
        throw ConfigException("\"name\" field is missing in config of one of the auth sources!");
    }
    // The optional is dereferenced without a test, so the empty check above has to stay ahead of
    // this line.
    common.name = *text_of(name, "name");
    return common;
}

// The default applies only if the key is absent; a value that is present goes to parse_bool_value,
// so a bad one is not replaced by the default.
bool parse_bool_or(const ConfigValue& entry, std::string_view key, bool default_value) {
    return has_key(entry, key) ? parse_bool_value(value_of(entry, key), key) : default_value;
}

// Gives the text exactly as configured; what it refers to is settled only when the caller passes
// it to resolve_secret.
std::optional<std::string> secret_reference(const ConfigValue& entry, std::string_view key) {
    return text_of(value_of(entry, key), key);
}

// Builds a RADIUS source. The numbers and texts passed as defaults repeat those in
// RadiusAuthSourceConfig, so a changed default has to be changed in both places.
std::shared_ptr<const BaseAuthSourceConfig> parse_radius(const ConfigValue& entry, BaseAuthSourceConfig common,
                                                         SecretSource secret_source,
                                                         const std::filesystem::path& data_dir) {
    auto config = std::make_shared<RadiusAuthSourceConfig>();
    // Assigns just the base part of the new object, leaving the derived fields at their defaults.
    // After this, common is moved from, so the name must be read from config.
    static_cast<BaseAuthSourceConfig&>(*config) = std::move(common);

    // Loading comes before the secret is resolved, so a dictionary that cannot be loaded ends
    // parsing of this source first.
    config->dictionary =
        std::make_shared<const radius::Dictionary>(radius::Dictionary::load_file(radius::get_radius_dict_path(data_dir)));
    config->secret = resolve_secret(secret_reference(entry, "radius_secret"), secret_source, "radius_secret", config->name);
    config->timeout = parse_int_value(value_of(entry, "timeout"), "timeout", 5);
    config->retries = parse_int_value(value_of(entry, "retries"), "retries", 3);
    config->nas_host = optional_text(entry, "nas_ip_address");
    config->email_attr_name = text_or(entry, "email_attr_name", "Korvel-Email");
    config->proxy_requests = parse_bool_or(entry, "proxy_requests", false);
    config->force_message_authenticator = parse_bool_or(entry, "force_message_authenticator", true);
    return config;
}

// Builds an LDAP source. Checks on the client identity wait until all its keys have been read,
// since they compare fields with one another.
std::shared_ptr<const BaseAuthSourceConfig> parse_ldap(const ConfigValue& entry, BaseAuthSourceConfig common,
                                                       const std::string& default_ca_certs_dir,
                                                       SecretSource secret_source) {
    auto config = std::make_shared<LdapAuthSourceConfig>();
    static_cast<BaseAuthSourceConfig&>(*config) = std::move(common);
    // Refers to the string inside config, because the one in common has been moved away.
    const std::string& name = config->name;

    const ConfigValue& access_user_dn = value_of(entry, "access_user_dn");
    if (is_empty_value(access_user_dn)) {
        throw ConfigException("Field `access_user_dn` is missing in config of the LDAP auth source: " + name);
    }
    config->access_user_dn = *text_of(access_user_dn, "access_user_dn");
    config->access_user_password = resolve_secret(secret_reference(entry, "access_user_password"), secret_source,
                                                  "access_user_password", name);

    config->search_dn = text_or(entry, "search_dn", "");
    // Falls back to the enum's own text, so the default attribute name is spelled in one place.
    config->username_attribute =
        text_or(entry, "username_attribute", enum_value(UsernameAttribute::SAM_ACCOUNT_NAME));
    config->email_attribute = text_or(entry, "email_attribute", enum_value(UsernameAttribute::MAIL));
    config->timeout = parse_int_value(value_of(entry, "timeout"), "timeout", 10);
    config->security_group_dn = optional_text(entry, "security_group_dn");

    config->custom_filter = optional_text(entry, "custom_filter");
    // The filter is parsed only to prove its syntax; the result is thrown away and the text is
    // what the config keeps. Only a syntax error becomes a ConfigException here, while other
    // exceptions pass through unchanged.
    if (config->custom_filter) {
        try {
            (void)ldap::parse_filter(*config->custom_filter);
        } catch (const ldap::FilterSyntaxError&) {
            throw ConfigException("Invalid custom filter provided for an LDAP auth source: " + *config->custom_filter);
        }
    }

    // Without this key the transport keeps the default of LdapAuthSourceConfig. A value that is
    // present but not a string is rejected like an unknown name.
    if (has_key(entry, "transport_type")) {
        const ConfigValue& transport = value_of(entry, "transport_type");
        const auto parsed = transport.is_string()
                                ? get_by_value<TransportType>(transport.get_ref<const std::string&>())
                                : std::nullopt;
        if (!parsed) {
            throw ConfigException("Unknown transport type: " + value_to_text(transport) +
                                  " for an auth_source. Valid options are: " +
                                  format_list(all_values<TransportType>()));
        }
        config->transport_type = *parsed;
    }

    config->ca_certs_dir_path = text_or(entry, "ca_certs_dir_path", default_ca_certs_dir);
    config->tls_verify_hostname = optional_text(entry, "tls_verify_hostname");
    // "tls_server_name" is a second key for the same setting, read only when "tls_verify_hostname"
    // gives nothing; with both set, "tls_verify_hostname" wins.
    if (!config->tls_verify_hostname) config->tls_verify_hostname = optional_text(entry, "tls_server_name");

    config->client_cert_path = optional_text(entry, "client_cert_path");
    config->client_pkey_path = optional_text(entry, "client_pkey_path");
    // Both passwords stay in locals as unresolved references until the checks below have passed,
    // so a password without its file is reported before any attempt to resolve it.
    const auto pkey_password = optional_text(entry, "client_pkey_password");
    config->client_p12_path = optional_text(entry, "client_p12_path");
    const auto p12_password = optional_text(entry, "client_p12_password");

    // Compares presence, not content: a certificate without a key gives true != false and throws,
    // while both or neither pass.
    if (config->client_cert_path.has_value() != config->client_pkey_path.has_value()) {
        throw ConfigException(
            "You must specify both \"client_cert_path\" and \"client_pkey_path\" or neither for LDAP auth source: " +
            name + ".");
    }
    // A source has one client identity at most: either the PEM pair or a PKCS#12 file.
    if (config->client_p12_path && (config->client_cert_path || config->client_pkey_path)) {
        throw ConfigException("LDAP auth source: " + name +
                              " cannot define both PEM (\"client_cert_path\"/\"client_pkey_path\") and PKCS#12 "
                              "(\"client_p12_path\") client identity.");
    }
    if (pkey_password && !config->client_pkey_path) {
        throw ConfigException("LDAP auth source: " + name +
                              " defines \"client_pkey_password\" but \"client_pkey_path\" is missing.");
    }
    if (p12_password && !config->client_p12_path) {
        throw ConfigException("LDAP auth source: " + name +
                              " defines \"client_p12_password\" but \"client_p12_path\" is missing.");
    }
    // Skipping resolve_secret when no password was written keeps an unencrypted key usable: the
    // field stays at its default.
    if (pkey_password) {
        config->client_pkey_password = resolve_secret(pkey_password, secret_source, "client_pkey_password", name);
    }
    if (p12_password) {
        config->client_p12_password = resolve_secret(p12_password, secret_source, "client_p12_password", name);
    }
    return config;
}

/// The append domain trimmed of blanks and leading "@", or absent.
std::optional<std::string> parse_append_domain(const ConfigValue& entry, const std::string& name) {
    const ConfigValue& value = value_of(entry, "append_domain");
    if (value.is_null()) return std::nullopt;
    const std::string invalid = "Invalid `append_domain` in config of the Entra auth source: " + name +
                                ". Must be a domain like " + std::string(EXAMPLE_DOMAIN) + ".";
    if (!value.is_string()) throw ConfigException(invalid);
    std::string_view domain = trim_blanks(value.get_ref<const std::string&>());
    while (!domain.empty() && domain.front() == '@') domain.remove_prefix(1);
    if (domain.empty() || domain.find('@') != std::string_view::npos) throw ConfigException(invalid);
    return std::string(domain);
}

// An http:// or https:// address without a trailing "/", or absent when not configured.
std::optional<std::string> entra_endpoint(const ConfigValue& entry, std::string_view key, const std::string& name) {
    auto text = optional_text(entry, key);
    if (!text) return std::nullopt;
    while (!text->empty() && text->back() == '/') text->pop_back();
    const bool web = text->rfind("https://", 0) == 0 || text->rfind("http://", 0) == 0;
    const std::size_t host_start = web ? text->find("://") + 3 : 0;
    const bool no_host = host_start >= text->size() || (*text)[host_start] == '/';
    // Besides blanks, this refuses a query, a fragment and user information, leaving scheme, host,
    // optional port and path.
    if (!web || no_host || text->find_first_of(" \t\r\n?#@") != std::string::npos) {
        throw ConfigException("Invalid `" + std::string(key) + "` in config of the Entra auth source: " + name +
                              ". Use an address such as https://host.example.");
    }
    return text;
}

// Builds an Entra source, checking the required fields together before any of them is converted or
// the client secret resolved.
std::shared_ptr<const BaseAuthSourceConfig> parse_entra(const ConfigValue& entry, BaseAuthSourceConfig common,
                                                        SecretSource secret_source) {
    auto config = std::make_shared<EntraAuthSourceConfig>();
    static_cast<BaseAuthSourceConfig&>(*config) = std::move(common);
    // Entra sources carry no host or port: parse_common did not read them, and clearing both
    // removes whatever the base class starts with.
    config->host.reset();
    config->port.reset();
    const std::string& name = config->name;

    // Reports the first missing key in this order. The dereferences below rely on this loop, so a
    // new required field that is dereferenced belongs in the list as well.
    for (std::string_view key : {"tenant_id", "client_id", "client_secret", "base_dn"}) {
        if (is_empty_value(value_of(entry, key))) {
            throw ConfigException("Field `" + std::string(key) +
                                  "` is missing in config of the Entra ROPC auth source: " + name);
        }
    }
    config->tenant_id = *text_of(value_of(entry, "tenant_id"), "tenant_id");
    config->client_id = *text_of(value_of(entry, "client_id"), "client_id");
    config->base_dn = *text_of(value_of(entry, "base_dn"), "base_dn");
    config->client_secret =
        resolve_secret(secret_reference(entry, "client_secret"), secret_source, "client_secret", name);

    config->http_timeout_seconds = parse_int_value(value_of(entry, "http_timeout_seconds"), "http_timeout_seconds", 5);
    config->authority = optional_text(entry, "authority");
    // Both endpoints are overwritten only when configured; otherwise the defaults of
    // EntraAuthSourceConfig remain.
    if (auto endpoint = entra_endpoint(entry, "login_endpoint", name)) config->login_endpoint = std::move(*endpoint);
    if (auto root = entra_endpoint(entry, "graph_root", name)) config->graph_root = std::move(*root);

    config->access_user = optional_text(entry, "access_user");
    if (config->access_user) {
        // The access user must name its own domain: no append domain helps here.
        try {
            (void)parse_entra_bind_identity(*config->access_user, std::nullopt);
        } catch (const LdapProxyException&) {
            const std::string domain(EXAMPLE_DOMAIN);
            const std::string user(EXAMPLE_USER);
            throw ConfigException("Invalid `access_user` in config of the Entra auth source: " + name + ". Use " +
                                  user + "@" + domain + " or " + domain + "\\" + user + " format.");
        }
    }

    config->append_domain = parse_append_domain(entry, name);
    // These two base settings are fixed instead of read from the entry, so a "transport_type" or
    // "ca_certs_dir_path" written for an Entra source has no effect.
    config->transport_type = TransportType::PLAIN;
    config->ca_certs_dir_path.clear();
    return config;
}

}  // namespace

// Works through the entries in file order and returns only when all of them are valid; an
// exception discards the sources built so far.
AuthSourceList parse(const ConfigValue& top, const std::string& default_ca_certs_dir, SecretSource secret_source,
                     const std::filesystem::path& data_dir) {
    AuthSourceList sources;
    if (!has_key(top, "auth_sources")) return sources;
    const ConfigValue& list = value_of(top, "auth_sources");
    if (!list.is_array()) throw ConfigTypeError("Section \"auth_sources\" has to be a list.");

    for (const ConfigValue& entry : list) {
        if (!entry.is_object()) throw ConfigTypeError("An entry of \"auth_sources\" has to be a mapping.");
        BaseAuthSourceConfig common = parse_common(entry);
        // Compares with earlier entries only, so the second of two equal names triggers the error,
        // before its dictionary is loaded or its secrets resolved. Matching is exact: "corp" and
        // "Corp" may coexist.
        if (get_auth_source_by_name(common.name, sources)) {
            throw ConfigException("Found multiple auth_sources with name: \"" + common.name +
                                  "\"! Please use unique names for all auth_sources.");
        }
        // There is no default case: a new AuthSourceType value would be accepted by parse_common
        // yet add no source until it gets a case here.
        switch (common.type) {
            case AuthSourceType::RADIUS:
                sources.push_back(parse_radius(entry, std::move(common), secret_source, data_dir));
                break;
            case AuthSourceType::LDAP:
                sources.push_back(parse_ldap(entry, std::move(common), default_ca_certs_dir, secret_source));
                break;
            case AuthSourceType::ENTRA:
                sources.push_back(parse_entra(entry, std::move(common), secret_source));
                break;
        }
    }
    return sources;
}

}  // namespace korvel::auth_sources_config_parser
