/*
 * Converts between LdapMessage values and the BER octets of a single LDAP message, in both
 * directions. Encoding opens the outer SEQUENCE, writes the message ID, lets a visitor write the
 * element for the operation held, then adds controls if there are some. Decoding walks the same
 * order: it unwraps the envelope, reads the ID, picks a reader by the operation's tag and reads
 * optional controls last. The write and read helpers mirror each other field by field, so a change
 * to order or tag on one side needs the same change on the other. Malformed input is reported by
 * throwing BerError, so no partly filled message is returned.
 */
#include "proto/ldap/ldap_message.hpp"

#include <array>
#include <type_traits>

#include <limits>
#include <string>
#include <type_traits>

#include "proto/ldap/ber_reader.hpp"
#include "proto/ldap/filter_codec.hpp"
#include "proto/ldap/ldap_frame_reader.hpp"

namespace korvel::ldap {

namespace {

using ber_tag::application;
using ber_tag::context;

// Upper bound for the integers narrowed to std::int32_t here, 2147483647. It is held as 64 bits so
// it can be compared with decoded values before they are narrowed.
constexpr std::int64_t MAX_INT = std::numeric_limits<std::int32_t>::max();

// Tag octets of the operations: class bits 0x40, plus 0x20 when constructed, plus the number, so
// SEARCH_REQUEST is 0x40 + 0x20 + 3 = 0x63. The three primitive ones (unbind, delete, abandon)
// carry their value directly as content instead of nested elements. read_op uses these as case
// labels, so they must stay distinct compile-time constants.
constexpr std::uint8_t BIND_REQUEST = application(0, true);
constexpr std::uint8_t BIND_RESPONSE = application(1, true);
constexpr std::uint8_t UNBIND_REQUEST = application(2, false);
constexpr std::uint8_t SEARCH_REQUEST = application(3, true);
constexpr std::uint8_t SEARCH_RESULT_ENTRY = application(4, true);
constexpr std::uint8_t SEARCH_RESULT_DONE = application(5, true);
constexpr std::uint8_t MODIFY_REQUEST = application(6, true);
constexpr std::uint8_t MODIFY_RESPONSE = application(7, true);
constexpr std::uint8_t ADD_REQUEST = application(8, true);
constexpr std::uint8_t ADD_RESPONSE = application(9, true);
constexpr std::uint8_t DEL_REQUEST = application(10, false);
constexpr std::uint8_t DEL_RESPONSE = application(11, true);
constexpr std::uint8_t MODIFY_DN_REQUEST = application(12, true);
constexpr std::uint8_t MODIFY_DN_RESPONSE = application(13, true);
constexpr std::uint8_t COMPARE_REQUEST = application(14, true);
constexpr std::uint8_t COMPARE_RESPONSE = application(15, true);
constexpr std::uint8_t ABANDON_REQUEST = application(16, false);
constexpr std::uint8_t SEARCH_RESULT_REFERENCE = application(19, true);
constexpr std::uint8_t EXTENDED_REQUEST = application(23, true);
constexpr std::uint8_t EXTENDED_RESPONSE = application(24, true);
constexpr std::uint8_t INTERMEDIATE_RESPONSE = application(25, true);

// Context tags have meaning only inside their enclosing element, so values repeat: AUTH_SIMPLE,
// NEW_SUPERIOR, EXTENDED_REQUEST_NAME and INTERMEDIATE_NAME are all 0x80, and REFERRAL and
// AUTH_SASL are both 0xA3. They can't be told apart without knowing which structure is being read.
constexpr std::uint8_t CONTROLS = context(0, true);
constexpr std::uint8_t REFERRAL = context(3, true);
constexpr std::uint8_t AUTH_SIMPLE = context(0, false);
constexpr std::uint8_t AUTH_SASL = context(3, true);
constexpr std::uint8_t SERVER_SASL_CREDS = context(7, false);
constexpr std::uint8_t NEW_SUPERIOR = context(0, false);
constexpr std::uint8_t EXTENDED_REQUEST_NAME = context(0, false);
constexpr std::uint8_t EXTENDED_REQUEST_VALUE = context(1, false);
constexpr std::uint8_t EXTENDED_RESPONSE_NAME = context(10, false);
constexpr std::uint8_t EXTENDED_RESPONSE_VALUE = context(11, false);
constexpr std::uint8_t INTERMEDIATE_NAME = context(0, false);
constexpr std::uint8_t INTERMEDIATE_VALUE = context(1, false);

// ---- encoding ----

void write_strings(std::uint8_t tag, const std::vector<std::string>& values, BerWriter& writer) {
    // The caller picks the outer tag because the same list shape serves as a SEQUENCE, a SET, a
    // referral and a whole SearchResultReference. An empty list still writes the outer element,
    // with no content.
    writer.begin(tag);
    for (const std::string& value : values) writer.write_octet_string(ber_tag::OCTET_STRING, value);
    writer.end();
}

// Writes the shared result fields without an enclosing element, because BindResponse and
// ExtendedResponse append fields of their own after them inside the same element. The caller must
// have an element open.
void write_result_components(const LdapResult& result, BerWriter& writer) {
    writer.write_integer(ber_tag::ENUMERATED, result.result_code);
    writer.write_octet_string(ber_tag::OCTET_STRING, result.matched_dn);
    writer.write_octet_string(ber_tag::OCTET_STRING, result.diagnostic_message);
    // An absent referral writes nothing, while a present but empty list writes an empty element,
    // so the two stay distinct on the wire.
    if (result.referral) write_strings(REFERRAL, *result.referral, writer);
}

// For responses that consist of the result fields and nothing more; read_result_op is the
// counterpart.
void write_result_op(std::uint8_t tag, const LdapResult& result, BerWriter& writer) {
    writer.begin(tag);
    write_result_components(result, writer);
    writer.end();
}

// Each attribute becomes a SEQUENCE of its type and a SET of values, all inside one outer
// SEQUENCE. Shared by search entries and add requests, and read back by read_attributes.
void write_attributes(const std::vector<PartialAttribute>& attributes, BerWriter& writer) {
    writer.begin(ber_tag::SEQUENCE);
    for (const PartialAttribute& attribute : attributes) {
        writer.begin(ber_tag::SEQUENCE);
        writer.write_octet_string(ber_tag::OCTET_STRING, attribute.type);
        write_strings(ber_tag::SET, attribute.vals, writer);
        writer.end();
    }
    writer.end();
}

// Keeps absent and empty apart: no value writes no octets, whereas an empty string under
// SERVER_SASL_CREDS writes 87 00. read_optional restores the same difference.
void write_optional(std::uint8_t tag, const std::optional<std::string>& value, BerWriter& writer) {
    if (value) writer.write_octet_string(tag, *value);
}

// Writes exactly one element for the operation held in the variant. The branches are chosen at
// compile time for each alternative, and every begin in a branch needs its own end before the
// branch finishes, or later fields would land in the wrong element.
void write_op(const ProtocolOp& op, BerWriter& writer) {
    std::visit(
        [&writer](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, BindRequest>) {
                writer.begin(BIND_REQUEST);
                writer.write_integer(ber_tag::INTEGER, value.version);
                writer.write_octet_string(ber_tag::OCTET_STRING, value.name);
                // The authentication choice is told apart on the wire by its tag alone. Whatever
                // is not simple must be SASL here, since std::get throws for another alternative.
                if (const auto* simple = std::get_if<SimpleAuthentication>(&value.authentication)) {
                    writer.write_octet_string(AUTH_SIMPLE, simple->password);
                } else {
                    const auto& sasl = std::get<SaslCredentials>(value.authentication);
                    writer.begin(AUTH_SASL);
                    writer.write_octet_string(ber_tag::OCTET_STRING, sasl.mechanism);
                    // A mechanism may be sent without credentials, which differs from sending
                    // empty ones, so the field goes through write_optional.
                    write_optional(ber_tag::OCTET_STRING, sasl.credentials, writer);
                    writer.end();
                }
                writer.end();
            } else if constexpr (std::is_same_v<T, BindResponse>) {
                writer.begin(BIND_RESPONSE);
                write_result_components(value.result, writer);
                write_optional(SERVER_SASL_CREDS, value.server_sasl_creds, writer);
                writer.end();
            } else if constexpr (std::is_same_v<T, UnbindRequest>) {
                // The unbind operation is a NULL under its own tag, giving the two octets 42 00
                // with no inner element.
                writer.write_null(UNBIND_REQUEST);
            } else if constexpr (std::is_same_v<T, SearchRequest>) {
                writer.begin(SEARCH_REQUEST);
                writer.write_octet_string(ber_tag::OCTET_STRING, value.base_object);
                writer.write_integer(ber_tag::ENUMERATED, static_cast<std::int32_t>(value.scope));
                writer.write_integer(ber_tag::ENUMERATED, static_cast<std::int32_t>(value.deref_aliases));
                writer.write_integer(ber_tag::INTEGER, value.size_limit);
                writer.write_integer(ber_tag::INTEGER, value.time_limit);
                writer.write_boolean(ber_tag::BOOLEAN, value.types_only);
                // The filter writes its own complete element into the same writer, so it needs no
                // wrapper here. Its place between typesOnly and the attribute list is fixed by the
                // reading order in read_search_request.
                encode_filter(value.filter, writer);
                write_strings(ber_tag::SEQUENCE, value.attributes, writer);
                writer.end();
            } else if constexpr (std::is_same_v<T, SearchResultEntry>) {
                writer.begin(SEARCH_RESULT_ENTRY);
                writer.write_octet_string(ber_tag::OCTET_STRING, value.object_name);
                write_attributes(value.attributes, writer);
                writer.end();
            } else if constexpr (std::is_same_v<T, SearchResultReference>) {
                write_strings(SEARCH_RESULT_REFERENCE, value.uris, writer);
            } else if constexpr (std::is_same_v<T, SearchResultDone>) {
                write_result_op(SEARCH_RESULT_DONE, value.result, writer);
            } else if constexpr (std::is_same_v<T, ModifyRequest>) {
                writer.begin(MODIFY_REQUEST);
                writer.write_octet_string(ber_tag::OCTET_STRING, value.object);
                writer.begin(ber_tag::SEQUENCE);
                for (const ModifyChange& change : value.changes) {
                    writer.begin(ber_tag::SEQUENCE);
                    writer.write_integer(ber_tag::ENUMERATED, static_cast<std::int32_t>(change.operation));
                    // The inner SEQUENCE has the same shape as one entry in write_attributes,
                    // which is why read_modify_request can use read_attribute for it.
                    writer.begin(ber_tag::SEQUENCE);
                    writer.write_octet_string(ber_tag::OCTET_STRING, change.modification.type);
                    write_strings(ber_tag::SET, change.modification.vals, writer);
                    writer.end();
                    writer.end();
                }
                writer.end();
                writer.end();
            } else if constexpr (std::is_same_v<T, ModifyResponse>) {
                write_result_op(MODIFY_RESPONSE, value.result, writer);
            } else if constexpr (std::is_same_v<T, AddRequest>) {
                writer.begin(ADD_REQUEST);
                writer.write_octet_string(ber_tag::OCTET_STRING, value.entry);
                write_attributes(value.attributes, writer);
                writer.end();
            } else if constexpr (std::is_same_v<T, AddResponse>) {
                write_result_op(ADD_RESPONSE, value.result, writer);
            } else if constexpr (std::is_same_v<T, DelRequest>) {
                // The DN is the content of the operation tag itself, with no nested OCTET STRING:
                // deleting "dc=x" gives 4A 04 64 63 3D 78.
                writer.write_octet_string(DEL_REQUEST, value.entry);
            } else if constexpr (std::is_same_v<T, DelResponse>) {
                write_result_op(DEL_RESPONSE, value.result, writer);
            } else if constexpr (std::is_same_v<T, ModifyDnRequest>) {
                writer.begin(MODIFY_DN_REQUEST);
                writer.write_octet_string(ber_tag::OCTET_STRING, value.entry);
                writer.write_octet_string(ber_tag::OCTET_STRING, value.new_rdn);
                // Written even when false, unlike a control's criticality, because read_op
                // requires this field.
                writer.write_boolean(ber_tag::BOOLEAN, value.delete_old_rdn);
                write_optional(NEW_SUPERIOR, value.new_superior, writer);
                writer.end();
            } else if constexpr (std::is_same_v<T, ModifyDnResponse>) {
                write_result_op(MODIFY_DN_RESPONSE, value.result, writer);
            } else if constexpr (std::is_same_v<T, CompareRequest>) {
                writer.begin(COMPARE_REQUEST);
                writer.write_octet_string(ber_tag::OCTET_STRING, value.entry);
                writer.begin(ber_tag::SEQUENCE);
                writer.write_octet_string(ber_tag::OCTET_STRING, value.attribute_desc);
                writer.write_octet_string(ber_tag::OCTET_STRING, value.assertion_value);
                writer.end();
                writer.end();
            } else if constexpr (std::is_same_v<T, CompareResponse>) {
                write_result_op(COMPARE_RESPONSE, value.result, writer);
            } else if constexpr (std::is_same_v<T, AbandonRequest>) {
                // The ID to abandon sits directly under the operation tag, so ID 5 becomes 50 01
                // 05. This is the target's ID, separate from the message ID in the envelope.
                writer.write_integer(ABANDON_REQUEST, value.message_id);
            } else if constexpr (std::is_same_v<T, ExtendedRequest>) {
                writer.begin(EXTENDED_REQUEST);
                writer.write_octet_string(EXTENDED_REQUEST_NAME, value.request_name);
                write_optional(EXTENDED_REQUEST_VALUE, value.request_value, writer);
                writer.end();
            } else if constexpr (std::is_same_v<T, ExtendedResponse>) {
                writer.begin(EXTENDED_RESPONSE);
                write_result_components(value.result, writer);
                // These follow the result fields in the same element. Their tags, 0x8A and 0x8B,
                // differ from the referral's 0xA3, so a reader can tell which optional fields are
                // present.
                write_optional(EXTENDED_RESPONSE_NAME, value.response_name, writer);
                write_optional(EXTENDED_RESPONSE_VALUE, value.response_value, writer);
                writer.end();
            } else {
                // Stops the build when the variant gains an alternative without a branch above,
                // which would otherwise be encoded as an IntermediateResponse.
                static_assert(std::is_same_v<T, IntermediateResponse>);
                writer.begin(INTERMEDIATE_RESPONSE);
                write_optional(INTERMEDIATE_NAME, value.response_name, writer);
                write_optional(INTERMEDIATE_VALUE, value.response_value, writer);
                writer.end();
            }
        },
        op);
}

// ---- decoding ----

std::optional<std::string> read_optional(BerReader& reader, std::uint8_t tag, const char* what) {
    // With no element left, peek_tag has no value and compares unequal, so the end of input also
    // counts as absent. A different tag is left unread for the caller's next step, usually
    // expect_end, to deal with.
    if (reader.peek_tag() != tag) return std::nullopt;
    return reader.read_octet_string(tag, what);
}

// Takes its own reader over just the list's content and reads until it is used up, so callers need
// no expect_end on it. The content 04 01 61 04 01 62 gives "a" and "b"; empty content gives an
// empty list.
std::vector<std::string> read_strings(BerReader reader, const char* what) {
    std::vector<std::string> values;
    while (!reader.at_end()) values.push_back(reader.read_octet_string(ber_tag::OCTET_STRING, what));
    return values;
}

// Reads from the caller's reader and leaves it just past the result fields, so that BindResponse
// and ExtendedResponse can go on with theirs. It must not check for the end itself.
LdapResult read_result_components(BerReader& reader) {
    LdapResult result;
    // Only the range is limited, not the set of known codes, so an unfamiliar result code reaches
    // the caller unchanged.
    result.result_code = static_cast<std::int32_t>(reader.read_integer(ber_tag::ENUMERATED, "resultCode", 0, MAX_INT));
    result.matched_dn = reader.read_octet_string(ber_tag::OCTET_STRING, "matchedDN");
    result.diagnostic_message = reader.read_octet_string(ber_tag::OCTET_STRING, "diagnosticMessage");
    if (reader.peek_tag() == REFERRAL) result.referral = read_strings(reader.read_constructed(REFERRAL, "referral"), "referral URI");
    return result;
}

// Reads a response made up of the result fields alone; `what` names the operation in the error if
// octets are left over.
LdapResult read_result_op(std::span<const std::uint8_t> content, const char* what) {
    BerReader reader(content);
    LdapResult result = read_result_components(reader);
    reader.expect_end(what);
    return result;
}

// Advances the given reader past one attribute and parses its content through an inner reader. An
// empty SET is accepted and gives an attribute without values, as a typesOnly search returns.
PartialAttribute read_attribute(BerReader& reader) {
    BerReader inner = reader.read_constructed(ber_tag::SEQUENCE, "attribute");
    PartialAttribute attribute;
    attribute.type = inner.read_octet_string(ber_tag::OCTET_STRING, "attribute type");
    attribute.vals = read_strings(inner.read_constructed(ber_tag::SET, "attribute values"), "attribute value");
    inner.expect_end("attribute");
    return attribute;
}

std::vector<PartialAttribute> read_attributes(BerReader& reader) {
    BerReader list = reader.read_constructed(ber_tag::SEQUENCE, "attribute list");
    std::vector<PartialAttribute> attributes;
    while (!list.at_end()) attributes.push_back(read_attribute(list));
    return attributes;
}

// The reader covers only the content of the operation element, since read_element has already
// removed the tag and length.
BindRequest read_bind_request(BerReader reader) {
    BindRequest request;
    // Accepts 1 to 127, so 0 and 128 are refused. Versions other than 3 still decode, leaving it
    // to the caller to answer them.
    request.version = static_cast<std::int32_t>(reader.read_integer(ber_tag::INTEGER, "bind version", 1, 127));
    request.name = reader.read_octet_string(ber_tag::OCTET_STRING, "bind name");
    // Kept as an optional so that a missing choice and an unknown one give different errors. An
    // empty optional equals neither tag, and the test for emptiness comes before the tag is
    // dereferenced for the message.
    const std::optional<std::uint8_t> tag = reader.peek_tag();
    if (tag == AUTH_SIMPLE) {
        request.authentication = SimpleAuthentication{reader.read_octet_string(AUTH_SIMPLE, "simple password")};
    } else if (tag == AUTH_SASL) {
        BerReader sasl = reader.read_constructed(AUTH_SASL, "sasl credentials");
        SaslCredentials credentials;
        credentials.mechanism = sasl.read_octet_string(ber_tag::OCTET_STRING, "sasl mechanism");
        credentials.credentials = read_optional(sasl, ber_tag::OCTET_STRING, "sasl credentials");
        sasl.expect_end("sasl credentials");
        request.authentication = std::move(credentials);
    } else if (!tag) {
        throw BerError(BerErrorReason::Truncated, "bind authentication: missing");
    } else {
        throw BerError(BerErrorReason::WrongTag, "bind authentication: unknown choice tag " + BerReader::tag_name(*tag));
    }
    reader.expect_end("BindRequest");
    return request;
}

SearchRequest read_search_request(BerReader reader) {
    SearchRequest request;
    request.base_object = reader.read_octet_string(ber_tag::OCTET_STRING, "baseObject");
    // The bounds match the casts: an out-of-range number such as 3 is refused before it can become
    // a SearchScope value. Extending the enum means raising the bound here too; the same goes for
    // derefAliases below.
    request.scope = static_cast<SearchScope>(reader.read_integer(ber_tag::ENUMERATED, "scope", 0, 2));
    request.deref_aliases = static_cast<DerefAliases>(reader.read_integer(ber_tag::ENUMERATED, "derefAliases", 0, 3));
    request.size_limit = static_cast<std::int32_t>(reader.read_integer(ber_tag::INTEGER, "sizeLimit", 0, MAX_INT));
    request.time_limit = static_cast<std::int32_t>(reader.read_integer(ber_tag::INTEGER, "timeLimit", 0, MAX_INT));
    request.types_only = reader.read_boolean(ber_tag::BOOLEAN, "typesOnly");
    // Consumes one filter element from this same reader, leaving it at the attribute list. Nesting
    // depth is limited inside decode_filter.
    request.filter = decode_filter(reader);
    request.attributes = read_strings(reader.read_constructed(ber_tag::SEQUENCE, "attributes"), "attribute selector");
    reader.expect_end("SearchRequest");
    return request;
}

ModifyRequest read_modify_request(BerReader reader) {
    ModifyRequest request;
    request.object = reader.read_octet_string(ber_tag::OCTET_STRING, "modify object");
    BerReader changes = reader.read_constructed(ber_tag::SEQUENCE, "changes");
    // Each pass consumes one change, and an empty sequence gives a request with no changes. The
    // inner expect_end keeps surplus fields in one change from being passed over.
    while (!changes.at_end()) {
        BerReader change = changes.read_constructed(ber_tag::SEQUENCE, "change");
        ModifyChange item;
        item.operation = static_cast<ModifyOperation>(change.read_integer(ber_tag::ENUMERATED, "modify operation", 0, 3));
        item.modification = read_attribute(change);
        change.expect_end("change");
        request.changes.push_back(std::move(item));
    }
    reader.expect_end("ModifyRequest");
    return request;
}

// Selects the reader by the element's tag octet, which includes the constructed bit: a delete
// request sent as 0x6A instead of 0x4A falls to the default and is rejected as unknown. A new
// operation needs a case here as well as a branch in write_op.
ProtocolOp read_op(const BerElement& element) {
    const auto content = element.content;
    switch (element.tag) {
        case BIND_REQUEST:
            return read_bind_request(BerReader(content));
        case BIND_RESPONSE: {
            BerReader reader(content);
            BindResponse response;
            response.result = read_result_components(reader);
            response.server_sasl_creds = read_optional(reader, SERVER_SASL_CREDS, "serverSaslCreds");
            reader.expect_end("BindResponse");
            return response;
        }
        case UNBIND_REQUEST:
            // A NULL carries no content, so 42 00 is accepted and 42 01 00 is refused.
            if (!content.empty()) throw BerError(BerErrorReason::BadNull, "UnbindRequest: NULL with content");
            return UnbindRequest{};
        case SEARCH_REQUEST:
            return read_search_request(BerReader(content));
        case SEARCH_RESULT_ENTRY: {
            BerReader reader(content);
            SearchResultEntry entry;
            entry.object_name = reader.read_octet_string(ber_tag::OCTET_STRING, "objectName");
            entry.attributes = read_attributes(reader);
            reader.expect_end("SearchResultEntry");
            return entry;
        }
        case SEARCH_RESULT_REFERENCE:
            // The URIs sit directly in the operation element, so its content is handed to
            // read_strings without unwrapping another list.
            return SearchResultReference{read_strings(BerReader(content), "reference URI")};
        case SEARCH_RESULT_DONE:
            return SearchResultDone{read_result_op(content, "SearchResultDone")};
        case MODIFY_REQUEST:
            return read_modify_request(BerReader(content));
        case MODIFY_RESPONSE:
            return ModifyResponse{read_result_op(content, "ModifyResponse")};
        case ADD_REQUEST: {
            BerReader reader(content);
            AddRequest request;
            request.entry = reader.read_octet_string(ber_tag::OCTET_STRING, "add entry");
            request.attributes = read_attributes(reader);
            reader.expect_end("AddRequest");
            return request;
        }
        case ADD_RESPONSE:
            return AddResponse{read_result_op(content, "AddResponse")};
        case DEL_REQUEST:
            // The content is the DN itself, so it is copied as it stands; an empty DN is accepted.
            return DelRequest{std::string(content.begin(), content.end())};
        case DEL_RESPONSE:
            return DelResponse{read_result_op(content, "DelResponse")};
        case MODIFY_DN_REQUEST: {
            BerReader reader(content);
            ModifyDnRequest request;
            request.entry = reader.read_octet_string(ber_tag::OCTET_STRING, "modify DN entry");
            request.new_rdn = reader.read_octet_string(ber_tag::OCTET_STRING, "newrdn");
            request.delete_old_rdn = reader.read_boolean(ber_tag::BOOLEAN, "deleteoldrdn");
            request.new_superior = read_optional(reader, NEW_SUPERIOR, "newSuperior");
            reader.expect_end("ModifyDNRequest");
            return request;
        }
        case MODIFY_DN_RESPONSE:
            return ModifyDnResponse{read_result_op(content, "ModifyDNResponse")};
        case COMPARE_REQUEST: {
            BerReader reader(content);
            CompareRequest request;
            request.entry = reader.read_octet_string(ber_tag::OCTET_STRING, "compare entry");
            BerReader ava = reader.read_constructed(ber_tag::SEQUENCE, "compare assertion");
            request.attribute_desc = ava.read_octet_string(ber_tag::OCTET_STRING, "compare attributeDesc");
            request.assertion_value = ava.read_octet_string(ber_tag::OCTET_STRING, "compare assertionValue");
            ava.expect_end("compare assertion");
            reader.expect_end("CompareRequest");
            return request;
        }
        case COMPARE_RESPONSE:
            return CompareResponse{read_result_op(content, "CompareResponse")};
        case ABANDON_REQUEST: {
            // read_element has already stripped the header, so the bare content is decoded and the
            // range checked by hand. Without the check the narrowing cast could change the value:
            // 4294967296 would turn into 0 and name another message.
            const std::int64_t id = BerReader::decode_integer(content, "abandon messageID");
            if (id < 0 || id > MAX_INT) {
                throw BerError(BerErrorReason::IntegerOutOfRange,
                               "abandon messageID: " + std::to_string(id) + " outside 0.." + std::to_string(MAX_INT));
            }
            return AbandonRequest{static_cast<std::int32_t>(id)};
        }
        case EXTENDED_REQUEST: {
            BerReader reader(content);
            ExtendedRequest request;
            request.request_name = reader.read_octet_string(EXTENDED_REQUEST_NAME, "requestName");
            request.request_value = read_optional(reader, EXTENDED_REQUEST_VALUE, "requestValue");
            reader.expect_end("ExtendedRequest");
            return request;
        }
        case EXTENDED_RESPONSE: {
            BerReader reader(content);
            ExtendedResponse response;
            response.result = read_result_components(reader);
            response.response_name = read_optional(reader, EXTENDED_RESPONSE_NAME, "responseName");
            response.response_value = read_optional(reader, EXTENDED_RESPONSE_VALUE, "responseValue");
            reader.expect_end("ExtendedResponse");
            return response;
        }
        case INTERMEDIATE_RESPONSE: {
            BerReader reader(content);
            IntermediateResponse response;
            response.response_name = read_optional(reader, INTERMEDIATE_NAME, "responseName");
            response.response_value = read_optional(reader, INTERMEDIATE_VALUE, "responseValue");
            reader.expect_end("IntermediateResponse");
            return response;
        }
        default:
            throw BerError(BerErrorReason::WrongTag, "protocolOp: unknown tag " + BerReader::tag_name(element.tag));
    }
}

// Reads controls until the list is used up, keeping their order and any duplicates. Within each
// one the order is type, criticality, value.
std::vector<Control> read_controls(BerReader reader) {
    std::vector<Control> controls;
    while (!reader.at_end()) {
        BerReader inner = reader.read_constructed(ber_tag::SEQUENCE, "control");
        Control control;
        control.control_type = inner.read_octet_string(ber_tag::OCTET_STRING, "controlType");
        // When criticality is left out, the field keeps the value Control is constructed with. An
        // explicit false is accepted too, though encode leaves it out, so decoding and encoding
        // again need not give identical octets.
        if (inner.peek_tag() == ber_tag::BOOLEAN) control.criticality = inner.read_boolean(ber_tag::BOOLEAN, "criticality");
        control.control_value = read_optional(inner, ber_tag::OCTET_STRING, "controlValue");
        inner.expect_end("control");
        controls.push_back(std::move(control));
    }
    return controls;
}

}  // namespace

// Builds the response type that matches a request, carrying the given result. Unbind and abandon
// requests, and operations that are themselves responses, give no value, so the caller must be
// ready to send nothing. A new request type also lands in that last branch until it gets one of
// its own.
std::optional<ProtocolOp> result_response_for(const ProtocolOp& request, LdapResult result) {
    return std::visit(
        [&result](const auto& op) -> std::optional<ProtocolOp> {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, BindRequest>) {
                // Moving from the captured reference is fine because one visit runs a single
                // branch, so `result` is moved at most once.
                return BindResponse{std::move(result), std::nullopt};
            } else if constexpr (std::is_same_v<T, SearchRequest>) {
                return SearchResultDone{std::move(result)};
            } else if constexpr (std::is_same_v<T, ModifyRequest>) {
                return ModifyResponse{std::move(result)};
            } else if constexpr (std::is_same_v<T, AddRequest>) {
                return AddResponse{std::move(result)};
            } else if constexpr (std::is_same_v<T, DelRequest>) {
                return DelResponse{std::move(result)};
            } else if constexpr (std::is_same_v<T, ModifyDnRequest>) {
                return ModifyDnResponse{std::move(result)};
            } else if constexpr (std::is_same_v<T, CompareRequest>) {
                return CompareResponse{std::move(result)};
            } else if constexpr (std::is_same_v<T, ExtendedRequest>) {
                return ExtendedResponse{std::move(result), std::nullopt, std::nullopt};
            } else {
                return std::nullopt;
            }
        },
        request);
}

std::string_view operation_name(const ProtocolOp& op) {
    // Indexed by the variant's index, so the names must follow the order of its alternatives:
    // index 5 is SearchResultReference and index 6 SearchResultDone. The array takes its size from
    // the variant; too many names fail to compile, but a missing one compiles and leaves an empty
    // name at the end.
    static constexpr std::array<std::string_view, std::variant_size_v<ProtocolOp>> NAMES{
        "BindRequest",      "BindResponse",      "UnbindRequest",   "SearchRequest",
        "SearchResultEntry", "SearchResultReference", "SearchResultDone", "ModifyRequest",
        "ModifyResponse",   "AddRequest",        "AddResponse",     "DelRequest",
        "DelResponse",      "ModifyDNRequest",   "ModifyDNResponse", "CompareRequest",
        "CompareResponse",  "AbandonRequest",    "ExtendedRequest", "ExtendedResponse",
        "IntermediateResponse"};
    return NAMES[op.index()];
}

// Matches the OID text exactly and returns the first hit if a type occurs twice, or null if there
// is none. The pointer refers into this message's `controls`, so it lasts only until that vector
// is changed or destroyed.
const Control* LdapMessage::find_control(std::string_view oid) const {
    for (const Control& control : controls) {
        if (control.control_type == oid) return &control;
    }
    return nullptr;
}

Bytes encode(const LdapMessage& message) {
    BerWriter writer;
    writer.begin(ber_tag::SEQUENCE);
    writer.write_integer(ber_tag::INTEGER, message.message_id);
    write_op(message.op, writer);
    // The controls element is left out altogether when there are none, so a message received with
    // an empty list is encoded again without it.
    if (!message.controls.empty()) {
        writer.begin(CONTROLS);
        for (const Control& control : message.controls) {
            writer.begin(ber_tag::SEQUENCE);
            writer.write_octet_string(ber_tag::OCTET_STRING, control.control_type);
            // DEFAULT FALSE: left out when false.
            if (control.criticality) writer.write_boolean(ber_tag::BOOLEAN, true);
            write_optional(ber_tag::OCTET_STRING, control.control_value, writer);
            writer.end();
        }
        writer.end();
    }
    writer.end();
    return writer.take();
}

// Expects exactly one whole message, such as a frame from LdapFrameReader::next. For 30 05 02 01
// 01 42 00 the envelope holds five octets: 02 01 01 gives message ID 1, 42 00 gives an
// UnbindRequest, and nothing remains for controls.
LdapMessage decode(std::span<const std::uint8_t> octets) {
    // Checked before parsing, since octets can also reach this function without passing the frame
    // reader. The envelope header counts too, and exactly 16777216 octets are still accepted.
    if (octets.size() > MAX_LDAP_MESSAGE_SIZE) {
        throw BerError(BerErrorReason::MessageTooLarge, "LDAPMessage: " + std::to_string(octets.size()) +
                                                            " octets exceeds the limit of " +
                                                            std::to_string(MAX_LDAP_MESSAGE_SIZE));
    }
    BerReader outer(octets);
    BerReader reader = outer.read_constructed(ber_tag::SEQUENCE, "LDAPMessage");
    // Concerns octets after the envelope, while the check at the end of the function concerns
    // octets inside it, after the controls.
    outer.expect_end("LDAPMessage");
    LdapMessage message;
    message.message_id = static_cast<std::int32_t>(reader.read_integer(ber_tag::INTEGER, "messageID", 0, MAX_INT));
    // Tested first so that an envelope holding only an ID is reported as a missing operation.
    if (reader.at_end()) throw BerError(BerErrorReason::Truncated, "protocolOp: missing");
    message.op = read_op(reader.read_element());
    // Whatever follows the operation is read as the controls element, so another tag in that place
    // is not skipped.
    if (!reader.at_end()) message.controls = read_controls(reader.read_constructed(CONTROLS, "controls"));
    reader.expect_end("LDAPMessage");
    return message;
}

}  // namespace korvel::ldap
