#pragma once

#include <memory>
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

/// A server context with `pki`'s server certificate.
std::shared_ptr<boost::asio::ssl::context> server_tls_context(const TestPki& pki);

}  // namespace korvel::test
