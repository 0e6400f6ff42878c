#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/openssl_handles.hpp"
#include "net/tls_context.hpp"

namespace korvel {

/// The server context of an LDAP listener: presents the PEM certificate
/// (with any further certificates of its file as the chain) and key when
/// given, and requests no client certificate. Throws
/// SSLNeitherOrBothException when only one of the two paths is given.
std::shared_ptr<TlsContext> build_server_ssl_context(const std::optional<std::string>& cert_path,
                                                     const std::optional<std::string>& pkey_path,
                                                     const std::optional<std::string>& pkey_pass);

/// A client context that verifies the server's chain against `ca_certs`
/// (the system's default trust store when empty), without a host-name check
/// and without SNI.
std::shared_ptr<TlsContext> build_client_ssl_context_without_hostname_verification(const CaCertList& ca_certs = {});

/// A client context that verifies the server's chain and that the server
/// certificate matches `expected_name` (a DNS name, also sent as SNI, or an
/// IP address); prepare each connection with TlsContext::prepare_connection.
/// It presents the PEM pair or the PKCS#12 identity when the server asks for
/// a client certificate. Throws SSLNeitherOrBothException when a PKCS#12
/// path comes with a PEM path, or only one PEM path is given.
std::shared_ptr<TlsContext> build_client_ssl_context_with_hostname_verification(
    const std::string& expected_name, const CaCertList& ca_certs = {},
    const std::optional<std::string>& cert_path = std::nullopt,
    const std::optional<std::string>& pkey_path = std::nullopt,
    const std::optional<std::string>& pkey_password = std::nullopt,
    const std::optional<std::string>& p12_path = std::nullopt,
    const std::optional<std::string>& p12_password = std::nullopt);

}  // namespace korvel
