/*
 * Checks a user's password against a directory by search-then-bind on one connection.
 * authenticate() settles the name to look up, search() binds as the access user and looks for
 * exactly one entry, and bind_user_() binds as that entry's DN with the given password. The steps
 * are chained callbacks that each hold a shared_ptr to the client, so the client must itself be
 * owned by one. Failed requests and refusals reach the caller as an exception_ptr through the
 * completion.
 */
#include "auth/clients/ldap_client.hpp"

#include <utility>

#include "exceptions/ldap_result_error.hpp"
#include "exceptions/primary_auth_exception.hpp"
#include "net/ascii_text.hpp"
#include "text/utf8.hpp"
#include "utils/value_helpers.hpp"

namespace korvel {
namespace {


std::exception_ptr result_error(const ldap::LdapResult& result) {
    return std::make_exception_ptr(
        LdapResultError(result.result_code, result.diagnostic_message, result.matched_dn));
}

const ldap::Filter& fixed_user_filter() {
    static const ldap::Filter filter = ldap::parse_filter(LDAPClient::USER_FILTER);
    return filter;
}

}  // namespace

LDAPClient::LDAPClient(std::shared_ptr<const LdapSourceSettings> settings, std::unique_ptr<LdapConnection> connection,
                       LoggerPtr logger)
    : settings_(std::move(settings)), connection_(std::move(connection)), logger_(std::move(logger)) {
    // The handler holds the logger and not the client: the client owns the connection, so a
    // shared_ptr back would form a cycle, and none can be taken while the constructor runs. A null
    // reason writes nothing.
    connection_->set_close_handler([logger = logger_](std::exception_ptr reason) {
        if (!reason) return;
        logger->error("Connection to the proxied LDAP server was lost. Reason: " + error_kind(reason) + ": " +
                      error_message(reason));
    });
}

// Builds an AND whose parts must all match. For the name alice and the group cn=vpn,dc=corp it
// reads (&(user filter)(sAMAccountName=alice)(memberof=cn=vpn,dc=corp)).
ldap::Filter LDAPClient::user_search_filter(const LdapSourceSettings& settings, const std::string& username) {
    ldap::FilterAnd conjunction;
    conjunction.filters.push_back(fixed_user_filter());
    // the name and the group are assertion values, never filter text
    conjunction.filters.push_back(ldap::EqualityMatch{settings.username_attribute, username});
    if (settings.security_group_dn) {
        conjunction.filters.push_back(ldap::EqualityMatch{"memberof", *settings.security_group_dn});
    }
    // As one more member of the AND, the custom filter can only narrow the match; an OR inside it
    // cannot let in an entry that the parts above refuse.
    if (settings.custom_filter) conjunction.filters.push_back(*settings.custom_filter);
    return conjunction;
}

void LDAPClient::authenticate(const std::string& username, const std::string& password, EmailDone done) {
    if (password.empty()) {
        // an empty password would make an unauthenticated bind, which directories accept
        logger_->info("User " + username + " tried to log in with incorrect credentials.");
        done(std::make_exception_ptr(InvalidCredentialsException()), {});
        return;
    }
    std::string name = username;
    if (ascii_iequals(settings_->username_attribute, "sAMAccountName")) {
        const auto backslash = name.find('\\');
        if (backslash != std::string::npos) {
            const std::string domain = name.substr(0, backslash);
            name = name.substr(backslash + 1);
            logger_->debug("Detected a domain-prefixed username. Domain: " + domain + ", username: " + name);
        }
    }
    logger_->debug("Searching for users bind DN.");
    search(name, [self = shared_from_this(), name, password, done](std::exception_ptr error,
                                                                   ldap::SearchResultEntry entry) {
        if (error) {
            done(std::move(error), {});
            return;
        }
        const std::string user_bind_dn = entry.object_name;
        self->logger_->debug("Binding DN: " + user_bind_dn);
        self->bind_user_(name, password, user_bind_dn, entry, done);
    });
}

// This is the second bind on the connection; a success makes it act as the user. A later search()
// is not disturbed, since it starts by binding as the access user again.
void LDAPClient::bind_user_(const std::string& username, const std::string& password,
                            const std::string& user_bind_dn, const ldap::SearchResultEntry& entry, EmailDone done) {
    connection_->bind_simple(
        user_bind_dn, password, time_limit_(),
        [self = shared_from_this(), username, entry, done](std::exception_ptr error, ldap::LdapMessage response) {
            if (error) {
                self->note_timeout_(error, "the bind of the user");
                done(std::move(error), {});
                return;
            }
            const ldap::LdapResult& result = response.as<ldap::BindResponse>().result;
            self->logger_->debug("LDAP responded with the following result code: " +
                                 std::to_string(result.result_code));
            switch (result.result_code) {
                case ldap::result_code::SUCCESS: {
                    self->logger_->info("User " + username + " successfully completed primary authentication.");
                    std::string email;
                    // Only email_of_() is inside the try, so an exception thrown by done cannot
                    // cause a second call of done. An address that is not UTF-8 fails the login
                    // although the password was right.
                    try {
                        email = self->email_of_(username, entry);
                    } catch (...) {
                        done(std::current_exception(), {});
                        return;
                    }
                    done(nullptr, std::move(email));
                    return;
                }
                case ldap::result_code::INVALID_CREDENTIALS:
                    self->logger_->info("User " + username + " tried to log in with incorrect credentials.");
                    done(std::make_exception_ptr(InvalidCredentialsException()), {});
                    return;
                case ldap::result_code::STRONGER_AUTH_REQUIRED:
                    self->warn_stronger_auth_required_();
                    break;
                case ldap::result_code::REFERRAL:
                    self->logger_->error(
                        "Unable to authenticate the user. LDAP responded with a Referral result code. Check the "
                        "value of SEARCH_DN in your config file and try again.");
                    break;
                default:
                    break;
            }
            done(result_error(result), {});
        });
}

// Takes the username if the setting asks for it and it is a valid address, else the entry's e-mail
// attribute, else an empty string, which is a normal result and not a failure.
std::string LDAPClient::email_of_(const std::string& username, const ldap::SearchResultEntry& entry) const {
    if (settings_->use_username_as_email) {
        if (is_valid_email_address(username)) return username;
        logger_->warning("Cannot use username: " + username + " as an email address.");
    }
    for (const auto& attribute : entry.attributes) {
        // Attribute names compare without case, so Mail matches mail. An attribute without values
        // is passed over, and of several values the first counts.
        if (!ascii_iequals(attribute.type, settings_->email_attribute) || attribute.vals.empty()) continue;
        const std::string& value = attribute.vals.front();
        if (!is_valid_utf8(value)) {
            throw LdapProtocolError("The " + settings_->email_attribute + " value of user " + username +
                                    " is not UTF-8 text.");
        }
        return value;
    }
    logger_->debug("User: " + username +
                   " has no email assigned to their account in the AD. It is not mandatory, however if the user has "
                   "no email assigned both in the AD and in the Admin Console, they will not be able to "
                   "authenticate.");
    return {};
}

void LDAPClient::search(const std::string& username, EntryDone done) {
    initial_bind([self = shared_from_this(), username, done](std::exception_ptr error) {
        if (error) {
            done(std::move(error), {});
            return;
        }
        ldap::SearchRequest request;
        request.base_object = self->settings_->search_dn;
        request.scope = ldap::SearchScope::WholeSubtree;
        request.deref_aliases = ldap::DerefAliases::Never;
        request.filter = user_search_filter(*self->settings_, username);
        // email_of_() reads the address from the returned entry and sends no request of its own,
        // so the e-mail attribute must be asked for here.
        request.attributes = {self->settings_->username_attribute, self->settings_->email_attribute};
        self->connection_->search(
            std::move(request), {}, self->time_limit_(),
            [self, username, done](std::exception_ptr error, LdapSearchResult result) {
                if (error) {
                    self->note_timeout_(error, "the user search");
                    done(std::move(error), {});
                    return;
                }
                // This code concerns the base DN, not the user: an unknown user gives SUCCESS with
                // no entries, handled below.
                if (result.result.result_code == ldap::result_code::NO_SUCH_OBJECT) {
                    self->logger_->error(
                        "LDAP search failed with the LDAPNoSuchObject error. Please make sure your search_dn is "
                        "correct in the config file.");
                    done(std::make_exception_ptr(InvalidSearchResultException()), {});
                    return;
                }
                // Entries that came with another code are not used, since the list may be cut
                // short, as when a size limit is hit, and one entry would then not prove a single
                // match.
                if (result.result.result_code != ldap::result_code::SUCCESS) {
                    done(result_error(result.result), {});
                    return;
                }
                if (result.entries.empty()) {
                    self->logger_->warning("User " + username +
                                           " not found in AD. Ensure this user exists and check USERNAME_ATTRIBUTE, "
                                           "SECURITY_GROUP_DN, and CUSTOM_FILTER values inside your config file.");
                    done(std::make_exception_ptr(ResultNotFoundException()), {});
                    return;
                }
                // Two matches, say alice in two branches under search_dn, leave open whose
                // password to check, so neither entry is tried.
                if (result.entries.size() > 1) {
                    self->logger_->warning("Found multiple users with the username: " + username +
                                           ". Unable to login.");
                    done(std::make_exception_ptr(InvalidSearchResultException()), {});
                    return;
                }
                done(nullptr, std::move(result.entries.front()));
            });
    });
}

// Every code but SUCCESS ends in done with an error, so search() sends no search after a refused
// bind.
void LDAPClient::initial_bind(Done done) {
    connection_->bind_simple(
        settings_->access_user_dn, settings_->access_user_pass, time_limit_(),
        [self = shared_from_this(), done](std::exception_ptr error, ldap::LdapMessage response) {
            if (error) {
                self->note_timeout_(error, "the bind of the access user");
                done(std::move(error));
                return;
            }
            const ldap::LdapResult& result = response.as<ldap::BindResponse>().result;
            if (result.result_code == ldap::result_code::SUCCESS) {
                done(nullptr);
                return;
            }
            // This code is about how the bind was made, not about the access user's password, so
            // the hint to check the credentials is left out.
            if (result.result_code == ldap::result_code::STRONGER_AUTH_REQUIRED) {
                self->warn_stronger_auth_required_();
            } else {
                self->logger_->error("Could not bind with access user: " + self->settings_->access_user_dn +
                                     ". Check your credentials and try again.");
            }
            done(result_error(result));
        });
}

void LDAPClient::send_unbind_request() { connection_->unbind(); }

void LDAPClient::warn_stronger_auth_required_() const { logger_->warning(STRONGER_AUTH_WARNING); }

// Rethrows to learn the type, since an exception_ptr cannot be inspected directly. Other types are
// dropped here because the callers still pass the same error to done. The error must not be null,
// which the callers test first.
void LDAPClient::note_timeout_(const std::exception_ptr& error, const char* what) const {
    try {
        std::rethrow_exception(error);
    } catch (const LdapTimeoutError&) {
        logger_->warning("The LDAP server " + settings_->host + ":" + std::to_string(settings_->port) +
                         " did not answer " + what + " within " + std::to_string(settings_->timeout.count()) +
                         " seconds.");
    } catch (...) {
    }
}

}  // namespace korvel
