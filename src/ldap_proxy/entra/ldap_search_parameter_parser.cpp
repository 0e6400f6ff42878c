/*
 * Turns the raw base object, scope and attribute list of a search request into the forms a
 * directory tree search takes. The conversions don't depend on one another and share nothing but
 * the logger; is_schema_query reads the list that convert_attributes returned, so it has to come
 * after it. Input that can't be used mostly widens the search, to the root, the whole subtree or
 * all attributes, where it could have failed it. A base DN that isn't UTF-8 is the exception and
 * throws.
 */
#include "ldap_proxy/entra/ldap_search_parameter_parser.hpp"

#include <algorithm>

#include "exceptions/ldap_result_error.hpp"
#include "text/utf8.hpp"

namespace korvel {
namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
    return text;
}

// Folds ASCII letters alone, so the result doesn't depend on the process locale. The size check
// must come first: this form of std::equal reads as many characters from `right` as `left` has.
bool equals_ignore_case(std::string_view left, std::string_view right) {
    return left.size() == right.size() && std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(a) == lower(b);
           });
}

std::string utf8_error(std::string_view octets, std::size_t offset) {
    return "invalid UTF-8 at offset " + std::to_string(offset) + " of " + std::to_string(octets.size()) + " octets";
}

}  // namespace

LdapSearchParameterParser::LdapSearchParameterParser(LoggerPtr logger) : logger_(std::move(logger)) {}

std::optional<ldap::Dn> LdapSearchParameterParser::parse_base_dn(std::string_view base_object) const {
    if (base_object.empty()) return std::nullopt;
    if (const std::optional<std::size_t> bad = find_invalid_utf8(base_object)) {
        const std::string error = utf8_error(base_object, *bad);
        // the logger escapes the octets that are not text
        logger_->error("Invalid base DN encoding: " + std::string(base_object) + ", error: " + error);
        throw LdapResultError(ldap::result_code::UNWILLING_TO_PERFORM, "Invalid base DN encoding: " + error);
    }
    // Trimmed after the UTF-8 check, so an offset in that error counts from the start of the text
    // as it was received.
    const std::string_view text = trim(base_object);
    if (text.empty()) return std::nullopt;
    if (text.find('=') == std::string_view::npos) {
        logger_->debug("Base DN does not contain '=' (not a valid DN format): " + std::string(text) +
                       ", treating as empty");
        return std::nullopt;
    }
    std::optional<ldap::Dn> dn = ldap::try_parse_dn(text);
    if (!dn) {
        logger_->debug("Base DN is not a valid DN format: " + std::string(text) + ", treating as empty base");
        return std::nullopt;
    }
    return dn;
}

int LdapSearchParameterParser::map_scope_to_int(ldap::SearchScope scope) const {
    switch (scope) {
        case ldap::SearchScope::BaseObject:
            return 0;
        case ldap::SearchScope::SingleLevel:
            return 1;
        case ldap::SearchScope::WholeSubtree:
            return 2;
    }
    // Reached when the enum holds a number outside its named values, which a cast from a decoded
    // integer can produce.
    logger_->warning("Unknown scope value: " + std::to_string(static_cast<std::int32_t>(scope)) +
                     ", defaulting to subtree (2)");
    return 2;
}

std::optional<std::vector<std::string>> LdapSearchParameterParser::convert_attributes(
    const std::vector<std::string>& attributes) const {
    if (attributes.empty()) return std::nullopt;
    for (const std::string& name : attributes) {
        // One bad name drops the whole list, the valid names with it: "cn" next to a lone 0xFF
        // octet gives absent, not just "cn".
        if (const std::optional<std::size_t> bad = find_invalid_utf8(name)) {
            logger_->error("Error decoding attributes: " + utf8_error(name, *bad));
            return std::nullopt;
        }
    }
    return attributes;
}

bool LdapSearchParameterParser::is_schema_query(const std::optional<std::vector<std::string>>& attributes,
                                                std::string_view /*base_object*/) {
    // An absent list asks for all attributes, and that alone doesn't make a search a schema query.
    if (!attributes) return false;
    return std::any_of(attributes->begin(), attributes->end(), [](const std::string& name) {
        return equals_ignore_case(name, "objectClasses") || equals_ignore_case(name, "attributeTypes");
    });
}

}  // namespace korvel
