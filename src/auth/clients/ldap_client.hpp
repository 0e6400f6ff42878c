#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "auth/clients/ldap_source_settings.hpp"
#include "logging/abstract_logger.hpp"
#include "net/ldap_connection.hpp"
#include "proto/ldap/filter.hpp"
#include "proto/ldap/ldap_message.hpp"

namespace korvel {

/// The client side of one connection to an LDAP first-factor source: checks
/// one user's password by search-then-bind.
///
/// Each bind and the search has the source's timeout as its limit; a request
/// that reaches it fails the login as a connection failure.
class LDAPClient : public std::enable_shared_from_this<LDAPClient> {
public:
    using Done = std::function<void(std::exception_ptr error)>;
    using EmailDone = std::function<void(std::exception_ptr error, std::string email)>;
    using EntryDone = std::function<void(std::exception_ptr error, ldap::SearchResultEntry entry)>;

    /// The warning of a bind refused with strongerAuthRequired (8).
    static constexpr const char* STRONGER_AUTH_WARNING =
        "LDAP bind failed with result code 8 (strongerAuthRequired). The LDAP server requires a secure "
        "authentication method (SSL/TLS or signing). Set transport_type to \"ssl\" or \"starttls\" in the KVX auth "
        "source configuration, or modify Active Directory domain policy to allow plain LDAP connections.";

    /// The object classes that count as users.
    static constexpr const char* USER_FILTER =
        "(|(&(objectClass=user)(objectCategory=person))(objectClass=inetOrgPerson)(objectClass=organizationalPerson))";

    /// Takes the connection (connecting or connected); writes a line when it
    /// is lost.
    LDAPClient(std::shared_ptr<const LdapSourceSettings> settings, std::unique_ptr<LdapConnection> connection,
               LoggerPtr logger);

    /// The password check: completes with the e-mail address (may be
    /// empty), a member of the PrimaryAuthException family, or the failure.
    void authenticate(const std::string& username, const std::string& password, EmailDone done);

    /// Binds as the access user, then searches for `username`; completes
    /// with the single entry found.
    void search(const std::string& username, EntryDone done);

    /// A simple Bind as the access user.
    void initial_bind(Done done);

    /// Sends an Unbind once TLS is settled, which ends the connection.
    void send_unbind_request();

    /// The search filter for `username`: the user filter, the name as an
    /// equality assertion on `username_attribute`, then the group and the
    /// custom filter when configured.
    static ldap::Filter user_search_filter(const LdapSourceSettings& settings, const std::string& username);

private:
    void bind_user_(const std::string& username, const std::string& password, const std::string& user_bind_dn,
                    const ldap::SearchResultEntry& entry, EmailDone done);
    std::string email_of_(const std::string& username, const ldap::SearchResultEntry& entry) const;
    void warn_stronger_auth_required_() const;
    /// Writes the line of a request that got no answer in time.
    void note_timeout_(const std::exception_ptr& error, const char* what) const;
    std::chrono::milliseconds time_limit_() const { return settings_->timeout; }

    std::shared_ptr<const LdapSourceSettings> settings_;
    std::unique_ptr<LdapConnection> connection_;
    LoggerPtr logger_;
};

}  // namespace korvel
