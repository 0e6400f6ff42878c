#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ldap {

/// One "type=value" pair of an RDN; `value` holds the unescaped octets.
struct AttributeTypeAndValue {
    std::string type;
    std::string value;
    bool operator==(const AttributeTypeAndValue&) const = default;
};

/// A relative distinguished name: one or more pairs joined by "+".
struct Rdn {
    std::vector<AttributeTypeAndValue> attributes;
    bool operator==(const Rdn&) const = default;
    /// RFC 4514 text of this RDN, values escaped.
    std::string to_string() const;
};

/// A distinguished name, most specific RDN first. Equality compares the
/// parsed types and values exactly as given; see `normalized()` for the
/// case-insensitive form.
struct Dn {
    std::vector<Rdn> rdns;
    bool operator==(const Dn&) const = default;
    /// RFC 4514 text: RDNs joined by ",", no spaces around separators.
    std::string to_string() const;
    bool empty() const { return rdns.empty(); }
    /// The same DN with attribute types and values lower-cased (ASCII letters
    /// only) and the pairs of each multi-valued RDN in sorted order, so that
    /// two DNs that a case-insensitive directory treats as one compare equal.
    Dn normalized() const;
};

/// Raised for text that is not a distinguished name.
class DnSyntaxError : public std::runtime_error {
public:
    using runtime_error::runtime_error;
};

/// Parses RFC 4514 text. Tolerated beyond the RFC: ";" between RDNs, spaces
/// around separators and "=", quoted values ("Sales, EU") as older
/// directories write them, unescaped "<" and ">" inside values. A
/// "#hexstring" value is decoded to its octets (the BER encoding). Empty or
/// blank text is the empty DN. Throws DnSyntaxError.
Dn parse_dn(std::string_view text);

/// As parse_dn, but absent instead of an error.
std::optional<Dn> try_parse_dn(std::string_view text);

/// RFC 4514 escaping of one value: "," "+" "\"" "\\" "<" ">" ";" with a
/// backslash, a leading space or "#" and a trailing space with a backslash,
/// NUL, other control characters and bytes that are not UTF-8 as "\XX".
std::string escape_dn_value(std::string_view value);

/// The unescaped value of the first pair of the first RDN ("alice" for
/// "uid=alice+sn=x,ou=y"); empty text for the empty DN.
std::string first_rdn_value(const Dn& dn);

/// Whether two DNs name the same entry when types and values are compared
/// ignoring ASCII letter case.
bool dn_equal_ignore_case(const Dn& left, const Dn& right);

}  // namespace korvel::ldap
