/*
 * Runs the listening socket of one LDAP server from start-up to shutdown. The constructor prepares
 * the TLS context where the transport needs one, start() checks the port, opens the listener and
 * passes each accepted connection to the subclass's factory, and stop() undoes this. A start-up
 * failure is logged first and then thrown as StartupAbortedError. The service holds clients by
 * weak pointers, which let stop() close those still alive.
 */
#include "ldap_proxy/base_ldap_proxy_service.hpp"

#include <utility>

#include <boost/system/system_error.hpp>

#include "environment.hpp"
#include "exceptions/korvel_exception.hpp"
#include "exceptions/startup_aborted_error.hpp"
#include "net/tls_certificate_loader.hpp"
#include "net/tls_context_builders.hpp"

namespace korvel {

BaseLdapProxyService::BaseLdapProxyService(boost::asio::any_io_executor executor,
                                           std::shared_ptr<const LdapProxyServerConfig> server_config,
                                           LoggerPtr logger, LdapTransport transport_type)
    : executor_(std::move(executor)),
      server_config_(std::move(server_config)),
      logger_(std::move(logger)),
      transport_type_(transport_type) {
    // A plain transport leaves the context null; StartTLS needs it as much as LDAPS, since a
    // client may ask for the upgrade later.
    if (transport_type_ != LdapTransport::plain) server_ssl_context_ = server_ssl_context_or_exit_();
}

// The accept callback holds a raw this, so the listener has to go before the members do. In a
// destructor the call reaches this class's stop(), not a subclass's override.
BaseLdapProxyService::~BaseLdapProxyService() { stop(); }

// Returns from inside the try on success. Each handler writes its own line and falls through to
// the single throw at the end, so a failure cannot return a null context.
std::shared_ptr<boost::asio::ssl::context> BaseLdapProxyService::server_ssl_context_or_exit_() const {
    const auto& config = *server_config_;
    const std::string cert_path = config.cert_path.value_or("");
    const std::string pkey_path = config.pkey_path.value_or("");
    try {
        return build_server_ssl_context(config.cert_path, config.pkey_path, config.pkey_pass)->ssl_context();
    } catch (const SSLNeitherOrBothException&) {
        logger_->error(
            "`cert_path` and `pkey_path` are both needed for SSL configuration. Please make sure to specify both of "
            "them!");
    } catch (const SSLFailedToLoadCertificate&) {
        logger_->error("Failed to load the certificate: " + cert_path +
                       ". Make sure the file exists and is in correct `.pem` format.");
    } catch (const SSLFailedToLoadPrivateKey&) {
        // a key that loads on its own did not match the certificate
        bool key_loads = false;
        // The key is loaded a second time, alone, just to choose the message: success points to a
        // mismatch with the certificate, failure to the file or its password.
        try {
            load_pem_private_key(pkey_path, config.pkey_pass);
            key_loads = true;
        } catch (...) {
        }
        if (key_loads) {
            logger_->error(
                "Invalid SSL configuration. Make sure that your certificate and private key are valid and matching "
                "each other. Error was: SSLError: key values mismatch");
        } else {
            logger_->error("Failed to load the private key: " + pkey_path +
                           ". Make sure the file exists and is in correct `.pem` format. If it's encrypted, remember "
                           "to provide the correct password in the config file or none if it's not.");
        }
    } catch (const std::exception& e) {
        const std::string line = "Unexpected server error: " + render_error(e);
        if (environment_switches().show_stack_trace) {
            logger_->exception(line);
        } else {
            logger_->error(line);
        }
    }
    throw StartupAbortedError("The server TLS context of " + config.name + " cannot be used.");
}

void BaseLdapProxyService::check() const {
    const auto& config = *server_config_;
    // The range has to be checked before start() narrows the port to 16 bits: 70000 would wrap to
    // 4464 and listen on the wrong port. Zero is refused too, as it would let the system pick a
    // port.
    if (config.port >= 1 && config.port <= 65535) return;
    const std::string where = config.host + ":" + std::to_string(config.port);
    logger_->error("Error occurred while starting LDAP Proxy: CannotListenError: Couldn't listen on " + where +
                   ": the port is out of range.");
    throw StartupAbortedError("Couldn't listen on " + where + ": the port is out of range");
}

void BaseLdapProxyService::start() {
    // A second call while listening does nothing, so the open listener is not replaced.
    if (started_) return;
    check();
    const auto& config = *server_config_;
    // The flag is true for LDAPS alone, whose connections begin with TLS; with StartTLS the
    // context is passed but the flag stays false.
    listener_ = std::make_unique<LdapListener>(executor_, server_ssl_context_, transport_type_ == LdapTransport::ssl);
    const std::string where = config.host + ":" + std::to_string(config.port);
    std::string why;
    try {
        local_endpoint_ = listener_->listen(config.host, static_cast<std::uint16_t>(config.port));
    } catch (const boost::system::system_error& e) {
        why = e.code().message();
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) {
        logger_->error("Error occurred while starting LDAP Proxy: CannotListenError: Couldn't listen on " + where +
                       ": " + why + ".");
        // Dropping the listener returns the service to its unstarted state, so a later start()
        // begins afresh.
        listener_.reset();
        throw StartupAbortedError("Couldn't listen on " + where + ": " + why);
    }
    // The factory is built once per start, and its result serves all connections accepted until
    // the stop.
    listener_->start([this, serve = build_server_factory()](std::shared_ptr<LdapServerConnection> connection) {
        // closed ones are forgotten as new ones come
        if (connections_.size() >= 64 && connections_.size() % 64 == 0) {
            // The sweep runs when the list size is a multiple of 64. If 10 of 64 have expired, 54
            // remain and the next sweep comes at 64 again; if none have, it comes at 128. This
            // bounds the cost per accept.
            std::erase_if(connections_, [](const auto& known) { return known.expired(); });
        }
        // The copy stored here is weak, so this list does not keep a finished connection alive. It
        // must be made before the pointer is moved into serve.
        connections_.push_back(connection);
        if (metrics_) ++metrics_->ldap_connections_accepted;
        serve(std::move(connection));
    });
    started_ = true;
    logger_->info("Started listening on " + local_endpoint_.address().to_string() + ":" +
                  std::to_string(local_endpoint_.port()) + ".");
    if (config.use_append_mode) {
        logger_->info("Using append mode with separator: '" + config.append_mode_separator + "'");
    }
}

std::size_t BaseLdapProxyService::open_connections() const {
    std::size_t open = 0;
    for (const auto& known : connections_) {
        // A connection can be closed while something still holds it, so a successful lock alone
        // does not count as open.
        if (const auto connection = known.lock(); connection && connection->is_open()) ++open;
    }
    return open;
}

void BaseLdapProxyService::stop() {
    // The listener goes first, so that no client is accepted while the known ones are being
    // closed.
    if (listener_) {
        listener_->stop();
        listener_.reset();
    }
    // the clients go with the service, and each takes its directory connection along
    for (const auto& known : std::exchange(connections_, {})) {
        if (const auto connection = known.lock()) connection->close();
    }
    // The cleanup above runs in any case, but the stop line is written only after a successful
    // start, and once, even though the destructor calls stop() again.
    if (!started_) return;
    started_ = false;
    logger_->info("Stopped listening.");
}

}  // namespace korvel
