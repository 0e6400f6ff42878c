#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "net/openssl_handles.hpp"

namespace korvel {

/// Largest certificate, key or PKCS#12 file read; a larger file is refused
/// rather than read into memory.
inline constexpr std::size_t MAX_TLS_FILE_SIZE = 4 * 1024 * 1024;

/// The whole content of a TLS file, or no value with `error` set to the
/// reason ("Permission denied", "Is a directory", a size over the limit).
std::optional<std::string> read_tls_file(const std::string& path, std::string& error);

/// A certificate and the certificates that follow it in its PEM file.
struct PemCertificateChain {
    X509Ref certificate;
    std::vector<X509Ref> chain;  ///< further CERTIFICATE blocks, in file order
};

/// The first PEM certificate of `path` and, after it, every further
/// certificate block of the file. Throws SSLFailedToLoadCertificate (no
/// message) when the file cannot be read, holds no certificate block, or
/// any certificate block is damaged.
PemCertificateChain load_pem_certificate_chain(const std::string& path);

/// The PEM private key of `path`, decrypted with `password` when given.
/// Throws SSLFailedToLoadPrivateKey (no message) when the file cannot be
/// read or parsed, when an encrypted key has no or a wrong password, and
/// when a password is given for a key that is not encrypted.
EvpPkeyRef load_pem_private_key(const std::string& path, const std::optional<std::string>& password);

/// A client identity from a PKCS#12 file.
struct Pkcs12Identity {
    X509Ref certificate;
    EvpPkeyRef private_key;
};

/// The certificate and key of the PKCS#12 file `path`; further
/// certificates in it are not used. Throws SSLFailedToLoadPrivateKey
/// "Failed to load the PKCS#12 file." (unreadable, damaged, wrong password),
/// SSLFailedToLoadPrivateKey "PKCS#12 file did not include a private key."
/// or SSLFailedToLoadCertificate "PKCS#12 file did not include a certificate.".
Pkcs12Identity load_pkcs12_identity(const std::string& path, const std::optional<std::string>& password);

}  // namespace korvel
