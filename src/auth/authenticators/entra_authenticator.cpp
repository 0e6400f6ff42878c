/*
 * Checks the first factor against Entra ID and, when it succeeds, hands the login to the second
 * factor. authenticate_with_2fa() picks the user name and calls authenticate(), which completes
 * with the name to be used as the e-mail address. Results arrive through callbacks, which hold
 * shared pointers to what they need after the call has returned.
 */
#include "auth/authenticators/entra_authenticator.hpp"

#include <utility>

#include "auth/handlers/abstract_ldap_replier.hpp"
#include "exceptions/entra_username_format_error.hpp"
#include "utils/bind_identity.hpp"

namespace korvel {

// The executor is taken through `this->`, because the parameter of the same name has already been
// moved from. The logger is copied into the source first and moved into its member last, which
// follows the order in which the members are declared.
EntraAuthenticator::EntraAuthenticator(const EntraAuthSourceConfig& source,
                                       std::shared_ptr<KorvelAuthenticator> korvel_authenticator, LoggerPtr logger)
    : korvel_authenticator(std::move(korvel_authenticator)),
      append_domain(source.append_domain),
      entra_auth_source(
          std::make_shared<const EntraROPCAuthSource>(this->korvel_authenticator->executor(), source, logger)),
      logger(std::move(logger)) {}

EntraAuthenticator::EntraAuthenticator(const EntraAuthSourceConfig& source,
                                       std::shared_ptr<KorvelAuthenticator> korvel_authenticator, LoggerPtr logger,
                                       HttpTlsOptions tls)
    : korvel_authenticator(std::move(korvel_authenticator)),
      append_domain(source.append_domain),
      entra_auth_source(std::make_shared<const EntraROPCAuthSource>(this->korvel_authenticator->executor(), source,
                                                                    logger, std::move(tls))),
      logger(std::move(logger)) {}

void EntraAuthenticator::authenticate(const std::string& username, const std::string& password, EmailDone done) {
    // The completed name is used throughout: for the log, the password check and the result.
    std::string name = apply_entra_append_domain(username, append_domain);
    logger->info("User " + name + " started Entra ID authentication.");
    // the source outlives the call: the completion holds it
    entra_auth_source->verify(name, password, [name, source = entra_auth_source,
                                               done = std::move(done)](std::exception_ptr error) {
        if (error) {
            done(std::move(error), {});
            return;
        }
        // Looked at only after the password was accepted. A name without "@" cannot serve as the
        // e-mail address of the second factor, so the login still ends with an error: "jdoe" with
        // no domain to append fails here.
        if (name.find('@') == std::string::npos) {
            done(std::make_exception_ptr(EntraUsernameFormatError(
                     "Username '" + name +
                     "' is not in email format. Entra authentication requires email-formatted usernames or "
                     "append_domain on the Entra auth source.")),
                 {});
            return;
        }
        done(nullptr, name);
    });
}

void EntraAuthenticator::authenticate_with_2fa(const ReplierPtr& replier, const AppendMode& append_mode,
                                               UserGate::Pass pass, Done done) {
    // The Entra name of an LDAP replier wins only when it is not empty; otherwise the replier's
    // plain user name stays.
    std::string username = replier->username();
    if (const auto* ldap = dynamic_cast<const AbstractLdapReplier*>(replier.get())) {
        if (!ldap->entra_username().empty()) username = ldap->entra_username();
    }
    authenticate(username, append_mode.password,
                 [korvel = korvel_authenticator, replier, append_mode, pass, done](std::exception_ptr error,
                                                                                   std::string email) {
                     if (error) {
                         done(std::move(error));
                         return;
                     }
                     korvel->authenticate(std::move(email), replier, append_mode, std::nullopt, std::nullopt, pass);
                     // Reports that the first factor passed and the second was handed over, not
                     // that the login succeeded; the second factor has the replier to answer
                     // through.
                     done(nullptr);
                 });
}

}  // namespace korvel
