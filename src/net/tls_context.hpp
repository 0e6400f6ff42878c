#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ssl/context.hpp>

#include "net/openssl_handles.hpp"

namespace korvel {

/// The description of one TLS context of the LDAP traffic: its role, its
/// own certificate, the authorities it trusts and, for a client, the host
/// name the server must prove. The OpenSSL context is made from it on first
/// use; ask for it right after building to learn at once whether the
/// settings are usable.
class TlsContext {
public:
    enum class Role { server, client };

    /// A PEM certificate file and its PEM key file.
    struct PemFiles {
        std::string cert_path;
        std::string key_path;
        std::optional<std::string> key_password;
    };
    /// A PKCS#12 file holding a certificate and its key.
    struct Pkcs12File {
        std::string path;
        std::optional<std::string> password;
    };
    /// No own certificate, a PEM pair or a PKCS#12 file.
    using Identity = std::variant<std::monostate, PemFiles, Pkcs12File>;

    /// A server presents `identity` and asks for no client certificate; a
    /// client verifies the server's chain against `ca_certs` (the system's
    /// default trust store when empty) and, with `expected_host_name`, the
    /// server's name. Prefer the build_* functions, which check the inputs.
    TlsContext(Role role, Identity identity, CaCertList ca_certs, std::optional<std::string> expected_host_name);

    Role role() const noexcept { return role_; }
    /// The name the server certificate must match; none for no check.
    const std::optional<std::string>& expected_host_name() const noexcept { return expected_host_name_; }

    /// The OpenSSL context, made on the first call and shared afterwards.
    /// Throws SSLFailedToLoadCertificate or SSLFailedToLoadPrivateKey when
    /// the identity cannot be loaded or the key does not match the
    /// certificate; a later call tries again. Safe from any thread.
    std::shared_ptr<boost::asio::ssl::context> ssl_context();

    /// Prepares one client connection made from ssl_context(): with an
    /// expected host name, sends it as SNI (DNS names only) and fails the
    /// handshake when the server certificate does not match it. Returns
    /// false when the name cannot be set. Does nothing for a server.
    bool prepare_connection(SSL* ssl) const;

private:
    std::shared_ptr<boost::asio::ssl::context> make_context() const;

    const Role role_;
    const Identity identity_;
    const CaCertList ca_certs_;
    const std::optional<std::string> expected_host_name_;

    std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace korvel
