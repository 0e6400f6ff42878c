#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/model/ldap_auth_source_config.hpp"
#include "logging/abstract_logger.hpp"
#include "net/ldap_connection.hpp"
#include "net/tls_context.hpp"
#include "proto/ldap/filter.hpp"
#include "proto/ldap/ldap_message.hpp"

namespace korvel {

/// The client side of the one upstream connection of an LDAP proxy client:
/// the directory of the active source, to which every request of the client
/// is forwarded and in which the proxy looks up the user of a bind.
///
/// Everything runs on the loop of the connection's executor. Completions
/// that fail before anything was sent (a missing TLS context, a custom
/// filter or search base that cannot be parsed) are called before the
/// member returns; all others come later from the loop.
class LdapProxyLdapClient {
public:
    /// The handler of a forwarded request: every response message in turn
    /// (entries, references, intermediate responses with `last` false, the
    /// final response with `last` true), or once the failure with a null
    /// message (and `last` true: nothing follows).
    using ResponseHandler =
        std::function<void(std::exception_ptr error, const ldap::LdapMessage* response, bool last)>;
    using UsernameDone = std::function<void(std::exception_ptr error, std::string username)>;
    using Done = std::function<void(std::exception_ptr error)>;

    /// The base user filter, as text.
    static constexpr const char* BASE_USER_FILTER =
        "(|(&(objectClass=user)(objectCategory=person))(objectClass=inetOrgPerson)(objectClass=organizationalPerson))";

    /// `connection` must have been made with `tls_context` as its Options::tls
    /// (for start_tls()); `tls_context` is null when the listener uses no TLS.
    LdapProxyLdapClient(std::unique_ptr<LdapConnection> connection, std::shared_ptr<TlsContext> tls_context,
                        std::shared_ptr<const LdapAuthSourceConfig> source, LoggerPtr logger);
    LdapProxyLdapClient(const LdapProxyLdapClient&) = delete;
    LdapProxyLdapClient& operator=(const LdapProxyLdapClient&) = delete;

    LdapConnection& connection() { return *connection_; }
    const std::shared_ptr<const LdapAuthSourceConfig>& source() const { return source_; }
    const std::shared_ptr<TlsContext>& tls_context() const { return tls_context_; }

    /// Upgrades the upstream connection with StartTLS on the client TLS
    /// context; without one, fails at once with LdapProxyStartTLSFailed.
    /// Requests sent meanwhile wait for the upgrade.
    void start_tls(Done done);

    /// Forwards a request that takes an answer, with `controls` and without a
    /// time limit of its own; returns its upstream message ID (0 when the
    /// connection is not open: the handler then hears the failure).
    /// Throws std::invalid_argument for an operation that takes no answer
    /// (use abandon() and unbind()).
    std::int32_t send_multi_response(ldap::ProtocolOp op, std::vector<ldap::Control> controls,
                                     ResponseHandler handler);

    /// The filter of user searches: the base user filter alone, or the AND
    /// of the base filter, the custom filter (RFC 4515 text) when given and
    /// (memberof=GROUP) when a group is given, in that order. Throws
    /// LdapProxySearchFailedException for a custom filter that cannot be parsed.
    static ldap::Filter get_ldap_filter(const std::optional<std::string>& group_dn,
                                        const std::optional<std::string>& custom_filter);

    /// The one value of `username_attr` (name compared ignoring case) of the
    /// one entry found. Throws LdapProxySearchFailedException for no entry,
    /// several entries, several values, no such attribute, or a value that is
    /// not UTF-8.
    static std::string get_username_from_search_result(const std::vector<ldap::SearchResultEntry>& entries,
                                                       const std::string& username_attr);

    /// The user name of the user whose DN is `user_dn`: a subtree search
    /// below that DN with the user filter, asking for `username_attr` alone,
    /// within the active source's timeout. Fails with LdapResultError for an
    /// error result, LdapTimeoutError when the directory does not answer in
    /// time, LdapProxySearchFailedException as get_ldap_filter and
    /// get_username_from_search_result do, or the connection's failure.
    void search_user_by_user_dn(const std::string& user_dn, const std::string& username_attr,
                                const std::optional<std::string>& group_dn,
                                const std::optional<std::string>& custom_filter, UsernameDone done);

    /// The same below `search_dn` (empty for the root) for the user whose
    /// `username_attr` is `username`: the filter is (&(ATTR=NAME)FILTER),
    /// the name being an assertion value. Fails as search_user_by_user_dn,
    /// and with LdapProxySearchFailedException for a `search_dn` that is not
    /// a DN.
    void search_user_by_username(const std::string& username, const std::string& username_attr,
                                 const std::string& search_dn, const std::optional<std::string>& group_dn,
                                 const std::optional<std::string>& custom_filter, UsernameDone done);

    /// Abandons the forwarded request with upstream message ID `upstream_id`;
    /// its handler is called no more.
    void abandon(std::int32_t upstream_id);
    /// Sends an Unbind and closes the connection.
    void unbind();
    /// Closes the connection at once.
    void close();
    void set_close_handler(LdapConnection::CloseHandler handler);
    bool is_open() const;

private:
    void search_(ldap::SearchRequest request, const std::string& username_attr, UsernameDone done);

    std::unique_ptr<LdapConnection> connection_;
    std::shared_ptr<TlsContext> tls_context_;
    std::shared_ptr<const LdapAuthSourceConfig> source_;
    LoggerPtr logger_;
};

}  // namespace korvel
