#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel::ldap {

struct Filter;

/// and: true when every member matches; an empty set is absolute true "(&)".
struct FilterAnd {
    std::vector<Filter> filters;
    bool operator==(const FilterAnd&) const;
};

/// or: true when any member matches; an empty set is absolute false "(|)".
struct FilterOr {
    std::vector<Filter> filters;
    bool operator==(const FilterOr&) const;
};

/// not: holds exactly one filter (a value, copied deeply).
class FilterNot {
public:
    explicit FilterNot(Filter filter);
    FilterNot(const FilterNot& other);
    FilterNot(FilterNot&& other) noexcept;
    FilterNot& operator=(const FilterNot& other);
    FilterNot& operator=(FilterNot&& other) noexcept;
    ~FilterNot();

    const Filter& filter() const { return *filter_; }
    Filter& filter() { return *filter_; }
    bool operator==(const FilterNot& other) const;

private:
    std::unique_ptr<Filter> filter_;
};

/// attributeDesc "=" assertionValue.
struct EqualityMatch {
    std::string attribute_desc;
    std::string assertion_value;
    bool operator==(const EqualityMatch&) const = default;
};

/// attributeDesc ">=" assertionValue.
struct GreaterOrEqual {
    std::string attribute_desc;
    std::string assertion_value;
    bool operator==(const GreaterOrEqual&) const = default;
};

/// attributeDesc "<=" assertionValue.
struct LessOrEqual {
    std::string attribute_desc;
    std::string assertion_value;
    bool operator==(const LessOrEqual&) const = default;
};

/// attributeDesc "~=" assertionValue.
struct ApproxMatch {
    std::string attribute_desc;
    std::string assertion_value;
    bool operator==(const ApproxMatch&) const = default;
};

/// attributeDesc "=*".
struct Present {
    std::string attribute_desc;
    bool operator==(const Present&) const = default;
};

/// type "=" [initial] "*" *(any "*") [final]; the pieces are raw octets.
struct Substrings {
    std::string type;
    std::optional<std::string> initial;
    std::vector<std::string> any;
    std::optional<std::string> final;
    bool operator==(const Substrings&) const = default;
};

/// [type] [":dn"] [":" matchingRule] ":=" matchValue.
struct ExtensibleMatch {
    std::optional<std::string> matching_rule;
    std::optional<std::string> type;
    std::string match_value;
    bool dn_attributes = false;
    bool operator==(const ExtensibleMatch&) const = default;
};

/// One LDAP v3 search filter: any of the ten choices, and/or/not holding
/// further filters.
struct Filter {
    using Choice = std::variant<FilterAnd, FilterOr, FilterNot, EqualityMatch, Substrings, GreaterOrEqual,
                                LessOrEqual, Present, ApproxMatch, ExtensibleMatch>;

    Choice choice;

    /// The empty and, absolute true "(&)".
    Filter() : choice(FilterAnd{}) {}
    // Implicit from each choice, so that `Filter f = Present{"cn"};` reads naturally.
    Filter(FilterAnd value) : choice(std::move(value)) {}
    Filter(FilterOr value) : choice(std::move(value)) {}
    Filter(FilterNot value) : choice(std::move(value)) {}
    Filter(EqualityMatch value) : choice(std::move(value)) {}
    Filter(Substrings value) : choice(std::move(value)) {}
    Filter(GreaterOrEqual value) : choice(std::move(value)) {}
    Filter(LessOrEqual value) : choice(std::move(value)) {}
    Filter(Present value) : choice(std::move(value)) {}
    Filter(ApproxMatch value) : choice(std::move(value)) {}
    Filter(ExtensibleMatch value) : choice(std::move(value)) {}

    bool operator==(const Filter& other) const { return choice == other.choice; }

    template <typename T>
    bool is() const { return std::holds_alternative<T>(choice); }
    template <typename T>
    const T& as() const { return std::get<T>(choice); }
};

/// Deepest nesting of parenthesised filters that parse_filter accepts.
constexpr std::size_t MAX_FILTER_DEPTH = 100;

/// Why a filter text was refused.
enum class FilterErrorReason {
    UnbalancedParentheses,  ///< a missing "(" or ")"
    UnexpectedEnd,          ///< the text ends inside a filter
    TrailingGarbage,        ///< text after the complete filter
    EmptyAttribute,         ///< no attribute description before the operator
    InvalidAttribute,       ///< an attribute description or matching rule of bad syntax
    InvalidOperator,        ///< no valid "=", "~=", ">=", "<=" or ":=" after the attribute
    BadEscape,              ///< "\" not followed by two hex digits
    InvalidValue,           ///< an unescaped special octet in a value, or an empty substring piece
    NestingTooDeep,         ///< more than MAX_FILTER_DEPTH levels
};

/// Raised by parse_filter; `what()` names the reason and the offset.
class FilterSyntaxError : public std::runtime_error {
public:
    FilterSyntaxError(FilterErrorReason reason, std::size_t offset, const std::string& message);
    FilterErrorReason reason() const noexcept { return reason_; }
    /// Offset in the text where the fault was found.
    std::size_t offset() const noexcept { return offset_; }

private:
    FilterErrorReason reason_;
    std::size_t offset_;
};

/// Parses RFC 4515 text, with RFC 4526 "(&)" and "(|)". Blanks around the
/// whole text are ignored, and a single item without parentheses ("cn=x")
/// is taken as if it had them. Throws FilterSyntaxError.
Filter parse_filter(std::string_view text);

/// RFC 4515 text of a filter; "*", "(", ")", "\" and NUL in values are
/// written as \2a, \28, \29, \5c and \00.
std::string to_string(const Filter& filter);

/// RFC 4515 escaping of one assertion value.
std::string escape_filter_value(std::string_view value);

}  // namespace korvel::ldap
