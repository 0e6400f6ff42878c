#pragma once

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

private:
    LoggerPtr logger_;
};

}  // namespace korvel
