/*
 * Rebuilds the text of a decoded search filter by walking its tree. One recursive function appends
 * every part to a single string, calling itself for the members of and, or and not, while the
 * other choices write an attribute, an operator and an escaped value. The public conversion wraps
 * that walk and turns its failures into an LDAP result.
 */
#include "ldap_proxy/entra/ldap_filter_converter.hpp"

#include <exception>
#include <type_traits>
#include <variant>

#include "exceptions/ldap_result_error.hpp"
#include "proto/ldap/ldap_message.hpp"
#include "text/utf8.hpp"

namespace korvel {
namespace {

// Decoding comes first, so the escaping works on well-formed text. The value a*b becomes a\2ab,
// which keeps its star from being read as a wildcard.
std::string escaped(std::string_view octets) {
    return ldap::escape_filter_value(LdapFilterConverter::decode_ber_value(octets));
}

// Appends as it goes, so an exception leaves half a filter in `out`; the caller must then discard
// the string.
void render(std::string& out, const ldap::Filter& filter) {
    std::visit(
        [&](const auto& choice) {
            using T = std::decay_t<decltype(choice)>;
            // Shared by the four comparisons, which differ only in their operator.
            const auto item = [&](std::string_view attribute, std::string_view op, std::string_view value) {
                out += '(';
                out += LdapFilterConverter::decode_ber_value(attribute);
                out += op;
                out += escaped(value);
                out += ')';
            };
            if constexpr (std::is_same_v<T, ldap::FilterAnd> || std::is_same_v<T, ldap::FilterOr>) {
                // The operator stands once, before all members: cn=a and sn=b give
                // (&(cn=a)(sn=b)). An empty set gives (&) or (|).
                out += std::is_same_v<T, ldap::FilterAnd> ? "(&" : "(|";
                for (const ldap::Filter& member : choice.filters) render(out, member);
                out += ')';
            } else if constexpr (std::is_same_v<T, ldap::FilterNot>) {
                out += "(!";
                render(out, choice.filter());
                out += ')';
            } else if constexpr (std::is_same_v<T, ldap::EqualityMatch>) {
                item(choice.attribute_desc, "=", choice.assertion_value);
            } else if constexpr (std::is_same_v<T, ldap::ApproxMatch>) {
                item(choice.attribute_desc, "~=", choice.assertion_value);
            } else if constexpr (std::is_same_v<T, ldap::GreaterOrEqual>) {
                item(choice.attribute_desc, ">=", choice.assertion_value);
            } else if constexpr (std::is_same_v<T, ldap::LessOrEqual>) {
                item(choice.attribute_desc, "<=", choice.assertion_value);
            } else if constexpr (std::is_same_v<T, ldap::Present>) {
                out += '(';
                out += LdapFilterConverter::decode_ber_value(choice.attribute_desc);
                out += "=*)";
            } else if constexpr (std::is_same_v<T, ldap::Substrings>) {
                // Pieces are escaped but the stars between them are not. Initial a, any b and c,
                // final d give (cn=a*b*c*d); a lone any piece b gives (cn=*b*).
                out += '(';
                out += LdapFilterConverter::decode_ber_value(choice.type);
                out += '=';
                // a missing initial or final piece is an empty one
                out += choice.initial ? escaped(*choice.initial) : std::string();
                for (const std::string& piece : choice.any) {
                    out += '*';
                    out += escaped(piece);
                }
                // Written even when there are no middle pieces: initial a and final d give a*d,
                // initial a alone gives a*.
                out += '*';
                out += choice.final ? escaped(*choice.final) : std::string();
                out += ')';
            } else if constexpr (std::is_same_v<T, ldap::ExtensibleMatch>) {
                // Each optional part brings its own colon, so leaving one out keeps the text well
                // formed: (cn:dn:caseIgnoreMatch:=x) with all of them, (:caseIgnoreMatch:=x) with
                // the rule alone.
                out += '(';
                if (choice.type) out += LdapFilterConverter::decode_ber_value(*choice.type);
                if (choice.dn_attributes) out += ":dn";
                if (choice.matching_rule) {
                    out += ':';
                    out += LdapFilterConverter::decode_ber_value(*choice.matching_rule);
                }
                out += ":=";
                out += escaped(choice.match_value);
                out += ')';
            }
        },
        filter.choice);
}

}  // namespace

LdapFilterConverter::LdapFilterConverter(LoggerPtr logger) : logger_(std::move(logger)) {}

std::string LdapFilterConverter::decode_ber_value(std::string_view octets) { return decode_utf8_lossy(octets); }

std::string LdapFilterConverter::convert_filter_to_text(const ldap::Filter& filter) const {
    try {
        std::string text;
        render(text, filter);
        return text;
    } catch (const std::exception& e) {
        logger_->error("Error converting filter to text: " + std::string(e.what()));
        // Only the message of the first exception survives; its type is replaced by one that
        // carries a result code.
        throw LdapResultError(ldap::result_code::UNWILLING_TO_PERFORM,
                              "Cannot convert filter to text: " + std::string(e.what()));
    }
}

}  // namespace korvel
