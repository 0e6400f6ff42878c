/*
 * Converts Filter trees to and from the BER encoding used in LDAP messages. Encoding visits the
 * tree and writes nested begin/end elements into one BerWriter. Decoding reads an element, picks
 * the choice by its tag and opens a new BerReader on the element's content, recursing for and, or
 * and not with a depth count. Both directions share the tag constants and rely on the same field
 * order. The overloads taking or returning octets wrap the reader and writer ones.
 */
#include "proto/ldap/filter_codec.hpp"

#include <string>
#include <type_traits>

namespace korvel::ldap {

namespace {

// Choice numbers of the LDAP Filter type. The second argument is true for choices that wrap
// further elements.
constexpr std::uint8_t AND = ber_tag::context(0, true);
constexpr std::uint8_t OR = ber_tag::context(1, true);
constexpr std::uint8_t NOT = ber_tag::context(2, true);
constexpr std::uint8_t EQUALITY = ber_tag::context(3, true);
constexpr std::uint8_t SUBSTRINGS = ber_tag::context(4, true);
constexpr std::uint8_t GREATER_OR_EQUAL = ber_tag::context(5, true);
constexpr std::uint8_t LESS_OR_EQUAL = ber_tag::context(6, true);
// The one choice without inner elements: its content is the attribute description itself.
constexpr std::uint8_t PRESENT = ber_tag::context(7, false);
constexpr std::uint8_t APPROX = ber_tag::context(8, true);
constexpr std::uint8_t EXTENSIBLE = ber_tag::context(9, true);

// Numbers 0 to 2 recur here because a context tag has meaning only within its enclosing element;
// these are looked up inside a substrings list.
constexpr std::uint8_t SUB_INITIAL = ber_tag::context(0, false);
constexpr std::uint8_t SUB_ANY = ber_tag::context(1, false);
constexpr std::uint8_t SUB_FINAL = ber_tag::context(2, false);

// Numbering starts at 1, as in the standard's MatchingRuleAssertion.
constexpr std::uint8_t EXT_RULE = ber_tag::context(1, false);
constexpr std::uint8_t EXT_TYPE = ber_tag::context(2, false);
constexpr std::uint8_t EXT_VALUE = ber_tag::context(3, false);
constexpr std::uint8_t EXT_DN = ber_tag::context(4, false);

// Serves the four choices that have attribute_desc and assertion_value members; the tag alone
// tells them apart. "(cn=x)" becomes an EQUALITY element holding "cn" and then "x".
template <typename Assertion>
void write_assertion(std::uint8_t tag, const Assertion& assertion, BerWriter& writer) {
    writer.begin(tag);
    writer.write_octet_string(ber_tag::OCTET_STRING, assertion.attribute_desc);
    writer.write_octet_string(ber_tag::OCTET_STRING, assertion.assertion_value);
    writer.end();
}

// Counterpart of write_assertion. The content does not say which comparison it belongs to, so the
// caller chooses the type from the tag. Anything after the two strings is refused.
template <typename Assertion>
Assertion read_assertion(std::span<const std::uint8_t> content) {
    BerReader reader(content);
    Assertion assertion;
    assertion.attribute_desc = reader.read_octet_string(ber_tag::OCTET_STRING, "filter attributeDesc");
    assertion.assertion_value = reader.read_octet_string(ber_tag::OCTET_STRING, "filter assertionValue");
    reader.expect_end("filter assertion");
    return assertion;
}

// Enforces the order initial, any, final, with at most one initial and one final, and at least one
// piece overall.
Substrings read_substrings(std::span<const std::uint8_t> content) {
    BerReader reader(content);
    Substrings result;
    result.type = reader.read_octet_string(ber_tag::OCTET_STRING, "substrings type");
    BerReader pieces = reader.read_constructed(ber_tag::SEQUENCE, "substrings");
    // The pieces have their own reader, so the outer one must already be at its end here.
    reader.expect_end("substrings filter");
    if (pieces.at_end()) throw BerError(BerErrorReason::InvalidValue, "substrings: no pieces");
    bool seen_any_or_final = false;
    while (!pieces.at_end()) {
        const BerElement piece = pieces.read_element();
        std::string value(piece.content.begin(), piece.content.end());
        // An empty piece is refused, as in the text parser, where "a**b" fails.
        if (value.empty()) throw BerError(BerErrorReason::InvalidValue, "substrings: empty piece");
        // Tested before the tag, so it covers a second final as well as any other piece after the
        // first one.
        if (result.final) throw BerError(BerErrorReason::InvalidValue, "substrings: piece after final");
        switch (piece.tag) {
            case SUB_INITIAL:
                // The flag catches an initial that follows an any piece; the next check catches
                // two initials in a row, where the flag is still false.
                if (seen_any_or_final) throw BerError(BerErrorReason::InvalidValue, "substrings: initial not first");
                if (result.initial) throw BerError(BerErrorReason::InvalidValue, "substrings: second initial");
                result.initial = std::move(value);
                break;
            case SUB_ANY:
                seen_any_or_final = true;
                result.any.push_back(std::move(value));
                break;
            case SUB_FINAL:
                seen_any_or_final = true;
                result.final = std::move(value);
                break;
            default:
                throw BerError(BerErrorReason::WrongTag, "substrings: unknown piece tag " + BerReader::tag_name(piece.tag));
        }
    }
    return result;
}

ExtensibleMatch read_extensible(std::span<const std::uint8_t> content) {
    BerReader reader(content);
    ExtensibleMatch match;
    // Rule and type are optional and recognised by their tags. The order is fixed, so a type
    // placed before the rule is not accepted.
    if (reader.peek_tag() == EXT_RULE) match.matching_rule = reader.read_octet_string(EXT_RULE, "matchingRule");
    if (reader.peek_tag() == EXT_TYPE) match.type = reader.read_octet_string(EXT_TYPE, "extensibleMatch type");
    match.match_value = reader.read_octet_string(EXT_VALUE, "matchValue");
    // An absent flag leaves dn_attributes at its default of false.
    if (!reader.at_end()) match.dn_attributes = reader.read_boolean(EXT_DN, "dnAttributes");
    reader.expect_end("extensibleMatch");
    return match;
}

// Declared ahead because read_set and decode_at_depth call each other.
Filter decode_at_depth(BerReader& reader, std::size_t depth);

// A set carries no count; members are read until the content is used up. Empty content gives an
// empty set, the absolute true or false filter.
std::vector<Filter> read_set(std::span<const std::uint8_t> content, std::size_t depth) {
    BerReader reader(content);
    std::vector<Filter> filters;
    while (!reader.at_end()) filters.push_back(decode_at_depth(reader, depth + 1));
    return filters;
}

// Decodes one filter at the given level. The limit is tested before the element is read, which
// bounds the recursion on nested input; as in the text parser, the outermost filter is level 1 and
// a leaf counts as a level too.
Filter decode_at_depth(BerReader& reader, std::size_t depth) {
    if (depth > MAX_FILTER_DEPTH) {
        throw BerError(BerErrorReason::NestingTooDeep, "filter nested deeper than " + std::to_string(MAX_FILTER_DEPTH));
    }
    if (reader.at_end()) throw BerError(BerErrorReason::Truncated, "filter: missing");
    const BerElement element = reader.read_element();
    switch (element.tag) {
        case AND:
            return FilterAnd{read_set(element.content, depth)};
        case OR:
            return FilterOr{read_set(element.content, depth)};
        case NOT: {
            BerReader inner(element.content);
            // Empty content fails in this call with "filter: missing", and expect_end refuses a
            // second operand, so exactly one remains.
            Filter filter = decode_at_depth(inner, depth + 1);
            inner.expect_end("not filter");
            return FilterNot(std::move(filter));
        }
        case EQUALITY:
            return read_assertion<EqualityMatch>(element.content);
        case SUBSTRINGS:
            return read_substrings(element.content);
        case GREATER_OR_EQUAL:
            return read_assertion<GreaterOrEqual>(element.content);
        case LESS_OR_EQUAL:
            return read_assertion<LessOrEqual>(element.content);
        case PRESENT:
            return Present{std::string(element.content.begin(), element.content.end())};
        case APPROX:
            return read_assertion<ApproxMatch>(element.content);
        case EXTENSIBLE:
            return read_extensible(element.content);
        default:
            throw BerError(BerErrorReason::WrongTag, "filter: unknown choice tag " + BerReader::tag_name(element.tag));
    }
}

}  // namespace

// Appends the encoding of one filter to the writer, leaving whatever was written before in place.
// Each begin must meet its end on the same path, or the enclosing elements would be closed
// wrongly.
void encode_filter(const Filter& filter, BerWriter& writer) {
    std::visit(
        [&writer](const auto& choice) {
            using T = std::decay_t<decltype(choice)>;
            if constexpr (std::is_same_v<T, FilterAnd> || std::is_same_v<T, FilterOr>) {
                writer.begin(std::is_same_v<T, FilterAnd> ? AND : OR);
                for (const Filter& member : choice.filters) encode_filter(member, writer);
                writer.end();
            } else if constexpr (std::is_same_v<T, FilterNot>) {
                writer.begin(NOT);
                // The FilterNot must hold a filter, so a moved-from one cannot be encoded.
                encode_filter(choice.filter(), writer);
                writer.end();
            } else if constexpr (std::is_same_v<T, EqualityMatch>) {
                write_assertion(EQUALITY, choice, writer);
            } else if constexpr (std::is_same_v<T, GreaterOrEqual>) {
                write_assertion(GREATER_OR_EQUAL, choice, writer);
            } else if constexpr (std::is_same_v<T, LessOrEqual>) {
                write_assertion(LESS_OR_EQUAL, choice, writer);
            } else if constexpr (std::is_same_v<T, ApproxMatch>) {
                write_assertion(APPROX, choice, writer);
            } else if constexpr (std::is_same_v<T, Present>) {
                writer.write_octet_string(PRESENT, choice.attribute_desc);
            } else if constexpr (std::is_same_v<T, Substrings>) {
                writer.begin(SUBSTRINGS);
                writer.write_octet_string(ber_tag::OCTET_STRING, choice.type);
                // The pieces sit in a sequence of their own after the type; the two end calls
                // below close that sequence first and then the choice. The order written is the
                // one read_substrings demands.
                writer.begin(ber_tag::SEQUENCE);
                if (choice.initial) writer.write_octet_string(SUB_INITIAL, *choice.initial);
                for (const std::string& piece : choice.any) writer.write_octet_string(SUB_ANY, piece);
                if (choice.final) writer.write_octet_string(SUB_FINAL, *choice.final);
                writer.end();
                writer.end();
            } else {
                // A new alternative in Filter::Choice stops compilation here instead of being
                // written as an extensible match.
                static_assert(std::is_same_v<T, ExtensibleMatch>);
                writer.begin(EXTENSIBLE);
                // Unset optionals are left out entirely, and read_extensible expects this same
                // order.
                if (choice.matching_rule) writer.write_octet_string(EXT_RULE, *choice.matching_rule);
                if (choice.type) writer.write_octet_string(EXT_TYPE, *choice.type);
                writer.write_octet_string(EXT_VALUE, choice.match_value);
                // DEFAULT FALSE: left out when false.
                if (choice.dn_attributes) writer.write_boolean(EXT_DN, true);
                writer.end();
            }
        },
        filter.choice);
}

// Reads one filter and does not require the reader to be at its end, so a filter can be followed
// by other fields.
Filter decode_filter(BerReader& reader) { return decode_at_depth(reader, 1); }

Bytes encode_filter(const Filter& filter) {
    BerWriter writer;
    encode_filter(filter, writer);
    return writer.take();
}

Filter decode_filter(std::span<const std::uint8_t> octets) {
    BerReader reader(octets);
    Filter filter = decode_filter(reader);
    // Here the octets must be exactly one filter, so anything left over is an error.
    reader.expect_end("filter");
    return filter;
}

}  // namespace korvel::ldap
