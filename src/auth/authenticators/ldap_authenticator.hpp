#pragma once

#include <memory>
#include <string>

#include "auth/clients/ldap_source_settings.hpp"
#include "auth/handlers/abstract_authenticator.hpp"
#include "auth/korvel_authenticator.hpp"
#include "logging/abstract_logger.hpp"

namespace korvel {

/// A first-factor source backed by an LDAP directory (Active Directory,
/// OpenLDAP): every login opens its own connection, binds as the access
/// user, searches for the user's entry, binds with its DN and the user's
/// password, and takes the e-mail address from the entry. The connection
/// ends with an Unbind whatever the outcome.
class LdapAuthenticator : public AbstractAuthenticator, public std::enable_shared_from_this<LdapAuthenticator> {
public:
    /// For "starttls" and "ssl", loads the CA list from `ca_certs_dir_path`
    /// when that directory exists, and warns when it does not.
    LdapAuthenticator(LdapSourceSettings settings, const std::string& ca_certs_dir_path,
                      std::shared_ptr<KorvelAuthenticator> korvel_authenticator, LoggerPtr logger);

    void authenticate(const std::string& username, const std::string& password, EmailDone done) override;

    void authenticate_with_2fa(const ReplierPtr& replier, const AppendMode& append_mode, UserGate::Pass pass,
                               Done done) override;

    const LdapSourceSettings& settings() const { return *settings_; }

    const std::shared_ptr<KorvelAuthenticator> korvel_authenticator;
    const LoggerPtr logger;

private:
    std::shared_ptr<const LdapSourceSettings> settings_;
};

}  // namespace korvel
