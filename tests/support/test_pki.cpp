/*
 * Creates throwaway EC P-256 certificates for TLS tests and returns them as PEM text. make_cert
 * fills in an unsigned certificate, the callers add extensions, and X509_sign comes last because
 * the signature covers everything before it. make_test_pki builds a CA with one server
 * certificate, and keeps the CA key in the result so that reissue_server_cert can sign more later;
 * make_chain_pki puts an intermediate between root and server. The remaining functions repackage
 * such PEM text as an encrypted key, a PKCS#12 bundle or a server TLS context.
 */
#include "support/test_pki.hpp"

#include <boost/asio/buffer.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace korvel::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Supplies both certificates for values that are looked up: "hash" comes from the subject's
    // key, "keyid" from the issuer's subject key identifier. A self-signed CA is passed as both.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // Stores a copy, so the original is freed below.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// The result is not signed yet. A null issuer makes a self-issued certificate, with its own
// subject as the issuer name.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool expired = false) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // The normal period runs from an hour ago to 24 hours ahead, which tolerates small clock
    // differences. The expired one runs from 48 hours to one hour ago: well formed, but over.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -48 * 3600 : -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -3600 : 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // Copied with its length before BIO_free, because data points into the BIO's buffer.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Written without a cipher; encrypt_key_pem makes the protected form.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

/// A server certificate and key signed by `ca`, stored into `pki`.
void issue_server_cert(TestPki& pki, X509* ca, EVP_PKEY* ca_key, const std::string& san, bool expired, long serial) {
    Key server_key(EVP_EC_gen("P-256"));
    check(server_key != nullptr, "key generation");
    Cert server = make_cert(server_key.get(), "korvel test server", ca, ca_key, serial, expired);
    add_extension(server.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca, NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca, NID_subject_alt_name, san.c_str());
    add_extension(server.get(), ca, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), ca_key, EVP_sha256()) > 0, "server signature");
    // Replaces just the server pair; the CA fields of pki stay as they are.
    pki.server_cert = cert_pem(server.get());
    pki.server_key = key_pem(server_key.get());
}

// Gives null for text that is not a PEM certificate, so the caller has to check where that
// matters.
Cert read_cert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

Key read_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

}  // namespace

ChainPki make_chain_pki(const std::string& san) {
    Key root_key(EVP_EC_gen("P-256"));
    Key intermediate_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    check(root_key && intermediate_key && server_key, "key generation");

    Cert root = make_cert(root_key.get(), "Korvel Test Root", nullptr, nullptr, 1);
    add_extension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Has to be on the issuer before a certificate below it is made: "keyid:always" copies this
    // value and fails without it.
    add_extension(root.get(), root.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(root.get(), root_key.get(), EVP_sha256()) > 0, "root signature");

    Cert intermediate = make_cert(intermediate_key.get(), "Korvel Test Intermediate", root.get(), root_key.get(), 2);
    // pathlen:0 lets the intermediate sign end certificates but no further CA below it.
    add_extension(intermediate.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(intermediate.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(intermediate.get(), intermediate.get(), NID_subject_key_identifier, "hash");
    add_extension(intermediate.get(), root.get(), NID_authority_key_identifier, "keyid:always");
    // Each level is signed with the key of the one above: here the root's, for the server the
    // intermediate's.
    check(X509_sign(intermediate.get(), root_key.get(), EVP_sha256()) > 0, "intermediate signature");

    Cert server = make_cert(server_key.get(), "korvel test server", intermediate.get(), intermediate_key.get(), 3);
    add_extension(server.get(), intermediate.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), intermediate.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), intermediate.get(), NID_subject_alt_name, san.c_str());
    add_extension(server.get(), intermediate.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), intermediate_key.get(), EVP_sha256()) > 0, "server signature");

    // The root and intermediate keys are not returned, so no more certificates can be issued in
    // this chain.
    return {cert_pem(root.get()), cert_pem(intermediate.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

std::string encrypt_key_pem(const std::string& key_pem_text, const std::string& password) {
    Key key = read_key(key_pem_text);
    check(key != nullptr, "reading the key");
    BIO* bio = BIO_new(BIO_s_mem());
    // Writes PKCS#8 encrypted with AES-256-CBC. The password is passed with its length, so it need
    // not end in a NUL.
    check(PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), password.data(),
                                        static_cast<int>(password.size()), nullptr, nullptr) == 1,
          "encrypting the key");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string make_pkcs12(const std::string& cert_text, const std::string& key_text,
                        const std::optional<std::string>& password, const std::string& extra_cert_pem) {
    // Empty text leaves that part out of the bundle, which allows one with only a certificate or
    // only a key.
    Cert cert = cert_text.empty() ? nullptr : read_cert(cert_text);
    Key key = key_text.empty() ? nullptr : read_key(key_text);
    STACK_OF(X509)* extra = sk_X509_new_null();
    // release() hands the certificate to the stack, which sk_X509_pop_free later frees along with
    // its elements.
    if (!extra_cert_pem.empty()) sk_X509_push(extra, read_cert(extra_cert_pem).release());
    // No password (null) and an empty one are different things in PKCS#12, hence the optional. The
    // zeros select OpenSSL's default algorithms and iteration counts.
    PKCS12* p12 = PKCS12_create(password ? password->c_str() : nullptr, "korvel test", key.get(), cert.get(),
                                sk_X509_num(extra) > 0 ? extra : nullptr, 0, 0, 0, 0, 0);
    sk_X509_pop_free(extra, X509_free);
    check(p12 != nullptr, "PKCS12_create");
    BIO* bio = BIO_new(BIO_s_mem());
    // The output is binary DER and can contain NUL bytes, so the string below is built from the
    // length.
    i2d_PKCS12_bio(bio, p12);
    PKCS12_free(p12);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

TestPki make_test_pki(const std::string& san) {
    Key ca_key(EVP_EC_gen("P-256"));
    check(ca_key != nullptr, "key generation");

    Cert ca = make_cert(ca_key.get(), "Korvel Test CA", nullptr, nullptr, 1);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    // The server fields start out empty and are filled by issue_server_cert. The CA has serial 1
    // and the server 2.
    TestPki pki{cert_pem(ca.get()), {}, {}, key_pem(ca_key.get())};
    issue_server_cert(pki, ca.get(), ca_key.get(), san, false, 2);
    return pki;
}

TestPki reissue_server_cert(const TestPki& pki, const std::string& san, bool expired) {
    BIO* cert_bio = BIO_new_mem_buf(pki.ca_cert.data(), static_cast<int>(pki.ca_cert.size()));
    Cert ca(PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr));
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(pki.ca_key.data(), static_cast<int>(pki.ca_key.size()));
    Key ca_key(PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr));
    BIO_free(key_bio);
    check(ca && ca_key, "reading the CA");
    // Works on a copy: the CA stays the same, so a client that trusts it needs no new setup, and
    // the caller's pki keeps its old server pair.
    TestPki reissued = pki;
    // Starts at 101, clear of the serials 1 and 2 from make_test_pki, and goes up with each call,
    // since one CA must not repeat a serial.
    static long serial = 100;
    issue_server_cert(reissued, ca.get(), ca_key.get(), san, expired, ++serial);
    return reissued;
}

std::shared_ptr<ssl::context> server_tls_context(const TestPki& pki) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    // The certificate goes in before the key, so OpenSSL can check that the two match. Both calls
    // parse their buffer at once, so the context does not depend on pki afterwards.
    context->use_certificate_chain(asio::buffer(pki.server_cert));
    context->use_private_key(asio::buffer(pki.server_key), ssl::context::pem);
    return context;
}

}  // namespace korvel::test
