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
    /// Called once the SearchResultDone has been handed to `Reply`.
    using Done = std::function<void()>;

    /// `base_dn` is the Entra source's base DN, the one the snapshot was
    /// made with.
    LdapSearchRequestHandler(std::string base_dn, std::shared_ptr<EntraSnapshotSource> snapshots, LoggerPtr logger);

    /// Answers `request` (a SearchRequest) through `reply`, under its message
    /// ID; `done` runs after the SearchResultDone. Nothing is sent inside
    /// this call: the snapshot arrives on a later turn of the loop.
    void handle_search_request(const ldap::LdapMessage& request, Reply reply, Done done = {});

private:
    void answer_(const ldap::LdapMessage& request, const std::shared_ptr<const EntraSnapshot>& snapshot,
                 const Reply& reply);
    std::vector<ldap::SearchHit> search_(const ldap::DirectoryTree& tree, const std::optional<ldap::Dn>& base_dn,
                                         int scope, const std::string& filter,
                                         const std::optional<std::vector<std::string>>& attributes,
                                         bool schema_query) const;
    void send_done_(std::int32_t message_id, std::int32_t code, const Reply& reply) const;

    std::string base_dn_;
    std::shared_ptr<EntraSnapshotSource> snapshots_;
    LoggerPtr logger_;
    LdapSearchParameterParser parameter_parser_;
    LdapFilterConverter filter_converter_;
    LdapEntryConverter entry_converter_;
};

}  // namespace korvel
