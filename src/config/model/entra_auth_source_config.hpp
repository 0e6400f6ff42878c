#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/model/base_auth_source_config.hpp"

namespace korvel {

/// A Microsoft Entra ID tenant that checks passwords with the OAuth2
/// resource-owner password grant; `host` and `port` stay absent.
class EntraAuthSourceConfig : public BaseAuthSourceConfig {
public:
    /// Public-cloud sign-in endpoint; the default authority is this, "/" and the tenant.
    static constexpr std::string_view DEFAULT_AUTHORITY_HOST = "https://login.microsoftonline.com";
    /// Public-cloud Microsoft Graph v1.0 service root.
    static constexpr std::string_view DEFAULT_GRAPH_ROOT = "https://graph.microsoft.com/v1.0";

    std::string tenant_id;
    std::string client_id;
    /// Application secret (resolved).
    std::string client_secret;
    /// Base DN under which the cached directory is presented over LDAP.
    std::string base_dn;
    /// Always plain; not read from the file.
    TransportType transport_type = TransportType::PLAIN;
    /// Always empty; not read from the file.
    std::string ca_certs_dir_path;
    /// Time limit of calls to Entra ID, in seconds.
    std::int64_t http_timeout_seconds = 5;
    /// OAuth2 authority as written; absent when not configured (or empty).
    std::optional<std::string> authority;
    /// Bind identity of the LDAP service account let through without MFA.
    std::optional<std::string> access_user;
    /// Domain appended to short user names, without leading "@".
    std::optional<std::string> append_domain;
    /// Sign-in endpoint ("login_endpoint", for sovereign clouds and tests):
    /// the default authority is this, "/" and the tenant.
    std::string login_endpoint = std::string(DEFAULT_AUTHORITY_HOST);
    /// Microsoft Graph v1.0 service root ("graph_root") of the directory export.
    std::string graph_root = std::string(DEFAULT_GRAPH_ROOT);

    /// The configured authority, or the default one for the tenant.
    std::string authority_or_default() const;
    /// The default authority of the tenant: the sign-in endpoint, "/" and the tenant.
    std::string default_authority() const;
    /// The Graph resource's default scope: scheme and host of the Graph root, then "/.default".
    std::string graph_default_scope() const;

    /// {"type": "ENTRA", "transport_type": "plain", "http_timeout_seconds",
    /// "authority", "access_user" (or null), "append_domain" (or null)}.
    nlohmann::ordered_json get_debug_data() const override;
};

}  // namespace korvel
