/*
 * Opens one connection for one login from the shared settings. The TLS context is built first,
 * then the connection, then the client that owns it, and only then does the connect start; its
 * result reaches the caller through the completion.
 */
#include "auth/clients/ldap_client_factory.hpp"

#include <utility>

#include "net/tls_context_builders.hpp"

namespace korvel {

LDAPClientFactory::LDAPClientFactory(boost::asio::any_io_executor executor,
                                     std::shared_ptr<const LdapSourceSettings> settings, LoggerPtr logger)
    : executor_(std::move(executor)), settings_(std::move(settings)), logger_(std::move(logger)) {}

std::shared_ptr<TlsContext> LDAPClientFactory::build_tls_context_() const {
    // A plain transport leaves the options without a TLS context.
    if (settings_->transport_type == LdapTransport::plain) return nullptr;
    std::shared_ptr<TlsContext> context =
        settings_->tls_verify_hostname
            ? build_client_ssl_context_with_hostname_verification(
                  *settings_->tls_verify_hostname, settings_->ca_certs, settings_->client_cert_path,
                  settings_->client_pkey_path, settings_->client_pkey_password, settings_->client_p12_path,
                  settings_->client_p12_password)
            : build_client_ssl_context_without_hostname_verification(settings_->ca_certs);
    // identity files are read now, for every connection, so that a bad one fails this login
    context->ssl_context();
    return context;
}

void LDAPClientFactory::connect_to_ldap(ClientDone done) {
    LdapConnection::Options options;
    options.host = settings_->host;
    options.port = settings_->port;
    options.transport = settings_->transport_type;
    options.connect_timeout = settings_->timeout;
    // A TLS setting that cannot be used ends the login here: done runs before this method returns,
    // and no connection object is made.
    try {
        options.tls = build_tls_context_();
    } catch (...) {
        done(std::current_exception(), nullptr);
        return;
    }
    auto connection = std::make_unique<LdapConnection>(executor_, std::move(options));
    // Taken before the move below. Moving the unique_ptr hands over ownership but leaves the
    // object in place, so the reference stays valid as long as the client lives.
    LdapConnection& opening = *connection;
    auto client = std::make_shared<LDAPClient>(settings_, std::move(connection), logger_);
    // the client owns the connection; until the connect completes, the completion owns the client
    opening.connect([client, done = std::move(done)](std::exception_ptr error) {
        if (error) {
            done(std::move(error), nullptr);
            return;
        }
        done(nullptr, client);
    });
}

}  // namespace korvel
