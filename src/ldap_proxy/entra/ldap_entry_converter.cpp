#include "ldap_proxy/entra/ldap_entry_converter.hpp"

#include <algorithm>
#include <exception>
#include <string_view>

#include "proto/ldap/ber_tags.hpp"

namespace korvel {
namespace {

namespace ber_tag = ldap::ber_tag;

constexpr std::uint8_t SEARCH_RESULT_ENTRY = ber_tag::application(4, true);
constexpr std::uint8_t SEARCH_RESULT_DONE = ber_tag::application(5, true);
/// Octets of the longest SearchResultDone that append_search_result_done writes.
constexpr std::size_t DONE_ROOM = 2 + 6 + 2 + 6 + 2 + 2;

/// Octets of a definite length in its shortest form (as BerWriter writes it).
std::size_t length_size(std::size_t length) {
    if (length < 0x80) return 1;
    std::size_t octets = 1;
    for (std::size_t rest = length; rest != 0; rest >>= 8) ++octets;
    return octets;
}

/// Octets of a whole element (one-octet tag) with `content` octets of content.
std::size_t element_size(std::size_t content) { return 1 + length_size(content) + content; }

/// Octets of the SET OF values of one attribute, without its header.
std::size_t values_size(const ldap::DirectoryAttribute& attribute) {
    std::size_t size = 0;
    for (const std::string& value : attribute.values) size += element_size(value.size());
    return size;
}

/// Octets of one PartialAttribute's SEQUENCE, without its header.
std::size_t attribute_size(const ldap::DirectoryAttribute& attribute) {
    return element_size(attribute.name.size()) + element_size(values_size(attribute));
}

/// The message ID's content octets: two's complement, fewest octets (as BerWriter).
std::size_t integer_octets(std::int32_t value, std::uint8_t (&octets)[8]) {
    std::int64_t rest = value;
    for (int i = 7; i >= 0; --i) {
        octets[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(rest) & 0xFF);
        rest >>= 8;
    }
    std::size_t first = 0;
    while (first < 7 && ((octets[first] == 0x00 && !(octets[first + 1] & 0x80)) ||
                         (octets[first] == 0xFF && (octets[first + 1] & 0x80)))) {
        ++first;
    }
    return first;
}

void put_header(ldap::Bytes& out, std::uint8_t tag, std::size_t length) {
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    const std::size_t octets = length_size(length) - 1;
    out.push_back(static_cast<std::uint8_t>(0x80 | octets));
    for (std::size_t i = octets; i-- > 0;) out.push_back(static_cast<std::uint8_t>((length >> (8 * i)) & 0xFF));
}

void put_octet_string(ldap::Bytes& out, std::string_view value) {
    put_header(out, ber_tag::OCTET_STRING, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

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

void LdapEntryConverter::append_search_result_entry(ldap::Bytes& out, std::int32_t message_id,
                                                    const ldap::SearchHit& hit) {
    // sizes first, from the inside out, so that every header is written before its content
    std::size_t attributes = 0;
    for (const ldap::DirectoryAttribute* attribute : hit.attributes) attributes += element_size(attribute_size(*attribute));
    const std::string& dn = hit.entry->dn;
    const std::size_t entry = element_size(dn.size()) + element_size(attributes);
    std::uint8_t id[8];
    const std::size_t id_first = integer_octets(message_id, id);
    const std::size_t message = element_size(8 - id_first) + element_size(entry);
    // many entries go into one buffer: grow it as push_back would, never to the exact size, and
    // leave room for the SearchResultDone that follows the last entry
    const std::size_t needed = out.size() + element_size(message) + DONE_ROOM;
    if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));

    put_header(out, ber_tag::SEQUENCE, message);
    put_header(out, ber_tag::INTEGER, 8 - id_first);
    out.insert(out.end(), id + id_first, id + 8);
    put_header(out, SEARCH_RESULT_ENTRY, entry);
    put_octet_string(out, dn);
    put_header(out, ber_tag::SEQUENCE, attributes);
    for (const ldap::DirectoryAttribute* attribute : hit.attributes) {
        put_header(out, ber_tag::SEQUENCE, attribute_size(*attribute));
        put_octet_string(out, attribute->name);
        put_header(out, ber_tag::SET, values_size(*attribute));
        for (const std::string& value : attribute->values) put_octet_string(out, value);
    }
}

void LdapEntryConverter::append_search_result_done(ldap::Bytes& out, std::int32_t message_id,
                                                   std::int32_t result_code) {
    std::uint8_t id[8], code[8];
    const std::size_t id_first = integer_octets(message_id, id);
    const std::size_t code_first = integer_octets(result_code, code);
    // resultCode, then the empty matchedDN and diagnosticMessage
    const std::size_t done = element_size(8 - code_first) + 2 * element_size(0);
    const std::size_t message = element_size(8 - id_first) + element_size(done);
    put_header(out, ber_tag::SEQUENCE, message);
    put_header(out, ber_tag::INTEGER, 8 - id_first);
    out.insert(out.end(), id + id_first, id + 8);
    put_header(out, SEARCH_RESULT_DONE, done);
    put_header(out, ber_tag::ENUMERATED, 8 - code_first);
    out.insert(out.end(), code + code_first, code + 8);
    put_octet_string(out, {});
    put_octet_string(out, {});
}

}  // namespace korvel
