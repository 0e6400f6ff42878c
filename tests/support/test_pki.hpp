#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace korvel::test {

/// Keys and certificates in PEM form, made at test time.
struct TestPki {
    std::string ca_cert;
    std::string server_cert;
    std::string server_key;
    std::string ca_key;
};

/// A fresh CA and a server certificate it signs for `san` (for example
/// "DNS:localhost").
TestPki make_test_pki(const std::string& san);

/// `pki` with a new server certificate and key from the same CA, for `san`;
/// with `expired` its validity ended an hour ago.
TestPki reissue_server_cert(const TestPki& pki, const std::string& san, bool expired = false);

/// A root CA, an intermediate CA signed by the root, and a server
/// certificate signed by the intermediate for `san`, in PEM form.
struct ChainPki {
    std::string root_cert;
    std::string intermediate_cert;
    std::string server_cert;
    std::string server_key;
};

/// A fresh three-level chain whose server certificate is for `san`.
ChainPki make_chain_pki(const std::string& san);

/// `key_pem` as an encrypted PKCS#8 PEM key under `password`.
std::string encrypt_key_pem(const std::string& key_pem, const std::string& password);

/// A PKCS#12 file (DER bytes) holding `cert_pem` and `key_pem`, either of
/// which may be empty to leave it out, plus `extra_cert_pem` when given;
/// without `password` it is made with no password.
std::string make_pkcs12(const std::string& cert_pem, const std::string& key_pem,
                        const std::optional<std::string>& password, const std::string& extra_cert_pem = "");

/// A server context with `pki`'s server certificate.
std::shared_ptr<boost::asio::ssl::context> server_tls_context(const TestPki& pki);

}  // namespace korvel::test
