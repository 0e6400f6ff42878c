#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <exception>
#include <functional>
#include <string>

#include "auth/clients/entra_token_client.hpp"
#include "config/model/entra_auth_source_config.hpp"
#include "logging/abstract_logger.hpp"

namespace korvel {

/// Checks a user's password against Entra ID with the OAuth2 resource-owner
/// password grant: a token means the password is right (the token itself is
/// discarded). One confidential client, made once, serves every login.
class EntraROPCAuthSource {
public:
    /// Runs once on the loop: no error when the password is right, else
    /// InvalidCredentialsException ("invalid_grant") or a ConnectionFailure.
    using Done = std::function<void(std::exception_ptr error)>;

    /// HTTPS calls verify the server against the system's trust store (which
    /// honours SSL_CERT_FILE) unless KORVEL_VERIFY_SSL is "false".
    EntraROPCAuthSource(boost::asio::any_io_executor executor, const EntraAuthSourceConfig& source, LoggerPtr logger);
    EntraROPCAuthSource(boost::asio::any_io_executor executor, const EntraAuthSourceConfig& source, LoggerPtr logger,
                        HttpTlsOptions tls);

    void verify(const std::string& username, const std::string& password, Done done) const;

    const std::string tenant_id;
    const std::string client_id;
    const EntraTokenClient& oauth_client() const { return client_; }

private:
    LoggerPtr logger_;
    EntraTokenClient client_;
};

}  // namespace korvel
