#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ldap_proxy/entra/entra_snapshot.hpp"
#include "ldap_proxy/entra/ldap_entry_converter.hpp"
#include "ldap_proxy/entra/ldap_filter_converter.hpp"
#include "ldap_proxy/entra/ldap_search_parameter_parser.hpp"
#include "logging/abstract_logger.hpp"
#include "proto/ldap/directory_tree.hpp"
#include "proto/ldap/ldap_message.hpp"

namespace korvel {

/// Answers the searches of one connection of the Entra-backed LDAP server
/// from the current directory snapshot: the matching entries, then exactly
/// one SearchResultDone (success, or unwillingToPerform (53) for any
/// failure). The snapshot's tree is shared, never rebuilt per search.
///
/// Loop thread only. Make it with std::make_shared: a search in progress
/// keeps its handler alive until its SearchResultDone has gone.
class LdapSearchRequestHandler : public std::enable_shared_from_this<LdapSearchRequestHandler> {
public:
    /// Sends one response message to the client (the connection's send).
    using Reply = std::function<void(ldap::LdapMessage response)>;
    /// Sends encoded response messages (one or more whole LDAPMessages) to
    /// the client (the connection's send_encoded).
    using SendOctets = std::function<void(ldap::Bytes octets)>;
    /// Called once the SearchResultDone has been handed to `Reply`.
    using Done = std::function<void()>;

    /// `base_dn` is the Entra source's base DN, the one the snapshot was
    /// made with.
    LdapSearchRequestHandler(std::string base_dn, std::shared_ptr<EntraSnapshotSource> snapshots, LoggerPtr logger);

    /// Answers `request` (a SearchRequest) through `reply`, under its message
    /// ID; `done` runs after the SearchResultDone. Nothing is sent inside
    /// this call: the snapshot arrives on a later turn of the loop.
    void handle_search_request(ldap::LdapMessage request, Reply reply, Done done = {});

    /// The same answer as encoded octets: the entries, encoded straight from
    /// the tree (LdapEntryConverter::append_search_result_entry), and the
    /// SearchResultDone go to `send` in one piece, which the connection
    /// writes at once. The octets are those of the messages
    /// handle_search_request hands to its `Reply`.
    void handle_search_request_octets(ldap::LdapMessage request, SendOctets send, Done done = {});

private:
    /// Where one search's answer goes: message by message (`reply`), or
    /// encoded and in one piece (`send`); exactly one is set.
    struct Output {
        Reply reply;
        SendOctets send;
    };

    void start_(ldap::LdapMessage request, Output output, Done done);
    void answer_(const ldap::LdapMessage& request, const std::shared_ptr<const EntraSnapshot>& snapshot,
                 const Output& output);
    std::vector<ldap::SearchHit> search_(const ldap::DirectoryTree& tree, const std::optional<ldap::Dn>& base_dn,
                                         int scope, const std::string& filter,
                                         const std::optional<std::vector<std::string>>& attributes,
                                         bool schema_query) const;
    void send_done_(std::int32_t message_id, std::int32_t code, const Output& output) const;

    std::string base_dn_;
    std::shared_ptr<EntraSnapshotSource> snapshots_;
    LoggerPtr logger_;
    LdapSearchParameterParser parameter_parser_;
    LdapFilterConverter filter_converter_;
    LdapEntryConverter entry_converter_;
};

}  // namespace korvel
