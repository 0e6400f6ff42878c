/*
 * Turns a stored description of one TLS role, own certificate and trusted authorities into an
 * OpenSSL context at the first request for it. The result is cached under a mutex and handed to
 * later callers, so connections share it. Building sets the options, then the own certificate and
 * key, then verification, and a failure in the identity step throws before anything is cached. The
 * expected host name is not part of the context: it has to be set on each client connection before
 * its handshake.
 */
#include "net/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "exceptions/korvel_exception.hpp"
#include "net/tls_certificate_loader.hpp"
#include "net/tls_host_name_check.hpp"

namespace korvel {
namespace {

namespace ssl = boost::asio::ssl;

void use_key(SSL_CTX* ctx, EVP_PKEY* key) {
    // SSL_CTX_use_PrivateKey also refuses a key that does not match the
    // certificate already set, so the mismatch is reported as a key failure.
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        // SSL_get_error looks at this thread's error queue, so an entry left behind could make a
        // later TLS operation look failed.
        ERR_clear_error();
        throw SSLFailedToLoadPrivateKey("");
    }
}

void use_certificate(SSL_CTX* ctx, X509* cert) {
    if (SSL_CTX_use_certificate(ctx, cert) != 1) {
        ERR_clear_error();
        throw SSLFailedToLoadCertificate("");
    }
}

}  // namespace

TlsContext::TlsContext(Role role, Identity identity, CaCertList ca_certs, std::optional<std::string> expected_host_name)
    : role_(role),
      identity_(std::move(identity)),
      ca_certs_(std::move(ca_certs)),
      expected_host_name_(std::move(expected_host_name)) {}

std::shared_ptr<ssl::context> TlsContext::ssl_context() {
    std::lock_guard lock(mutex_);
    // Assigned only after make_context returns, so a throw leaves context_ empty. The lock is held
    // meanwhile, and concurrent first callers wait for one build.
    if (!context_) context_ = make_context();
    return context_;
}

std::shared_ptr<ssl::context> TlsContext::make_context() const {
    auto context = std::make_shared<ssl::context>(role_ == Role::server ? ssl::context::tls_server
                                                                        : ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    context->set_options(ssl::context::default_workarounds);
    // an idle connection gives its TLS read and write buffers back
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    if (const auto* pem = std::get_if<PemFiles>(&identity_)) {
        const PemCertificateChain chain = load_pem_certificate_chain(pem->cert_path);
        const EvpPkeyRef key = load_pem_private_key(pem->key_path, pem->key_password);
        // The certificate goes first: the chain certificates attach to it, and use_key compares
        // the key with it.
        use_certificate(ctx, chain.certificate.get());
        // A server sends the rest of its file as the chain, so that clients
        // knowing only the root can verify it.
        if (role_ == Role::server) {
            for (const X509Ref& cert : chain.chain) {
                if (SSL_CTX_add1_chain_cert(ctx, cert.get()) != 1) {
                    ERR_clear_error();
                    throw SSLFailedToLoadCertificate("");
                }
            }
        }
        use_key(ctx, key.get());
    } else if (const auto* p12 = std::get_if<Pkcs12File>(&identity_)) {
        const Pkcs12Identity identity = load_pkcs12_identity(p12->path, p12->password);
        use_certificate(ctx, identity.certificate.get());
        use_key(ctx, identity.private_key.get());
    }

    if (role_ == Role::server) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return context;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A list given here replaces the system's store rather than adding to it.
    if (ca_certs_.empty()) {
        SSL_CTX_set_default_verify_paths(ctx);
    } else {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (const X509Ref& cert : ca_certs_) X509_STORE_add_cert(store, cert.get());
    }
    ERR_clear_error();
    return context;
}

bool TlsContext::prepare_connection(SSL* ssl) const {
    if (role_ == Role::server || !expected_host_name_) return true;
    return require_host_name(ssl, *expected_host_name_);
}

}  // namespace korvel
