/*
 * Converts LDAP search filters between their text form and the Filter tree. Parsing is recursive
 * descent: parse_filter runs a fresh FilterParser whose methods share one forward-moving cursor,
 * and nested parentheses recurse with a depth count. Every syntax fault goes through fail, which
 * throws FilterSyntaxError, so no partial tree is returned. Printing walks the tree with
 * std::visit and appends to one output string. Values are held unescaped in the tree:
 * parse_value_piece decodes them and escape_filter_value encodes them again.
 */
#include "proto/ldap/filter.hpp"

#include <algorithm>

namespace korvel::ldap {
namespace {

// Plain ASCII ranges keep the result independent of the locale, and a negative char simply fails,
// whereas std::isalpha has undefined behaviour for one.
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_keychar(char c) { return is_alpha(c) || is_digit(c) || c == '-'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns -1 for anything that is not a hex digit; parse_value_piece relies on that sign to detect
// a bad escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// oid = descr / numericoid (RFC 4512): a keystring starting with a letter,
// or dotted numbers without leading zeros.
bool is_valid_oid(std::string_view text) {
    if (text.empty()) return false;
    // A leading letter selects the descr form, where a dot is not allowed: "cn" passes and "c.n"
    // fails.
    if (is_alpha(text.front())) return std::all_of(text.begin(), text.end(), is_keychar);
    std::size_t components = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('.', start);
        // Without a further dot, `end` is npos, which as a count means "the rest of the text".
        const std::string_view number = text.substr(start, end == std::string_view::npos ? end : end - start);
        // An empty component catches "1..2" as well as a trailing dot: in "1.2." the last start
        // equals the text size and yields an empty number.
        if (number.empty() || !std::all_of(number.begin(), number.end(), is_digit)) return false;
        // A lone "0" is valid, "01" is not.
        if (number.size() > 1 && number.front() == '0') return false;
        ++components;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A single number such as "5" is no OID; "2.5" is the shortest shape accepted.
    return components >= 2;
}

// attributedescription = attributetype options; options = *( ";" 1*keychar )
bool is_valid_attribute_description(std::string_view text) {
    // With no semicolon this is npos, so substr below takes the whole text as the OID and the
    // option loop is skipped.
    std::size_t semicolon = text.find(';');
    if (!is_valid_oid(text.substr(0, semicolon))) return false;
    while (semicolon != std::string_view::npos) {
        const std::size_t next = text.find(';', semicolon + 1);
        // For "cn;lang-en;binary" the options are "lang-en" and "binary"; "cn;" yields an empty
        // one and is refused.
        const std::string_view option =
            text.substr(semicolon + 1, next == std::string_view::npos ? next : next - semicolon - 1);
        if (option.empty() || !std::all_of(option.begin(), option.end(), is_keychar)) return false;
        semicolon = next;
    }
    return true;
}

const char* reason_name(FilterErrorReason reason) {
    switch (reason) {
        case FilterErrorReason::UnbalancedParentheses: return "unbalanced parentheses";
        case FilterErrorReason::UnexpectedEnd: return "unexpected end of filter";
        case FilterErrorReason::TrailingGarbage: return "trailing characters";
        case FilterErrorReason::EmptyAttribute: return "empty attribute description";
        case FilterErrorReason::InvalidAttribute: return "invalid attribute description";
        case FilterErrorReason::InvalidOperator: return "invalid operator";
        case FilterErrorReason::BadEscape: return "bad escape";
        case FilterErrorReason::InvalidValue: return "invalid value";
        case FilterErrorReason::NestingTooDeep: return "filter nested too deeply";
    }
    // The switch has no default, so compilers can warn about an enumerator without a text; this
    // line serves values outside the listed ones.
    return "invalid filter";
}

// Single-use parser over a borrowed view, which must outlive it. The results are copied into
// strings, so the returned Filter does not refer to the text. Methods expect the cursor at the
// start of their construct and leave it just after what they consumed.
class FilterParser {
public:
    explicit FilterParser(std::string_view text) : text_(text) {}

    // Leading blanks are counted in base_offset_ so that errors refer to the caller's text: "
    // (cn=x" loses two blanks, fails at position 5 and reports offset 7. Blanks inside the filter
    // are not skipped, so "(& (a=b))" is refused.
    Filter parse() {
        while (!text_.empty() && is_blank(text_.front())) text_.remove_prefix(1), ++base_offset_;
        while (!text_.empty() && is_blank(text_.back())) text_.remove_suffix(1);
        if (text_.empty()) fail(FilterErrorReason::UnexpectedEnd, "empty filter");

        // Starts as the empty "and"; each path below replaces it or throws.
        Filter result;
        if (peek() == '(') {
            result = parse_parenthesised(1);
        } else {
            // A bare item such as "cn=x": tools commonly accept it.
            if (peek() == '&' || peek() == '|' || peek() == '!') {
                fail(FilterErrorReason::UnbalancedParentheses, "a filter set must be enclosed in parentheses");
            }
            result = parse_item();
        }
        // An item stops before ")", so the bare text "cn=x)" arrives here and is reported as
        // unmatched, while "(cn=x)y" is trailing garbage.
        if (!at_end()) {
            if (peek() == ')') fail(FilterErrorReason::UnbalancedParentheses, "unmatched ')'");
            fail(FilterErrorReason::TrailingGarbage, "characters after the end of the filter");
        }
        return result;
    }

private:
    // Parses one "(...)" including both parentheses. The outermost call has depth 1 and each
    // nested one adds 1, so level 100 is accepted and level 101 fails before anything is read,
    // which bounds the recursion.
    Filter parse_parenthesised(std::size_t depth) {
        if (depth > MAX_FILTER_DEPTH) fail(FilterErrorReason::NestingTooDeep, "too many nested filters");
        expect_open();
        if (at_end()) fail(FilterErrorReason::UnexpectedEnd, "missing filter after '('");
        Filter result;
        switch (peek()) {
            case '&':
                ++pos_;
                result = FilterAnd{parse_set(depth)};
                break;
            case '|':
                ++pos_;
                result = FilterOr{parse_set(depth)};
                break;
            case '!':
                ++pos_;
                if (at_end()) fail(FilterErrorReason::UnexpectedEnd, "missing filter after '!'");
                // The operand needs its own parentheses: "(!cn=x)" fails in expect_open.
                result = FilterNot(parse_parenthesised(depth + 1));
                break;
            default:
                result = parse_item();
                break;
        }
        // Neither parse_set nor parse_item consumes the ")", so all branches meet here.
        expect_close();
        return result;
    }

    // Members of "&" or "|" up to the closing parenthesis (not consumed).
    // An empty set is allowed: "(&)" is absolute true, "(|)" absolute false.
    std::vector<Filter> parse_set(std::size_t depth) {
        // The loop ends at the first character that is not "(" without judging it; for "(&(a=b)x)"
        // the caller's expect_close then reports the "x".
        std::vector<Filter> members;
        while (!at_end() && peek() == '(') members.push_back(parse_parenthesised(depth + 1));
        return members;
    }

    void expect_open() {
        if (at_end()) fail(FilterErrorReason::UnexpectedEnd, "expected '('");
        if (peek() != '(') fail(FilterErrorReason::UnbalancedParentheses, "expected '('");
        ++pos_;
    }

    void expect_close() {
        if (at_end()) fail(FilterErrorReason::UnexpectedEnd, "missing ')'");
        if (peek() != ')') fail(FilterErrorReason::UnbalancedParentheses, "expected ')'");
        ++pos_;
    }

    // item: attr followed by one of "=", "~=", ">=", "<=", or an extensible
    // match; stops before the closing parenthesis.
    Filter parse_item() {
        // Collects any mix of permitted characters and leaves the grammar to
        // is_valid_attribute_description. The start is kept so that a syntax error points at the
        // attribute, not at the cursor behind it.
        const std::size_t attr_start = pos_;
        while (!at_end() && (is_keychar(peek()) || peek() == '.' || peek() == ';')) ++pos_;
        std::string attribute(text_.substr(attr_start, pos_ - attr_start));

        if (at_end()) fail(FilterErrorReason::UnexpectedEnd, "missing operator");
        const char op = peek();
        if (op == ':') return parse_extensible(std::move(attribute), attr_start);
        // Picks the reason for a missing operator: "(cn)" is an invalid operator, "()" an empty
        // attribute, and "(c n=x)" an invalid attribute because of the blank.
        if (op != '=' && op != '~' && op != '>' && op != '<') {
            if (op == ')' && !attribute.empty()) fail(FilterErrorReason::InvalidOperator, "missing operator");
            if (attribute.empty() && (op == ')' || op == '(')) {
                fail(FilterErrorReason::EmptyAttribute, "missing attribute description");
            }
            fail(FilterErrorReason::InvalidAttribute, "invalid character in attribute description");
        }
        if (attribute.empty()) fail(FilterErrorReason::EmptyAttribute, "missing attribute description");
        if (!is_valid_attribute_description(attribute)) {
            fail(FilterErrorReason::InvalidAttribute, "invalid attribute description", attr_start);
        }

        ++pos_;
        // The three two-character operators need "=" next, so "(age>5)" is refused. Their values
        // may hold a star only as \2a.
        if (op != '=') {
            if (at_end() || peek() != '=') fail(FilterErrorReason::InvalidOperator, "expected '=' after operator");
            ++pos_;
            std::string value = parse_value_piece(false);
            if (op == '~') return ApproxMatch{std::move(attribute), std::move(value)};
            if (op == '>') return GreaterOrEqual{std::move(attribute), std::move(value)};
            return LessOrEqual{std::move(attribute), std::move(value)};
        }

        // "=": equality, present ("=*") or substrings (unescaped "*" inside).
        std::vector<std::string> pieces;
        // Each unescaped star splits the value, so n stars give n + 1 pieces: "a*b*c" gives "a",
        // "b", "c", and "*" gives two empty ones. A star written as \2a is decoded inside its
        // piece and does not split.
        pieces.push_back(parse_value_piece(true));
        while (!at_end() && peek() == '*') {
            ++pos_;
            pieces.push_back(parse_value_piece(true));
        }
        // No star at all: equality, where an empty value as in "(cn=)" is accepted.
        if (pieces.size() == 1) return EqualityMatch{std::move(attribute), std::move(pieces.front())};
        if (pieces.size() == 2 && pieces[0].empty() && pieces[1].empty()) return Present{std::move(attribute)};

        Substrings substrings;
        substrings.type = std::move(attribute);
        // An empty outer piece means that the value begins or ends with a star, so the optional
        // stays unset instead of holding empty text.
        if (!pieces.front().empty()) substrings.initial = std::move(pieces.front());
        if (!pieces.back().empty()) substrings.final = std::move(pieces.back());
        // Middle pieces may not be empty: "a**b" splits into "a", "", "b" and fails, as does "**".
        for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
            if (pieces[i].empty()) fail(FilterErrorReason::InvalidValue, "empty substring between '*'");
            substrings.any.push_back(std::move(pieces[i]));
        }
        return substrings;
    }

    // [attr] [":dn"] [":" matchingrule] ":=" value, with the position at the
    // first ":".
    Filter parse_extensible(std::string attribute, std::size_t attr_start) {
        ExtensibleMatch match;
        // A missing attribute leaves `type` unset, which the check further down depends on.
        if (!attribute.empty()) {
            if (!is_valid_attribute_description(attribute)) {
                fail(FilterErrorReason::InvalidAttribute, "invalid attribute description", attr_start);
            }
            match.type = std::move(attribute);
        }
        // ":dn" counts as the flag only when another ":" follows, in either letter case;
        // ":dnRule:=x" is therefore read as a matching rule.
        if (pos_ + 3 < text_.size() && (text_[pos_ + 1] == 'd' || text_[pos_ + 1] == 'D') &&
            (text_[pos_ + 2] == 'n' || text_[pos_ + 2] == 'N') && text_[pos_ + 3] == ':') {
            match.dn_attributes = true;
            // Lands on the colon after "dn", so both cases continue from a ":".
            pos_ += 3;
        }
        // at ':'
        ++pos_;
        if (at_end()) fail(FilterErrorReason::UnexpectedEnd, "missing ':=' in extensible match");
        // An immediate "=" means that no rule is given, as in "cn:=x"; otherwise a rule name must
        // come before ":=".
        if (peek() != '=') {
            const std::size_t rule_start = pos_;
            while (!at_end() && (is_keychar(peek()) || peek() == '.')) ++pos_;
            std::string rule(text_.substr(rule_start, pos_ - rule_start));
            // Also refuses an empty rule, as in "(cn::=x)".
            if (!is_valid_oid(rule)) fail(FilterErrorReason::InvalidAttribute, "invalid matching rule", rule_start);
            match.matching_rule = std::move(rule);
            if (at_end()) fail(FilterErrorReason::UnexpectedEnd, "missing ':=' in extensible match");
            if (peek() != ':' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != '=') {
                fail(FilterErrorReason::InvalidOperator, "expected ':=' in extensible match");
            }
            // Moves to the "=" so that the paths with and without a rule join at the same
            // position.
            ++pos_;
        }
        // at '='
        ++pos_;
        // ":=x" and ":dn:=x" name nothing to compare with, so they are refused.
        if (!match.type && !match.matching_rule) {
            fail(FilterErrorReason::EmptyAttribute, "extensible match needs an attribute or a matching rule",
                 attr_start);
        }
        match.match_value = parse_value_piece(false);
        return match;
    }

    // Value octets up to ")", the end, or (when `stars` is set) an unescaped
    // "*"; escapes are decoded.
    std::string parse_value_piece(bool stars) {
        std::string value;
        while (!at_end()) {
            const char c = peek();
            // The delimiter stays unread, since the caller decides whether it closes the filter or
            // separates substrings.
            if (c == ')' || (c == '*' && stars)) break;
            switch (c) {
                // Reached only when `stars` is false. The failing cases need no break because fail
                // never returns.
                case '*':
                    fail(FilterErrorReason::InvalidValue, "unescaped '*' in value");
                case '(':
                    fail(FilterErrorReason::InvalidValue, "unescaped '(' in value");
                case '\0':
                    fail(FilterErrorReason::InvalidValue, "unescaped NUL in value");
                case '\\': {
                    // The bounds are tested before each read, so an escape cut off by the end of
                    // the text gives -1 just like a character that is not hex.
                    const int high = pos_ + 1 < text_.size() ? hex_value(text_[pos_ + 1]) : -1;
                    const int low = pos_ + 2 < text_.size() ? hex_value(text_[pos_ + 2]) : -1;
                    if (high < 0 || low < 0) {
                        fail(FilterErrorReason::BadEscape, "'\\' must be followed by two hex digits");
                    }
                    // "\2a" gives 2 * 16 + 10 = 42, the star. Decoded octets are appended without
                    // the checks above, so an escape can bring in a special character or NUL.
                    value += static_cast<char>(high * 16 + low);
                    pos_ += 3;
                    break;
                }
                default:
                    value += c;
                    ++pos_;
                    break;
            }
        }
        return value;
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Does no bounds check; callers must rule out at_end() first.
    char peek() const { return text_[pos_]; }

    [[noreturn]] void fail(FilterErrorReason reason, const char* detail) const { fail(reason, detail, pos_); }
    // `at` is relative to the trimmed text; adding base_offset_ turns it into a position in the
    // caller's text.
    [[noreturn]] void fail(FilterErrorReason reason, const char* detail, std::size_t at) const {
        const std::size_t offset = base_offset_ + at;
        throw FilterSyntaxError(reason, offset,
                                std::string("Invalid filter: ") + reason_name(reason) + " (" + detail +
                                    ") at offset " + std::to_string(offset));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t base_offset_ = 0;
};

// Declared ahead because print_set and print call each other.
void print(const Filter& filter, std::string& out);

void print_set(char op, const std::vector<Filter>& filters, std::string& out) {
    out += '(';
    out += op;
    // An empty set adds nothing, which gives "(&)" or "(|)", forms that the parser reads back.
    for (const Filter& member : filters) print(member, out);
    out += ')';
}

// Escapes the value but writes the attribute as it stands, so a Filter built by hand must carry a
// valid attribute description.
void print_assertion(std::string_view attribute, std::string_view op, std::string_view value, std::string& out) {
    out += '(';
    out += attribute;
    out += op;
    out += escape_filter_value(value);
    out += ')';
}

void print(const Filter& filter, std::string& out) {
    // std::visit needs an overload for each alternative of Filter::Choice, so a new one does not
    // compile until it is handled here.
    struct Printer {
        std::string& out;
        void operator()(const FilterAnd& f) const { print_set('&', f.filters, out); }
        void operator()(const FilterOr& f) const { print_set('|', f.filters, out); }
        void operator()(const FilterNot& f) const {
            out += "(!";
            // filter() dereferences the held pointer, so a moved-from FilterNot must not be
            // printed.
            print(f.filter(), out);
            out += ')';
        }
        void operator()(const EqualityMatch& f) const { print_assertion(f.attribute_desc, "=", f.assertion_value, out); }
        void operator()(const GreaterOrEqual& f) const {
            print_assertion(f.attribute_desc, ">=", f.assertion_value, out);
        }
        void operator()(const LessOrEqual& f) const { print_assertion(f.attribute_desc, "<=", f.assertion_value, out); }
        void operator()(const ApproxMatch& f) const { print_assertion(f.attribute_desc, "~=", f.assertion_value, out); }
        void operator()(const Present& f) const {
            out += '(';
            out += f.attribute_desc;
            out += "=*)";
        }
        void operator()(const Substrings& f) const {
            out += '(';
            out += f.type;
            out += '=';
            // The star after the initial piece is unconditional and each middle piece brings its
            // own: initial "a", any "b", final "c" gives "a*b*c".
            if (f.initial) out += escape_filter_value(*f.initial);
            out += '*';
            for (const std::string& piece : f.any) {
                out += escape_filter_value(piece);
                out += '*';
            }
            if (f.final) out += escape_filter_value(*f.final);
            out += ')';
        }
        void operator()(const ExtensibleMatch& f) const {
            out += '(';
            // Type, ":dn", then rule is the order that parse_extensible expects.
            if (f.type) out += *f.type;
            if (f.dn_attributes) out += ":dn";
            if (f.matching_rule) {
                out += ':';
                out += *f.matching_rule;
            }
            out += ":=";
            out += escape_filter_value(f.match_value);
            out += ')';
        }
    };
    std::visit(Printer{out}, filter.choice);
}

}  // namespace

// Defined here rather than in the header, where Filter is still incomplete at the point of
// declaration.
bool FilterAnd::operator==(const FilterAnd& other) const { return filters == other.filters; }
bool FilterOr::operator==(const FilterOr& other) const { return filters == other.filters; }

// The operand lives on the heap because a Filter cannot contain itself by value.
FilterNot::FilterNot(Filter filter) : filter_(std::make_unique<Filter>(std::move(filter))) {}
// A moved-from FilterNot holds nothing; copying and comparing still work on it.
FilterNot::FilterNot(const FilterNot& other)
    : filter_(other.filter_ ? std::make_unique<Filter>(*other.filter_) : nullptr) {}
FilterNot& FilterNot::operator=(const FilterNot& other) {
    // The copy is complete before the old filter is released, so a throwing copy changes nothing
    // and assigning from a FilterNot nested inside this one works.
    if (this != &other) filter_ = other.filter_ ? std::make_unique<Filter>(*other.filter_) : nullptr;
    return *this;
}
// Defaulted here because destroying the unique_ptr's target needs the complete Filter type.
FilterNot::FilterNot(FilterNot&& other) noexcept = default;
FilterNot& FilterNot::operator=(FilterNot&& other) noexcept = default;
FilterNot::~FilterNot() = default;
bool FilterNot::operator==(const FilterNot& other) const {
    // With at least one side empty, comparing the pointers is true just when both are empty.
    if (!filter_ || !other.filter_) return filter_ == other.filter_;
    return *filter_ == *other.filter_;
}

FilterSyntaxError::FilterSyntaxError(FilterErrorReason reason, std::size_t offset, const std::string& message)
    : std::runtime_error(message), reason_(reason), offset_(offset) {}

Filter parse_filter(std::string_view text) { return FilterParser(text).parse(); }

std::string to_string(const Filter& filter) {
    std::string out;
    print(filter, out);
    return out;
}

std::string escape_filter_value(std::string_view value) {
    std::string out;
    // A lower bound: each escaped character grows to three.
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            // Escapes have exactly two digits, so "a*b" becomes "a\2ab" and reads back without the
            // "b" joining the escape.
            case '*': out += "\\2a"; break;
            case '(': out += "\\28"; break;
            case ')': out += "\\29"; break;
            case '\\': out += "\\5c"; break;
            case '\0': out += "\\00"; break;
            // Other octets, including those above 0x7F, pass through unchanged, as they do in
            // parse_value_piece.
            default: out += c; break;
        }
    }
    return out;
}

}  // namespace korvel::ldap
