/*
 * Tries a list of LDAP sources one after another until one connection opens, then hands the
 * finished client to a callback. Control runs from client_connector() to Walk::attempt(), which
 * prepares the TLS context and options and starts the connect; connected() then completes the walk
 * or calls next(), which posts another attempt. A failure while preparing goes to next() as well,
 * so bad settings cost one source and not the walk. The state of a walk sits in a shared Walk
 * object that its pending callbacks own, while the factory just holds the settings copied into it.
 */
#include "ldap_proxy/ldap_proxy_ldap_client_factory.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

#include "constants/enums.hpp"
#include "constants/string_enum.hpp"
#include "exceptions/base_error.hpp"
#include "exceptions/connection_failure.hpp"
#include "exceptions/ldap_proxy_exception.hpp"
#include "net/ca_cert_loader.hpp"
#include "net/tls_context_builders.hpp"

namespace korvel {
namespace {

// Both leads are matched against the text of a ConnectionFailure in connect_failure_description().
// They must stay equal to the wording LdapConnection uses, or the warning silently loses its short
// reason.
constexpr std::string_view CONNECT_FAILED_LEAD = "Could not connect to ";
constexpr std::string_view LDAP_LEAD = "LDAP: ";

std::string host_of(const LdapAuthSourceConfig& source) { return source.host.value_or(""); }

std::string port_of(const LdapAuthSourceConfig& source) {
    return source.port ? std::to_string(*source.port) : std::string();
}

// Serves log text, so absent settings do not fail: a source with port 389 and no host gives
// ":389", which lets attempt() name a source that connection_options() has refused.
std::string address_of(const LdapAuthSourceConfig& source) { return host_of(source) + ":" + port_of(source); }

std::string kind_and_text(const std::exception_ptr& error) {
    return error_kind(error) + ": " + error_message(error);
}

/// The client TLS context of one attempt on `source`, its settings read anew.
std::shared_ptr<TlsContext> build_tls_context(const LdapAuthSourceConfig& source, AbstractLogger& logger) {
    CaCertList ca_certs;
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no directory instead
    // of throwing. The context is then built with an empty CA list and the attempt continues.
    if (std::filesystem::is_directory(source.ca_certs_dir_path, ec)) {
        ca_certs = load_certs_from_directory(source.ca_certs_dir_path, logger);
    } else {
        logger.warning("CA certs directory does not exist under the path: " + source.ca_certs_dir_path +
                       ". They will be omitted in SSL/TLS communication.");
    }
    std::shared_ptr<TlsContext> context =
        source.tls_verify_hostname
            ? build_client_ssl_context_with_hostname_verification(
                  *source.tls_verify_hostname, ca_certs, source.client_cert_path, source.client_pkey_path,
                  source.client_pkey_password, source.client_p12_path, source.client_p12_password)
            : build_client_ssl_context_without_hostname_verification(ca_certs);
    try {
        // identity files are read now, so that a bad one is reported with this attempt
        context->ssl_context();
    } catch (...) {
        // the attempt goes on: its handshake fails with the same error
        logger.error(
            "Invalid SSL configuration. Make sure that your certificate and private key are valid and matching each "
            "other. Error was: " +
            kind_and_text(std::current_exception()));
    }
    return context;
}

// Throws LdapProxyException when the source has no usable host or port. attempt() calls this
// inside its try block and answers the exception by moving to the next source.
LdapConnection::Options connection_options(const LdapAuthSourceConfig& source, std::shared_ptr<TlsContext> tls) {
    if (!source.host || source.host->empty()) {
        throw LdapProxyException("No host is configured for the auth source " + source.name + ".");
    }
    // A missing port becomes 0 and fails the same range check as a bad one. The check has to
    // precede the cast to 16 bits, which would turn 70000 into 4464 without any error.
    const std::int64_t port = source.port.value_or(0);
    if (port < 1 || port > 65535) {
        throw LdapProxyException("Invalid port: " + std::to_string(port) + " for the auth source " + source.name +
                                 ". The port must be between 1 and 65535.");
    }
    LdapConnection::Options options;
    options.host = *source.host;
    options.port = static_cast<std::uint16_t>(port);
    // StartTLS is asked for by the proxy when its own client asks for it
    options.transport = source.transport_type == TransportType::SSL ? LdapTransport::ssl : LdapTransport::plain;
    options.tls = std::move(tls);
    options.connect_timeout = std::chrono::seconds(source.timeout);
    return options;
}

}  // namespace

// One run over the sources, with its own copies and its own position, so several runs of one
// factory do not disturb each other. It must be created with make_shared, because its callbacks
// take shared_from_this().
struct LdapProxyLdapClientFactory::Walk : std::enable_shared_from_this<Walk> {
    boost::asio::any_io_executor executor;
    std::vector<std::shared_ptr<const LdapAuthSourceConfig>> sources;
    LdapTransport transport = LdapTransport::plain;
    LoggerPtr logger;
    bool dev_debug = false;
    SourceChosen on_source_chosen;
    ClientDone done;
    // Position of the source being tried; it reaches sources.size() when none is left.
    std::size_t index = 0;

    void attempt();
    void next();
    void connected(const std::shared_ptr<LdapProxyLdapClient>& client, std::exception_ptr error);
};

// Ends in one of three ways: a posted failure when the list is exhausted, next() when preparing
// threw, or a connect whose completion calls connected(). Each of them holds a shared pointer to
// the walk, which keeps it alive between turns.
void LdapProxyLdapClientFactory::Walk::attempt() {
    if (index >= sources.size()) {
        logger->warning("All auth sources servers are unavailable.");
        // from a later turn even when there was no source at all
        boost::asio::post(executor, [self = shared_from_this()] {
            self->done(std::make_exception_ptr(LdapProxyException("All auth sources are unavailable.")), nullptr);
        });
        return;
    }
    const auto source = sources[index];
    if (on_source_chosen) on_source_chosen(source);

    std::shared_ptr<TlsContext> tls;
    std::unique_ptr<LdapConnection> connection;
    try {
        // Decided by the listener's transport, not the source's: behind a "starttls" listener the
        // upstream connection opens without TLS but needs this context for its later upgrade.
        if (transport == LdapTransport::ssl || transport == LdapTransport::starttls) {
            tls = build_tls_context(*source, *logger);
        }
        if (dev_debug) {
            logger->debug("Attempting connection to " + address_of(*source) + " with transport type " +
                          std::string(enum_value(source->transport_type)));
        }
        // The context is passed as a copy because the client built below must hold the same one.
        connection = std::make_unique<LdapConnection>(executor, connection_options(*source, tls));
    } catch (...) {
        logger->warning("Failed to build endpoint for " + address_of(*source) + ": " +
                        kind_and_text(std::current_exception()));
        next();
        return;
    }
    // Taken before the pointer is moved into the client. The move changes the owner and not the
    // object's address, so the reference stays valid for the connect() call.
    LdapConnection& opening = *connection;
    auto client = std::make_shared<LdapProxyLdapClient>(std::move(connection), std::move(tls), source, logger);
    // until the connect completes, its completion owns the client and this walk
    opening.connect([self = shared_from_this(), client](std::exception_ptr error) {
        self->connected(client, std::move(error));
    });
}

// On success the client goes to done() and the walk ends. On failure no copy is kept here, and the
// next source gets a client of its own.
void LdapProxyLdapClientFactory::Walk::connected(const std::shared_ptr<LdapProxyLdapClient>& client,
                                                 std::exception_ptr error) {
    const std::string address = address_of(*client->source());
    if (!error) {
        logger->debug("Successfully connected to " + address);
        done(nullptr, client);
        return;
    }
    std::string message = "Connection to " + address + " failed.";
    const std::string description = connect_failure_description(error);
    if (!description.empty()) message += " " + description;
    if (dev_debug) message += "\nReason: " + kind_and_text(error);
    logger->warning(message);
    next();
}

void LdapProxyLdapClientFactory::Walk::next() {
    ++index;
    // never by recursion: each source is tried on a turn of its own
    boost::asio::post(executor, [self = shared_from_this()] { self->attempt(); });
}

LdapProxyLdapClientFactory::LdapProxyLdapClientFactory(
    boost::asio::any_io_executor executor, std::vector<std::shared_ptr<const LdapAuthSourceConfig>> sources,
    LdapTransport transport, LoggerPtr logger, bool dev_debug, SourceChosen on_source_chosen)
    : executor_(std::move(executor)),
      sources_(std::move(sources)),
      transport_(transport),
      logger_(std::move(logger)),
      dev_debug_(dev_debug),
      on_source_chosen_(std::move(on_source_chosen)) {}

// Each call starts a new walk at index 0. The local pointer is its sole owner until attempt()
// hands a shared pointer to a posted task or to the connect.
void LdapProxyLdapClientFactory::client_connector(ClientDone done) {
    auto walk = std::make_shared<Walk>();
    walk->executor = executor_;
    walk->sources = sources_;
    walk->transport = transport_;
    walk->logger = logger_;
    walk->dev_debug = dev_debug_;
    walk->on_source_chosen = on_source_chosen_;
    walk->done = std::move(done);
    walk->attempt();
}

std::string LdapProxyLdapClientFactory::connect_failure_description(const std::exception_ptr& error) {
    std::string text;
    try {
        if (!error) return {};
        // Rethrowing is how the type held in the exception_ptr is found out; anything but a
        // ConnectionFailure yields an empty description.
        std::rethrow_exception(error);
    } catch (const ConnectionFailure& e) {
        text = e.what();
    } catch (...) {
        return {};
    }
    std::string_view view = text;
    // The search for ": " starts behind the lead, and the colon before the port has no space after
    // it. "Could not connect to host:389: Connection refused" is therefore cut to "Connection
    // refused" and returned as "Connection refused.".
    if (view.starts_with(CONNECT_FAILED_LEAD)) {
        // "Could not connect to HOST:PORT: why"; the address holds no ": "
        const auto separator = view.find(": ", CONNECT_FAILED_LEAD.size());
        if (separator == std::string_view::npos) return {};
        view.remove_prefix(separator + 2);
    } else if (view.starts_with(LDAP_LEAD)) {
        view.remove_prefix(LDAP_LEAD.size());
    } else {
        return {};
    }
    while (!view.empty() && (view.back() == ' ' || view.back() == '.')) view.remove_suffix(1);
    // A text made of nothing but dots and spaces is trimmed away completely and counts as no
    // description, rather than being returned as a lone full stop.
    if (view.empty()) return {};
    return std::string(view) + ".";
}

}  // namespace korvel
