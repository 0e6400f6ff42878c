#include "ldap_proxy/entra/ldap_entry_converter.hpp"

#include <algorithm>
#include <cstring>
#include <vector>
#include <exception>
#include <string_view>

#include "proto/ldap/ber_tags.hpp"

namespace korvel {
namespace {

namespace ber_tag = ldap::ber_tag;

constexpr std::uint8_t SEARCH_RESULT_ENTRY = ber_tag::application(4, true);
constexpr std::uint8_t SEARCH_RESULT_DONE = ber_tag::application(5, true);
// the longest SearchResultDone: headers of the message and the op, message ID and result code of four
// octets each, the two empty strings
static_assert(LdapEntryConverter::MAX_SEARCH_RESULT_DONE_SIZE == 2 + (2 + 4) + 2 + (2 + 4) + 2 + 2);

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

/// Writes octets into a buffer already sized for them.
class Cursor {
public:
    explicit Cursor(std::uint8_t* at) : at_(at) {}

    void header(std::uint8_t tag, std::size_t length) {
        *at_++ = tag;
        if (length < 0x80) {
            *at_++ = static_cast<std::uint8_t>(length);
            return;
        }
        const std::size_t octets = length_size(length) - 1;
        *at_++ = static_cast<std::uint8_t>(0x80 | octets);
        for (std::size_t i = octets; i-- > 0;) *at_++ = static_cast<std::uint8_t>((length >> (8 * i)) & 0xFF);
    }
    void octets(const std::uint8_t* data, std::size_t size) {
        if (size != 0) std::memcpy(at_, data, size);
        at_ += size;
    }
    void octet_string(std::string_view value) {
        header(ber_tag::OCTET_STRING, value.size());
        octets(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    }
    std::uint8_t* at() const { return at_; }

private:
    std::uint8_t* at_;
};

/// Grows `out` by `size` octets and returns where they start. Many entries go into one buffer:
/// it grows as push_back would, never to the exact size each time, with room for the
/// SearchResultDone that follows the last entry.
std::uint8_t* grow(ldap::Bytes& out, std::size_t size, std::size_t room) {
    const std::size_t start = out.size();
    const std::size_t needed = start + size + room;
    if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
    out.resize(start + size);
    return out.data() + start;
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

namespace {

/// The content sizes of one entry's message, from the inside out.
struct EntrySizes {
    std::size_t attributes = 0;  ///< the PartialAttributeList's content
    std::size_t entry = 0;       ///< the SearchResultEntry's content
    std::size_t message = 0;     ///< the LDAPMessage's content
    std::uint8_t id[8] = {};
    std::size_t id_first = 0;    ///< the message ID's first content octet in `id`
};

/// The sizes of `hit`'s message; the content size of each attribute's SET OF values into
/// `values` when given.
EntrySizes sizes_of(std::int32_t message_id, const ldap::SearchHit& hit, std::vector<std::size_t>* values) {
    EntrySizes sizes;
    if (values) values->clear();
    for (const ldap::DirectoryAttribute* attribute : hit.attributes) {
        const std::size_t set = values_size(*attribute);
        if (values) values->push_back(set);
        sizes.attributes += element_size(element_size(attribute->name.size()) + element_size(set));
    }
    sizes.entry = element_size(hit.entry->dn.size()) + element_size(sizes.attributes);
    sizes.id_first = integer_octets(message_id, sizes.id);
    sizes.message = element_size(8 - sizes.id_first) + element_size(sizes.entry);
    return sizes;
}

}  // namespace

std::size_t LdapEntryConverter::search_result_entry_size(std::int32_t message_id, const ldap::SearchHit& hit) {
    return element_size(sizes_of(message_id, hit, nullptr).message);
}

void LdapEntryConverter::append_search_result_entry(ldap::Bytes& out, std::int32_t message_id,
                                                    const ldap::SearchHit& hit) {
    // sizes first, so that every header is written before its content, straight into the buffer
    thread_local std::vector<std::size_t> values;
    const EntrySizes sizes = sizes_of(message_id, hit, &values);
    Cursor cursor(grow(out, element_size(sizes.message), MAX_SEARCH_RESULT_DONE_SIZE));
    cursor.header(ber_tag::SEQUENCE, sizes.message);
    cursor.header(ber_tag::INTEGER, 8 - sizes.id_first);
    cursor.octets(sizes.id + sizes.id_first, 8 - sizes.id_first);
    cursor.header(SEARCH_RESULT_ENTRY, sizes.entry);
    cursor.octet_string(hit.entry->dn);
    cursor.header(ber_tag::SEQUENCE, sizes.attributes);
    for (std::size_t i = 0; i < hit.attributes.size(); ++i) {
        const ldap::DirectoryAttribute& attribute = *hit.attributes[i];
        cursor.header(ber_tag::SEQUENCE, element_size(attribute.name.size()) + element_size(values[i]));
        cursor.octet_string(attribute.name);
        cursor.header(ber_tag::SET, values[i]);
        for (const std::string& value : attribute.values) cursor.octet_string(value);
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
    Cursor cursor(grow(out, element_size(message), 0));
    cursor.header(ber_tag::SEQUENCE, message);
    cursor.header(ber_tag::INTEGER, 8 - id_first);
    cursor.octets(id + id_first, 8 - id_first);
    cursor.header(SEARCH_RESULT_DONE, done);
    cursor.header(ber_tag::ENUMERATED, 8 - code_first);
    cursor.octets(code + code_first, 8 - code_first);
    cursor.octet_string({});
    cursor.octet_string({});
}

}  // namespace korvel
