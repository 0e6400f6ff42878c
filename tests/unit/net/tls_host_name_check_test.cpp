/*
 * Checks how a certificate is matched against the host a client meant to reach. Each table row has
 * a certificate issued with the given alternative names, reads it back from PEM and compares the
 * verdict of certificate_matches_host. Names are matched against DNS entries and addresses against
 * IP entries; the last test covers how the two kinds are told apart.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <string>

#include "net/openssl_handles.hpp"
#include "net/tls_host_name_check.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

struct HostCase {
    const char* san;
    const char* expected_name;
    bool matches;
};

// A wildcard stands for exactly one whole leftmost label: *.example.com covers ldap.example.com,
// but neither a.b.example.com nor example.com, and l* does not count as one. Addresses are
// compared by value, so 2001:db8:0:0::1 equals 2001:db8::1.
const HostCase HOST_CASES[] = {
    {"DNS:ldap.example.com", "ldap.example.com", true},
    {"DNS:ldap.example.com", "LDAP.Example.COM", true},
    {"DNS:ldap.example.com", "ldap2.example.com", false},
    {"DNS:ldap.example.com", "example.com", false},
    {"DNS:other.example.com,DNS:ldap.example.com", "ldap.example.com", true},
    {"DNS:*.example.com", "ldap.example.com", true},
    {"DNS:*.example.com", "a.b.example.com", false},
    {"DNS:*.example.com", "example.com", false},
    {"DNS:l*.example.com", "ldap.example.com", false},
    {"DNS:ldap.*.com", "ldap.example.com", false},
    {"IP:192.0.2.10", "192.0.2.10", true},
    {"IP:192.0.2.10", "192.0.2.11", false},
    {"IP:2001:db8::1", "2001:db8:0:0::1", true},
    {"DNS:192.0.2.10", "192.0.2.10", false},
    {"IP:192.0.2.10", "ldap.example.com", false},
    {"DNS:ldap.example.com,IP:192.0.2.10", "192.0.2.10", true},
};

TEST(TlsHostNameCheck, MatchesSubjectAlternativeNamesByKind) {
    const test::TestPki pki = test::make_test_pki("DNS:unused");
    for (const HostCase& c : HOST_CASES) {
        SCOPED_TRACE(std::string(c.san) + " vs " + c.expected_name);
        const std::string pem = test::reissue_server_cert(pki, c.san).server_cert;
        // The BIO reads straight from pem without copying it, so pem must live until BIO_free.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        const X509Ref cert = adopt_x509(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        ASSERT_TRUE(cert);
        EXPECT_EQ(certificate_matches_host(cert.get(), c.expected_name), c.matches);
    }
}

// The name asked for equals the common name exactly, so a fallback to that field would show as a
// match.
TEST(TlsHostNameCheck, CommonNameIsNeverUsed) {
    // The test certificates carry the common name "korvel test server".
    const test::TestPki pki = test::make_test_pki("DNS:unused");
    const std::string pem = pki.server_cert;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    const X509Ref cert = adopt_x509(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    EXPECT_FALSE(certificate_matches_host(cert.get(), "korvel test server"));
}

TEST(TlsHostNameCheck, TellsAddressesFromNames) {
    EXPECT_TRUE(is_ip_address_literal("127.0.0.1"));
    EXPECT_TRUE(is_ip_address_literal("::1"));
    EXPECT_FALSE(is_ip_address_literal("localhost"));
    EXPECT_FALSE(is_ip_address_literal("1.2.3.4.example.com"));
    EXPECT_FALSE(is_ip_address_literal(""));
}

}  // namespace
}  // namespace korvel
