#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/model/base_auth_source_config.hpp"

namespace korvel {

/// An upstream LDAP directory (Active Directory, OpenLDAP) that checks
/// passwords and is searched for users. Optional texts given empty in the
/// file are stored as absent.
class LdapAuthSourceConfig : public BaseAuthSourceConfig {
public:
    /// Upstream LDAP time limit in seconds.
    std::int64_t timeout = 10;
    /// Base of user searches.
    std::string search_dn;
    /// Attribute holding the login name.
    std::string username_attribute = "sAMAccountName";
    /// Attribute holding the e-mail address.
    std::string email_attribute = "mail";
    /// DN of the service account used for searches.
    std::string access_user_dn;
    /// Its password (resolved).
    std::string access_user_password;
    /// Group whose members alone may log in.
    std::optional<std::string> security_group_dn;
    /// Extra RFC 4515 filter for user searches, as written.
    std::optional<std::string> custom_filter;
    TransportType transport_type = TransportType::PLAIN;
    /// Trusted CA certificates for TLS to the directory.
    std::string ca_certs_dir_path;
    /// Name to verify in the server certificate ("tls_verify_hostname" or "tls_server_name").
    std::optional<std::string> tls_verify_hostname;
    /// PEM client certificate and key (both or neither).
    std::optional<std::string> client_cert_path;
    std::optional<std::string> client_pkey_path;
    /// Password of the PEM key (resolved).
    std::optional<std::string> client_pkey_password;
    /// PKCS#12 client identity, never together with the PEM pair.
    std::optional<std::string> client_p12_path;
    /// Password of the PKCS#12 file (resolved).
    std::optional<std::string> client_p12_password;

    /// {"type": "LDAP", "transport_type": "plain" | "starttls" | "ssl"}.
    nlohmann::ordered_json get_debug_data() const override;
};

}  // namespace korvel
