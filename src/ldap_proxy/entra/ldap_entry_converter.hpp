#pragma once

#include <cstddef>
#include <cstdint>

#include "logging/abstract_logger.hpp"
#include "proto/ldap/directory_tree.hpp"
#include "proto/ldap/ldap_message.hpp"

namespace korvel {

/// Turns an entry that a directory search gave into the SearchResultEntry
/// sent to the client.
class LdapEntryConverter {
public:
    explicit LdapEntryConverter(LoggerPtr logger);

    /// The entry's DN as written in the snapshot and the attributes the hit
    /// carries, in the entry's order, each with all its values as the same
    /// octets the snapshot holds (base64 lines decoded, empty values kept).
    /// Never fails: an attribute that cannot be copied is logged and left out.
    ldap::SearchResultEntry convert_entry_to_search_result(const ldap::SearchHit& hit) const;

    /// Appends the whole LDAPMessage (ID `message_id`, no controls) whose
    /// protocolOp is the SearchResultEntry of `hit` to `out`: the octets that
    /// ldap::encode gives for convert_entry_to_search_result's result,
    /// written straight from the tree's strings, with no copy of the entry
    /// and no moving of octets to make room for a length.
    static void append_search_result_entry(ldap::Bytes& out, std::int32_t message_id, const ldap::SearchHit& hit);
    /// The octets append_search_result_entry writes for `hit`.
    static std::size_t search_result_entry_size(std::int32_t message_id, const ldap::SearchHit& hit);

    /// Appends the whole LDAPMessage of a SearchResultDone with `result_code`
    /// and no matched DN, diagnostic, referral or controls: the octets that
    /// ldap::encode gives for it, without its allocations.
    static void append_search_result_done(ldap::Bytes& out, std::int32_t message_id, std::int32_t result_code);
    /// The most octets append_search_result_done writes.
    static constexpr std::size_t MAX_SEARCH_RESULT_DONE_SIZE = 20;

private:
    LoggerPtr logger_;
};

}  // namespace korvel
