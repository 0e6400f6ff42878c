#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "auth/clients/ldap_client.hpp"
#include "auth/clients/ldap_source_settings.hpp"
#include "logging/abstract_logger.hpp"

namespace korvel {

/// Makes the one connection of one login to an LDAP first-factor source and
/// reports its outcome once.
class LDAPClientFactory {
public:
    using ClientDone = std::function<void(std::exception_ptr error, std::shared_ptr<LDAPClient> client)>;

    LDAPClientFactory(boost::asio::any_io_executor executor, std::shared_ptr<const LdapSourceSettings> settings,
                      LoggerPtr logger);

    /// Builds the TLS context for "starttls" and "ssl" (reading identity
    /// files again), connects and completes with the client: at once after
    /// the TCP connection (or the LDAPS handshake); with StartTLS the
    /// client's first request waits for the upgrade. Connect failures are
    /// ConnectionFailure; a TLS setting that cannot be used is passed on.
    void connect_to_ldap(ClientDone done);

private:
    std::shared_ptr<TlsContext> build_tls_context_() const;

    boost::asio::any_io_executor executor_;
    std::shared_ptr<const LdapSourceSettings> settings_;
    LoggerPtr logger_;
};

}  // namespace korvel
