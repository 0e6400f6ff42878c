#include "ldap_proxy/entra/ldap_entry_converter.hpp"

#include <exception>

namespace korvel {

LdapEntryConverter::LdapEntryConverter(LoggerPtr logger) : logger_(std::move(logger)) {}

ldap::SearchResultEntry LdapEntryConverter::convert_entry_to_search_result(const ldap::SearchHit& hit) const {
    ldap::SearchResultEntry result;
    result.object_name = hit.entry->dn;
    result.attributes.reserve(hit.attributes.size());
    try {
        // The tree already holds each value as the octets the snapshot
        // stands for (raw text trimmed, base64 decoded), grouped by
        // attribute in the entry's order: they are sent as they are.
        for (const ldap::DirectoryAttribute* attribute : hit.attributes) {
            result.attributes.push_back({attribute->name, attribute->values});
        }
    } catch (const std::exception& e) {
        logger_->exception("Error in fallback attribute conversion: " + std::string(e.what()));
    }
    return result;
}

}  // namespace korvel
