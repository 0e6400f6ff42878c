/*
 * Matches a server's identity against an expected name, either on a certificate in hand or by
 * setting up a connection so that OpenSSL does it while verifying the peer. Both ways split
 * addresses from DNS names with the same test and use the same flags for DNS names, so their rules
 * agree. The connection has to be set up before its handshake.
 */
#include "net/tls_host_name_check.hpp"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace korvel {
namespace {

// Partial wildcards ("w*.example.com") are not allowed by RFC 6125's usual
// rule, and the common name is a fallback the rule has deprecated.
constexpr unsigned int HOST_CHECK_FLAGS = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;

}  // namespace

bool is_ip_address_literal(std::string_view name) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(name), ec);
    return !ec;
}

bool certificate_matches_host(X509* cert, const std::string& expected_name) {
    if (cert == nullptr || expected_name.empty()) return false;
    if (is_ip_address_literal(expected_name)) return X509_check_ip_asc(cert, expected_name.c_str(), 0) == 1;
    return X509_check_host(cert, expected_name.data(), expected_name.size(), HOST_CHECK_FLAGS, nullptr) == 1;
}

bool require_host_name(SSL* ssl, const std::string& expected_name) {
    if (ssl == nullptr || expected_name.empty()) return false;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Returns before the SNI call, since SNI carries DNS names only.
    if (is_ip_address_literal(expected_name)) return X509_VERIFY_PARAM_set1_ip_asc(param, expected_name.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, HOST_CHECK_FLAGS);
    if (X509_VERIFY_PARAM_set1_host(param, expected_name.c_str(), expected_name.size()) != 1) return false;
    return SSL_set_tlsext_host_name(ssl, expected_name.c_str()) == 1;
}

}  // namespace korvel
