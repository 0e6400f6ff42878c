#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/model/ldap_auth_source_config.hpp"
#include "ldap_proxy/ldap_proxy_ldap_client.hpp"
#include "logging/abstract_logger.hpp"
#include "net/ldap_connection.hpp"

namespace korvel {

/// Opens the upstream connection of one LDAP proxy client: tries the proxy
/// server's LDAP sources in their order, once each, and completes with the
/// first that accepts the connection.
///
/// For every source tried, `on_source_chosen` hears it first (it becomes the
/// active source whatever the outcome, so after a failed walk the last source
/// is active). When the listener's transport is "ssl" or "starttls", the
/// client TLS context is built anew from the source's settings (CA
/// directory, host-name check, client identity) at every attempt. The
/// connection itself follows the source's transport: LDAPS for "ssl", plain
/// TCP otherwise; a "starttls" connection is upgraded by
/// LdapProxyLdapClient::start_tls, never on its own. The TCP connection (and
/// the LDAPS handshake) must succeed within the source's timeout.
///
/// A failed attempt is logged as a warning and the next source is tried on a
/// later turn of the loop; when none is left, the walk fails with
/// LdapProxyException "All auth sources are unavailable.".
///
/// Runs on the executor's loop. A walk keeps itself alive until it completes
/// (at the latest after every source's connect time limit), even when the
/// factory goes first.
class LdapProxyLdapClientFactory {
public:
    using SourceChosen = std::function<void(std::shared_ptr<const LdapAuthSourceConfig> source)>;
    using ClientDone = std::function<void(std::exception_ptr error, std::shared_ptr<LdapProxyLdapClient> client)>;

    LdapProxyLdapClientFactory(boost::asio::any_io_executor executor,
                               std::vector<std::shared_ptr<const LdapAuthSourceConfig>> sources,
                               LdapTransport transport, LoggerPtr logger, bool dev_debug,
                               SourceChosen on_source_chosen);

    /// Walks the sources from the first and completes once, from the loop,
    /// with the connected client or the failure.
    void client_connector(ClientDone done);

    /// The short description of a connect failure that follows "Connection to
    /// HOST:PORT failed." in the warning, or empty when there is none.
    /// Given for ConnectionFailure errors of the TCP connect: a refusal or
    /// another socket error ("Connection refused."), or a connect that ran
    /// out of time ("Connection failed due to exceeded timeout."), taken
    /// from LdapConnection's message without its "Could not connect to
    /// HOST:PORT: " or "LDAP: " lead and ending with a full stop. Name
    /// resolution and TLS failures get none: their reason is in the debug
    /// line alone.
    static std::string connect_failure_description(const std::exception_ptr& error);

private:
    struct Walk;

    boost::asio::any_io_executor executor_;
    std::vector<std::shared_ptr<const LdapAuthSourceConfig>> sources_;
    LdapTransport transport_;
    LoggerPtr logger_;
    bool dev_debug_;
    SourceChosen on_source_chosen_;
};

}  // namespace korvel
