/*
 * Checks the first factor by connecting to an LDAP directory and authenticating the user there,
 * then hands the login to the second factor. The settings, with any CA certificates, are prepared
 * once in the constructor and shared by later logins, while authenticate() makes a new connection
 * for each check. The e-mail address the client reports is what the second factor works with.
 */
#include "auth/authenticators/ldap_authenticator.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "auth/clients/ldap_client_factory.hpp"
#include "net/ca_cert_loader.hpp"

namespace korvel {
namespace {

// Takes the settings by value and returns them completed, so the caller can store the result as
// constant.
LdapSourceSettings with_ca_certs(LdapSourceSettings settings, const std::string& ca_certs_dir_path,
                                 AbstractLogger& logger) {
    // A plain connection has no use for certificates, so the directory is neither read nor warned
    // about.
    if (settings.transport_type == LdapTransport::plain) return settings;
    // With an error code the test does not throw; a path that cannot be examined counts as a
    // missing directory, which only logs a warning.
    std::error_code ec;
    if (std::filesystem::is_directory(ca_certs_dir_path, ec)) {
        settings.ca_certs = load_certs_from_directory(ca_certs_dir_path, logger);
    } else {
        logger.warning("CA certs directory does not exist under the path: " + ca_certs_dir_path +
                       ". They will be omitted in SSL/TLS communication.");
    }
    return settings;
}

}  // namespace

// The certificates are loaded through the `logger` member, as the parameter has been moved from;
// the member therefore has to be initialised before `settings_`. Certificates added to the
// directory later are not seen by this object.
LdapAuthenticator::LdapAuthenticator(LdapSourceSettings settings, const std::string& ca_certs_dir_path,
                                     std::shared_ptr<KorvelAuthenticator> korvel_authenticator, LoggerPtr logger)
    : korvel_authenticator(std::move(korvel_authenticator)),
      logger(std::move(logger)),
      settings_(std::make_shared<const LdapSourceSettings>(
          with_ca_certs(std::move(settings), ca_certs_dir_path, *this->logger))) {}

void LdapAuthenticator::authenticate(const std::string& username, const std::string& password, EmailDone done) {
    logger->info("User " + username + " started authentication.");
    LDAPClientFactory factory(korvel_authenticator->executor(), settings_, logger);
    factory.connect_to_ldap([username, password, done = std::move(done)](std::exception_ptr error,
                                                                         std::shared_ptr<LDAPClient> client) {
        if (error) {
            done(std::move(error), {});
            return;
        }
        // The callback holds the client, so the connection object lives until the check is over
        // and the Unbind can still be sent.
        client->authenticate(username, password, [client, done](std::exception_ptr error, std::string email) {
            // the connection ends with an Unbind whatever the outcome
            client->send_unbind_request();
            done(std::move(error), std::move(email));
        });
    });
}

void LdapAuthenticator::authenticate_with_2fa(const ReplierPtr& replier, const AppendMode& append_mode,
                                              UserGate::Pass pass, Done done) {
    // the pass travels with the check: the user's gate stays shut until the
    // second factor has taken over or the login has failed
    authenticate(replier->username(), append_mode.password,
                 [korvel = korvel_authenticator, replier, append_mode, pass, done](std::exception_ptr error,
                                                                                   std::string email) {
                     if (error) {
                         // A failed first factor ends here, and the second factor is never
                         // started.
                         done(std::move(error));
                         return;
                     }
                     korvel->authenticate(std::move(email), replier, append_mode, std::nullopt, std::nullopt, pass);
                     // Means only that the second factor has been handed the login; its outcome
                     // does not pass through `done`.
                     done(nullptr);
                 });
}

}  // namespace korvel
