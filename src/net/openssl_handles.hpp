#pragma once

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace korvel {

/// A certificate with shared ownership; copies share one OpenSSL object.
using X509Ref = std::shared_ptr<X509>;
/// A private key with shared ownership.
using EvpPkeyRef = std::shared_ptr<EVP_PKEY>;
/// An ordered list of trusted authorities; empty means "use the system's
/// default trust store".
using CaCertList = std::vector<X509Ref>;

/// Takes over `cert` (which may be null) into an X509Ref.
inline X509Ref adopt_x509(X509* cert) { return X509Ref(cert, X509_free); }
/// Takes over `key` (which may be null) into an EvpPkeyRef.
inline EvpPkeyRef adopt_pkey(EVP_PKEY* key) { return EvpPkeyRef(key, EVP_PKEY_free); }

}  // namespace korvel
