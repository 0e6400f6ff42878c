#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/ldap_connection.hpp"
#include "net/openssl_handles.hpp"
#include "proto/ldap/filter.hpp"

namespace korvel {

/// Everything one login against an LDAP first-factor source needs: the
/// source's settings, its proxy server's use_username_as_email and the CA
/// list loaded when the source was made.
struct LdapSourceSettings {
    std::string host;
    std::uint16_t port = 389;
    /// Limit for the TCP connection, and for each bind and the search of a login.
    std::chrono::seconds timeout{10};
    std::string search_dn;
    std::string username_attribute = "sAMAccountName";
    std::string email_attribute = "mail";
    std::string access_user_dn;
    std::string access_user_pass;
    std::optional<std::string> security_group_dn;
    /// The source's custom filter, parsed when the source was made.
    std::optional<ldap::Filter> custom_filter;
    LdapTransport transport_type = LdapTransport::plain;
    CaCertList ca_certs;
    std::optional<std::string> tls_verify_hostname;
    std::optional<std::string> client_cert_path;
    std::optional<std::string> client_pkey_path;
    std::optional<std::string> client_pkey_password;
    std::optional<std::string> client_p12_path;
    std::optional<std::string> client_p12_password;
    bool use_username_as_email = false;
};

}  // namespace korvel
