/*
 * Checks which identity inputs were given together and turns them into a TlsContext description.
 * No file is opened here: a wrong path or password shows up when ssl_context() is first called.
 * The combination checks throw before any TlsContext is made.
 */
#include "net/tls_context_builders.hpp"

#include "exceptions/korvel_exception.hpp"

namespace korvel {
namespace {

TlsContext::Identity pem_identity(const std::optional<std::string>& cert_path,
                                  const std::optional<std::string>& pkey_path,
                                  const std::optional<std::string>& pkey_password) {
    // With only cert_path set the test is true != false and throws; both or neither pass.
    if (cert_path.has_value() != pkey_path.has_value()) {
        throw SSLNeitherOrBothException("Both cert_path and pkey_path must be provided together.");
    }
    // No paths means no own certificate, and a password given alone is dropped.
    if (!cert_path) return std::monostate{};
    return TlsContext::PemFiles{*cert_path, *pkey_path, pkey_password};
}

}  // namespace

std::shared_ptr<TlsContext> build_server_ssl_context(const std::optional<std::string>& cert_path,
                                                     const std::optional<std::string>& pkey_path,
                                                     const std::optional<std::string>& pkey_pass) {
    return std::make_shared<TlsContext>(TlsContext::Role::server, pem_identity(cert_path, pkey_path, pkey_pass),
                                        CaCertList{}, std::nullopt);
}

std::shared_ptr<TlsContext> build_client_ssl_context_without_hostname_verification(const CaCertList& ca_certs) {
    return std::make_shared<TlsContext>(TlsContext::Role::client, std::monostate{}, ca_certs, std::nullopt);
}

std::shared_ptr<TlsContext> build_client_ssl_context_with_hostname_verification(
    const std::string& expected_name, const CaCertList& ca_certs, const std::optional<std::string>& cert_path,
    const std::optional<std::string>& pkey_path, const std::optional<std::string>& pkey_password,
    const std::optional<std::string>& p12_path, const std::optional<std::string>& p12_password) {
    // Tested before pem_identity, so a PKCS#12 path with only cert_path gets this message and not
    // the one about the incomplete pair.
    if (p12_path && (cert_path || pkey_path)) {
        throw SSLNeitherOrBothException("Provide either PEM cert/key pair or PKCS#12 file, not both.");
    }
    TlsContext::Identity identity = pem_identity(cert_path, pkey_path, pkey_password);
    // Past the check above, p12_path implies no PEM path, so this replaces an empty identity.
    if (p12_path) identity = TlsContext::Pkcs12File{*p12_path, p12_password};
    return std::make_shared<TlsContext>(TlsContext::Role::client, std::move(identity), ca_certs, expected_name);
}

}  // namespace korvel
