/*
 * Turns distinguished-name text into RDNs with decoded values, writes them back as escaped text,
 * and compares names without regard to ASCII letter case. Parsing is one left-to-right pass over a
 * shared position, where each step leaves the position on the first character it didn't use, and a
 * syntax error throws instead of giving a partial name. Values are held unescaped in between, so
 * text must go through the escaping step again before it is a DN. Comparison works on normalized
 * copies and leaves the originals as they were spelled.
 */
#include "proto/ldap/dn.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace korvel::ldap {
namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit, so callers test for `>= 0` before doing
// arithmetic with the result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds A-Z only and passes other bytes through, so the bytes of a multi-byte UTF-8 character are
// never altered.
char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), to_lower_ascii);
    return out;
}

// Characters that a backslash may precede in a value besides a hex pair.
bool is_escapable(char c) {
    switch (c) {
        case ',': case '+': case '"': case '\\': case '<': case '>':
        case ';': case '=': case ' ': case '#':
            return true;
        default:
            return false;
    }
}

// descr = ALPHA *(ALPHA / DIGIT / "-"); numericoid = number 1*("." number)
// where a number has no leading zero.
bool is_valid_attribute_type(std::string_view type) {
    if (type.empty()) return false;
    if (is_alpha(type.front())) {
        return std::all_of(type.begin(), type.end(),
                           [](char c) { return is_alpha(c) || is_digit(c) || c == '-'; });
    }
    std::size_t components = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = type.find('.', start);
        std::string_view number = type.substr(start, end == std::string_view::npos ? end : end - start);
        if (number.empty() || !std::all_of(number.begin(), number.end(), is_digit)) return false;
        if (number.size() > 1 && number.front() == '0') return false;
        ++components;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A single number such as "5" is refused; at least one dot is required.
    return components >= 2;
}

// Recursive-descent parser for one DN, used once per text. It only views the text, which must stay
// alive until parse() returns; the names and values it produces are copies.
class DnParser {
public:
    explicit DnParser(std::string_view text) : text_(text) {}

    Dn parse() {
        Dn dn;
        skip_spaces();
        // Empty or all-blank text is a valid DN with no RDNs, not an error.
        if (at_end()) return dn;
        while (true) {
            dn.rdns.push_back(parse_rdn());
            if (at_end()) return dn;
            // parse_rdn stops only at the end or at an RDN separator
            ++pos_;
            skip_spaces();
            // A separator promises another RDN, so "cn=a," is refused here rather than read as
            // "cn=a".
            if (at_end()) fail("missing RDN after separator");
        }
    }

private:
    // Reads one or more attributes joined by '+', as in "cn=a+uid=b", and leaves the position on
    // the ',' or ';' for parse() to step over. A trailing '+' fails in parse_attribute, which
    // finds no type.
    Rdn parse_rdn() {
        Rdn rdn;
        while (true) {
            rdn.attributes.push_back(parse_attribute());
            if (at_end()) return rdn;
            const char c = text_[pos_];
            if (c == ',' || c == ';') return rdn;
            if (c != '+') fail("unexpected character after value");
            ++pos_;
            skip_spaces();
        }
    }

    AttributeTypeAndValue parse_attribute() {
        AttributeTypeAndValue atv;
        const std::size_t start = pos_;
        while (!at_end() && (is_alpha(peek()) || is_digit(peek()) || peek() == '-' || peek() == '.')) ++pos_;
        atv.type.assign(text_.substr(start, pos_ - start));
        if (atv.type.empty()) fail("missing attribute type");
        // Reports the offset where the type begins, since the position has already moved past it.
        if (!is_valid_attribute_type(atv.type)) fail("invalid attribute type", start);
        skip_spaces();
        if (at_end() || peek() != '=') fail("expected '=' after attribute type");
        ++pos_;
        skip_spaces();
        // The first character after the blanks picks the value's form. With neither '"' nor '#' it
        // is a plain string, which may be empty: "cn=" gives an empty value.
        if (!at_end() && peek() == '"') {
            atv.value = parse_quoted_value();
        } else if (!at_end() && peek() == '#') {
            atv.value = parse_hex_value();
        } else {
            atv.value = parse_string_value();
        }
        return atv;
    }

    // Plain value up to the next unescaped separator; unescaped spaces at its
    // end are not part of it.
    std::string parse_string_value() {
        std::string value;
        // Length of the value up to its last character that must stay. Unescaped blanks don't
        // advance it, so "a b  " is cut to "a b", while an escaped blank does, so "a\20" keeps its
        // final blank.
        std::size_t kept = 0;
        while (!at_end()) {
            const char c = peek();
            if (c == ',' || c == '+' || c == ';') break;
            if (c == '"') fail("unescaped '\"' inside value");
            if (c == '\0') fail("unescaped NUL inside value");
            if (c == '\\') {
                value += parse_escape();
                kept = value.size();
                continue;
            }
            value += c;
            ++pos_;
            if (c != ' ') kept = value.size();
        }
        value.resize(kept);
        return value;
    }

    // "..." as RFC 1779/2253 allowed; backslash pairs keep working inside.
    std::string parse_quoted_value() {
        ++pos_;  // opening quote
        std::string value;
        while (true) {
            if (at_end()) fail("unterminated quoted value");
            const char c = peek();
            // Separators have no meaning between the quotes, so "a,b" in quotes is one value; an
            // escaped quote is consumed by parse_escape and doesn't end it.
            if (c == '"') break;
            if (c == '\0') fail("unescaped NUL inside value");
            if (c == '\\') {
                value += parse_escape();
                continue;
            }
            value += c;
            ++pos_;
        }
        ++pos_;  // closing quote
        skip_spaces();
        expect_value_end();
        return value;
    }

    std::string parse_hex_value() {
        ++pos_;  // '#'
        std::string value;
        while (!at_end() && hex_value(peek()) >= 0) {
            // Digits are taken in pairs, each giving one octet: "#4142" becomes the two bytes
            // "AB". A digit without a partner is an error, not a half octet.
            if (pos_ + 1 >= text_.size() || hex_value(text_[pos_ + 1]) < 0) fail("odd number of hex digits");
            value += static_cast<char>(hex_value(text_[pos_]) * 16 + hex_value(text_[pos_ + 1]));
            pos_ += 2;
        }
        if (value.empty()) fail("expected hex digits after '#'");
        skip_spaces();
        expect_value_end();
        return value;
    }

    // At a backslash: returns the octet it stands for and moves past it.
    char parse_escape() {
        const std::size_t start = pos_;
        ++pos_;
        if (at_end()) fail("backslash at end of text", start);
        const char c = peek();
        if (is_escapable(c)) {
            ++pos_;
            return c;
        }
        // Two hex digits give one octet, so "\2C" is a comma, and a multi-byte UTF-8 character
        // takes one escape per byte. The bound is checked before looking at the second digit.
        if (hex_value(c) >= 0 && pos_ + 1 < text_.size() && hex_value(text_[pos_ + 1]) >= 0) {
            const char octet = static_cast<char>(hex_value(c) * 16 + hex_value(text_[pos_ + 1]));
            pos_ += 2;
            return octet;
        }
        fail("invalid escape sequence", start);
    }

    void expect_value_end() {
        if (!at_end() && peek() != ',' && peek() != '+' && peek() != ';') fail("unexpected character after value");
    }

    void skip_spaces() {
        while (!at_end() && peek() == ' ') ++pos_;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Must not be called at the end of the text; callers check at_end() first.
    char peek() const { return text_[pos_]; }

    [[noreturn]] void fail(const char* reason) const { fail(reason, pos_); }
    [[noreturn]] void fail(const char* reason, std::size_t at) const {
        throw DnSyntaxError("Invalid DN: " + std::string(reason) + " at offset " + std::to_string(at));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The octet is unsigned so that the shift yields 0 to 15 for bytes above 0x7F too; 0x1F is written
// as "\1F".
void append_hex_escape(std::string& out, unsigned char octet) {
    static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
    out += '\\';
    out += HEX_DIGITS[octet >> 4];
    out += HEX_DIGITS[octet & 0x0F];
}

}  // namespace

std::string Rdn::to_string() const {
    std::string out;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (i > 0) out += '+';
        out += attributes[i].type;
        out += '=';
        out += escape_dn_value(attributes[i].value);
    }
    return out;
}

std::string Dn::to_string() const {
    std::string out;
    for (std::size_t i = 0; i < rdns.size(); ++i) {
        if (i > 0) out += ',';
        out += rdns[i].to_string();
    }
    return out;
}

// Builds the comparison form: types and values in lower case, and the attributes inside each RDN
// sorted, since their order carries no meaning. "CN=Bob+UID=7" and "uid=7+cn=bob" become equal.
// The order of the RDNs is kept because it is the path through the tree.
Dn Dn::normalized() const {
    Dn out;
    out.rdns.reserve(rdns.size());
    for (const Rdn& rdn : rdns) {
        Rdn lowered;
        lowered.attributes.reserve(rdn.attributes.size());
        for (const AttributeTypeAndValue& atv : rdn.attributes) {
            lowered.attributes.push_back({lower_ascii(atv.type), lower_ascii(atv.value)});
        }
        // Sorting has to follow the lowering; sorted by original spelling, names differing only in
        // case could end up in different orders.
        std::sort(lowered.attributes.begin(), lowered.attributes.end(),
                  [](const AttributeTypeAndValue& a, const AttributeTypeAndValue& b) {
                      return a.type != b.type ? a.type < b.type : a.value < b.value;
                  });
        out.rdns.push_back(std::move(lowered));
    }
    return out;
}

Dn parse_dn(std::string_view text) { return DnParser(text).parse(); }

// Only syntax errors become nullopt; other exceptions, such as running out of memory, still reach
// the caller.
std::optional<Dn> try_parse_dn(std::string_view text) {
    try {
        return parse_dn(text);
    } catch (const DnSyntaxError&) {
        return std::nullopt;
    }
}

// Escapes so that parse_dn reads the same value back. '=' is left bare because the parser accepts
// it within a value.
std::string escape_dn_value(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (std::size_t i = 0; i < value.size();) {
        const char c = value[i];
        const auto octet = static_cast<unsigned char>(c);
        switch (c) {
            case ',': case '+': case '"': case '\\': case '<': case '>': case ';':
                out += '\\';
                out += c;
                ++i;
                continue;
            default:
                break;
        }
        // Blanks need a backslash only at the ends, where the parser would drop them. For "a" plus
        // two blanks, just the last is escaped; the parser then keeps the one before it as well.
        if ((c == ' ' && (i == 0 || i + 1 == value.size())) || (c == '#' && i == 0)) {
            out += '\\';
            out += c;
            ++i;
        } else if (octet < 0x20 || octet == 0x7F) {
            append_hex_escape(out, octet);
            ++i;
        } else if (octet < 0x80) {
            out += c;
            ++i;
        } else if (const std::size_t length = utf8_sequence_length(value, i); length > 0) {
            // Copies the whole sequence at once, so its continuation bytes are never examined on
            // their own. A byte that starts no sequence, such as 0xFF, is written as a hex escape
            // below.
            out.append(value, i, length);
            i += length;
        } else {
            append_hex_escape(out, octet);
            ++i;
        }
    }
    return out;
}

// Gives the first attribute's value in unescaped form. An empty result can mean either a DN
// without RDNs or an empty value.
std::string first_rdn_value(const Dn& dn) {
    if (dn.rdns.empty() || dn.rdns.front().attributes.empty()) return {};
    return dn.rdns.front().attributes.front().value;
}

bool dn_equal_ignore_case(const Dn& left, const Dn& right) {
    // Comparing the RDN counts first avoids building two normalized copies for names that can't be
    // equal.
    return left.rdns.size() == right.rdns.size() && left.normalized() == right.normalized();
}

}  // namespace korvel::ldap
