// Loading of own certificates, keys and PKCS#12 identities, seen through the
// context builders that use them: each row names the files given and the
// exact error (or "ok") that asking for the OpenSSL context gives.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "exceptions/base_error.hpp"
#include "exceptions/korvel_exception.hpp"
#include "net/tls_certificate_loader.hpp"
#include "net/tls_context_builders.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// Not ASCII, to show the password is used as UTF-8 bytes.
const string KEY_PASSWORD = "s3cret-p\xc3\xa4ss";
const string P12_PASSWORD = "p12-\xc3\xa9t\xc3\xa9";

// Writes the certificate and key files once for the suite; tests name them by bare file name and
// path() makes the full path. The directory is shared, so a test that adds a file needs a name of
// its own, as chain_file.pem has.
class IdentityFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const test::TestPki pki = test::make_test_pki("DNS:localhost");
        const test::TestPki other = test::reissue_server_cert(pki, "DNS:other");
        const auto& d = *dir_;
        d.write("cert.pem", pki.server_cert);
        d.write("key.pem", pki.server_key);
        d.write("key_encrypted.pem", test::encrypt_key_pem(pki.server_key, KEY_PASSWORD));
        d.write("other_key.pem", other.server_key);
        d.write("cert_and_key.pem", pki.server_cert + pki.server_key);
        d.write("key_then_cert.pem", pki.server_key + pki.server_cert);
        d.write("identity.p12", test::make_pkcs12(pki.server_cert, pki.server_key, P12_PASSWORD, pki.ca_cert));
        d.write("identity_no_password.p12", test::make_pkcs12(pki.server_cert, pki.server_key, nullopt));
        // This container and the next open with the right password but lack one half each, so
        // their rows reach the "did not include" messages and not the general load failure.
        d.write("certs_only.p12", test::make_pkcs12(pki.server_cert, "", P12_PASSWORD));
        d.write("key_only.p12", test::make_pkcs12("", pki.server_key, P12_PASSWORD));
        d.write("empty.pem", "");
        // The explicit length 7 is needed because the literal has zero bytes inside; without it
        // the string would stop after three bytes.
        d.write("binary.pem", string("\x30\x82\x01\x00\x00\xff\xfe", 7) + string(500, '\0'));
        // Putting '!', which base64 does not use, in the middle spoils the body while the BEGIN
        // and END lines stay, so the block is still found as a certificate and has to fail when
        // decoded.
        string damaged = pki.server_cert;
        damaged[damaged.size() / 2] = '!';
        d.write("damaged.pem", damaged);
        // a good first block followed by a damaged one
        d.write("damaged_chain.pem", pki.server_cert + damaged);
        // A good certificate comes first and the padding alone is as long as the limit, so size is
        // the one reason to refuse this file.
        d.write("huge.pem", pki.server_cert + string(MAX_TLS_FILE_SIZE, '\n'));
        std::filesystem::create_directory(d.path() / "directory.pem");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // An absent name stays absent, so the builder sees a missing argument and not the path of the
    // directory. The file need not exist: "absent.pem" gives a path that leads nowhere, which the
    // missing-file rows rely on.
    static optional<string> path(const optional<string>& name) {
        if (!name) return nullopt;
        return (dir_->path() / *name).string();
    }

    static test::TempDir* dir_;
};

test::TempDir* IdentityFiles::dir_ = nullptr;

// One client context to build: cert, key and p12 are file names for path(), while passwords go in
// unchanged. Rows are filled by position and the five middle fields share one type, so swapping
// them still compiles and silently changes what the rows mean.
struct IdentityCase {
    const char* label;
    optional<string> cert;
    optional<string> key;
    optional<string> key_password;
    optional<string> p12;
    optional<string> p12_password;
    string expected;  // "ok" or the rendered error
};

// A PEM failure tells by its type whether the certificate or the key was at fault. A PKCS#12 file
// that cannot be opened is reported under the private key type, for a wrong password, a missing
// file or a file of another format alike.
const string NO_CERT = "SSLFailedToLoadCertificate('')";
const string NO_KEY = "SSLFailedToLoadPrivateKey('')";
const string P12_FAILED = "SSLFailedToLoadPrivateKey('Failed to load the PKCS#12 file.')";

// The rows copy the constants above during static initialisation, which runs from top to bottom
// within a file, so those strings must stay defined before this table. The last two rows break two
// rules at once, half a PEM pair and a PKCS#12 file beside it; the expected text fixes that the
// second one is reported.
const IdentityCase IDENTITY_CASES[] = {
    {"no identity", nullopt, nullopt, nullopt, nullopt, nullopt, "ok"},
    {"PEM pair", "cert.pem", "key.pem", nullopt, nullopt, nullopt, "ok"},
    {"encrypted key with its password", "cert.pem", "key_encrypted.pem", KEY_PASSWORD, nullopt, nullopt, "ok"},
    {"certificate and key in one file", "cert_and_key.pem", "cert_and_key.pem", nullopt, nullopt, nullopt, "ok"},
    {"key block before the certificate", "key_then_cert.pem", "key_then_cert.pem", nullopt, nullopt, nullopt, "ok"},
    {"encrypted key without password", "cert.pem", "key_encrypted.pem", nullopt, nullopt, nullopt, NO_KEY},
    {"encrypted key with wrong password", "cert.pem", "key_encrypted.pem", "wrong", nullopt, nullopt, NO_KEY},
    {"password for a plain key", "cert.pem", "key.pem", KEY_PASSWORD, nullopt, nullopt, NO_KEY},
    {"key of another certificate", "cert.pem", "other_key.pem", nullopt, nullopt, nullopt, NO_KEY},
    {"missing key file", "cert.pem", "absent.pem", nullopt, nullopt, nullopt, NO_KEY},
    {"certificate file as key", "cert.pem", "cert.pem", nullopt, nullopt, nullopt, NO_KEY},
    {"missing certificate file", "absent.pem", "key.pem", nullopt, nullopt, nullopt, NO_CERT},
    {"key file as certificate", "key.pem", "key.pem", nullopt, nullopt, nullopt, NO_CERT},
    {"empty certificate file", "empty.pem", "key.pem", nullopt, nullopt, nullopt, NO_CERT},
    {"binary certificate file", "binary.pem", "key.pem", nullopt, nullopt, nullopt, NO_CERT},
    {"damaged certificate block", "damaged.pem", "key.pem", nullopt, nullopt, nullopt, NO_CERT},
    {"damaged block after the certificate", "damaged_chain.pem", "key.pem", nullopt, nullopt, nullopt, NO_CERT},
    {"certificate file over the size limit", "huge.pem", "key.pem", nullopt, nullopt, nullopt, NO_CERT},
    {"directory as certificate file", "directory.pem", "key.pem", nullopt, nullopt, nullopt, NO_CERT},
    {"empty key file", "cert.pem", "empty.pem", nullopt, nullopt, nullopt, NO_KEY},
    {"binary key file", "cert.pem", "binary.pem", nullopt, nullopt, nullopt, NO_KEY},
    {"PKCS#12 with its password", nullopt, nullopt, nullopt, "identity.p12", P12_PASSWORD, "ok"},
    {"PKCS#12 without password", nullopt, nullopt, nullopt, "identity_no_password.p12", nullopt, "ok"},
    {"PKCS#12 with wrong password", nullopt, nullopt, nullopt, "identity.p12", "wrong", P12_FAILED},
    {"PKCS#12 missing its password", nullopt, nullopt, nullopt, "identity.p12", nullopt, P12_FAILED},
    {"PKCS#12 file missing", nullopt, nullopt, nullopt, "absent.p12", nullopt, P12_FAILED},
    {"PEM file as PKCS#12", nullopt, nullopt, nullopt, "cert.pem", nullopt, P12_FAILED},
    {"empty PKCS#12 file", nullopt, nullopt, nullopt, "empty.pem", nullopt, P12_FAILED},
    {"PKCS#12 of certificates only", nullopt, nullopt, nullopt, "certs_only.p12", P12_PASSWORD,
     "SSLFailedToLoadPrivateKey('PKCS#12 file did not include a private key.')"},
    {"PKCS#12 of a key only", nullopt, nullopt, nullopt, "key_only.p12", P12_PASSWORD,
     "SSLFailedToLoadCertificate('PKCS#12 file did not include a certificate.')"},
    {"certificate without key", "cert.pem", nullopt, nullopt, nullopt, nullopt,
     "SSLNeitherOrBothException('Both cert_path and pkey_path must be provided together.')"},
    {"key without certificate", nullopt, "key.pem", nullopt, nullopt, nullopt,
     "SSLNeitherOrBothException('Both cert_path and pkey_path must be provided together.')"},
    {"PKCS#12 with a certificate path", "cert.pem", nullopt, nullopt, "identity.p12", P12_PASSWORD,
     "SSLNeitherOrBothException('Provide either PEM cert/key pair or PKCS#12 file, not both.')"},
    {"PKCS#12 with a key path", nullopt, "key.pem", nullopt, "identity.p12", P12_PASSWORD,
     "SSLNeitherOrBothException('Provide either PEM cert/key pair or PKCS#12 file, not both.')"},
};

TEST_F(IdentityFiles, ClientIdentityLoadsOrFailsWithItsExactError) {
    for (const IdentityCase& c : IDENTITY_CASES) {
        SCOPED_TRACE(c.label);
        // Stays "ok" unless something throws, so a row that expects an error also fails when the
        // context builds without one.
        string outcome = "ok";
        try {
            // Building and asking for the context share one try block, since a fault may surface
            // in either step.
            auto context = build_client_ssl_context_with_hostname_verification(
                "localhost", {}, path(c.cert), path(c.key), c.key_password, path(c.p12), c.p12_password);
            SSL_CTX* ctx = context->ssl_context()->native_handle();
            // A certificate without its key has thrown before this point, so looking at cert and
            // p12 is enough to know that both halves must be there. In the row without an identity
            // both pointers must be null.
            const bool has_identity = c.cert.has_value() || c.p12.has_value();
            EXPECT_EQ(SSL_CTX_get0_certificate(ctx) != nullptr, has_identity);
            EXPECT_EQ(SSL_CTX_get0_privatekey(ctx) != nullptr, has_identity);
        } catch (const std::exception& e) {
            outcome = render_error(e);
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

// Fixes when a server context reports a fault: half a pair is refused by the builder, but a wrong
// key or a needless password shows only when ssl_context() is called. Those builder calls stand
// outside EXPECT_THROW, so an early throw would fail the test.
TEST_F(IdentityFiles, ServerContextChecksItsPairAtBuildAndItsFilesOnFirstUse) {
    EXPECT_THROW(build_server_ssl_context(path("cert.pem"), nullopt, nullopt), SSLNeitherOrBothException);
    EXPECT_THROW(build_server_ssl_context(nullopt, path("key.pem"), nullopt), SSLNeitherOrBothException);

    auto mismatched = build_server_ssl_context(path("cert.pem"), path("other_key.pem"), nullopt);
    EXPECT_THROW(mismatched->ssl_context(), SSLFailedToLoadPrivateKey);
    auto plain_key_with_password = build_server_ssl_context(path("cert.pem"), path("key.pem"), KEY_PASSWORD);
    EXPECT_THROW(plain_key_with_password->ssl_context(), SSLFailedToLoadPrivateKey);

    auto good = build_server_ssl_context(path("cert.pem"), path("key_encrypted.pem"), KEY_PASSWORD);
    const auto first = good->ssl_context();
    EXPECT_NE(SSL_CTX_get0_certificate(first->native_handle()), nullptr);
    // A second call must give back the context of the first and not build another.
    EXPECT_EQ(good->ssl_context(), first);
    EXPECT_EQ(SSL_CTX_get_verify_mode(first->native_handle()), SSL_VERIFY_NONE);
}

// The first certificate block becomes the certificate itself and the later ones go to chain, leaf
// side first, which is also the order in which a TLS server sends them.
TEST_F(IdentityFiles, CertificateChainKeepsFurtherBlocksInFileOrder) {
    const test::ChainPki chain = test::make_chain_pki("DNS:localhost");
    const auto file = dir_->write("chain_file.pem", chain.server_cert + chain.intermediate_cert + chain.root_cert);
    const PemCertificateChain loaded = load_pem_certificate_chain(file.string());
    ASSERT_EQ(loaded.chain.size(), 2u);
    // X509_NAME_oneline cuts a long name to the size of the buffer and ends it with a zero, so the
    // fixed array cannot overflow.
    const auto subject = [](const X509Ref& cert) {
        char buffer[256];
        X509_NAME_oneline(X509_get_subject_name(cert.get()), buffer, sizeof buffer);
        return string(buffer);
    };
    EXPECT_EQ(subject(loaded.certificate), "/CN=korvel test server");
    EXPECT_EQ(subject(loaded.chain[0]), "/CN=Korvel Test Intermediate");
    EXPECT_EQ(subject(loaded.chain[1]), "/CN=Korvel Test Root");

    const PemCertificateChain single = load_pem_certificate_chain(path("cert.pem").value());
    EXPECT_TRUE(single.chain.empty());
}

}  // namespace
}  // namespace korvel
