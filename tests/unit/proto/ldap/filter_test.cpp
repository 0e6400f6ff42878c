/*
 * Covers the text form of LDAP filters: parsing into a tree of Filter nodes, printing that tree,
 * the reason and offset carried by syntax errors, and the value semantics of the nodes. Small
 * builders make the expected trees by hand, so the parser is not checked against itself. Most
 * valid rows go round in a circle, from text to Filter to text and back to an equal Filter.
 * Rejected rows must throw FilterSyntaxError with one particular reason, not just fail.
 */
#include "proto/ldap/filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::ldap {
namespace {

// Returns Filter and not FilterAnd, as the builders for "or", "not" and equality do with their
// types, so that results nest directly in one another's arguments.
Filter and_of(std::vector<Filter> filters) { return FilterAnd{std::move(filters)}; }
Filter or_of(std::vector<Filter> filters) { return FilterOr{std::move(filters)}; }
Filter not_of(Filter filter) { return FilterNot(std::move(filter)); }
Filter eq(std::string attribute, std::string value) { return EqualityMatch{std::move(attribute), std::move(value)}; }

// An absent initial or final means the text has a "*" at that end: nullopt, {"foo"}, nullopt
// stands for *foo*, and "x", {}, nullopt for x*.
Substrings substrings(std::string type, std::optional<std::string> initial, std::vector<std::string> any,
                      std::optional<std::string> final) {
    return Substrings{std::move(type), std::move(initial), std::move(any), std::move(final)};
}

// An absent type or rule is nullopt and not an empty string, which keeps (cn:=x) and
// (:caseExactMatch:=x) distinct.
ExtensibleMatch extensible(std::optional<std::string> type, bool dn, std::optional<std::string> rule,
                           std::string value) {
    ExtensibleMatch match;
    match.type = std::move(type);
    match.dn_attributes = dn;
    match.matching_rule = std::move(rule);
    match.match_value = std::move(value);
    return match;
}

struct ParseRow {
    std::string text;
    Filter expected;
    std::string printed;  // the printer's text when it differs from `text`
};

TEST(FilterParseTest, ParsesEveryChoice) {
    // A lone "*" gives Present and not a Substrings without pieces, and an escaped \2a is a
    // literal star that never splits a value. A component counts as the dn flag, in either case,
    // only when it is the whole word, so dnQualifier is read as a matching rule. Spaces inside a
    // value are kept, while whitespace around the whole filter is dropped.
    const std::vector<ParseRow> rows = {
        {"(cn=Babs Jensen)", eq("cn", "Babs Jensen"), ""},
        {"(!(cn=Tim Howes))", not_of(eq("cn", "Tim Howes")), ""},
        {"(&(objectClass=Person)(|(sn=Jensen)(cn=Babs J*)))",
         and_of({eq("objectClass", "Person"),
                 or_of({eq("sn", "Jensen"), substrings("cn", "Babs J", {}, std::nullopt)})}),
         ""},
        {"(o=univ*of*mich*)", substrings("o", "univ", {"of", "mich"}, std::nullopt), ""},
        {"(cn=*foo*)", substrings("cn", std::nullopt, {"foo"}, std::nullopt), ""},
        {"(cn=*foo)", substrings("cn", std::nullopt, {}, "foo"), ""},
        {"(cn=Jo*n*e)", substrings("cn", "Jo", {"n"}, "e"), ""},
        {"(seeAlso=)", eq("seeAlso", ""), ""},
        {"(mail=*)", Present{"mail"}, ""},
        {"(uSNChanged>=100)", GreaterOrEqual{"uSNChanged", "100"}, ""},
        {"(age<=5)", LessOrEqual{"age", "5"}, ""},
        {"(sn~=smith)", ApproxMatch{"sn", "smith"}, ""},
        {"(cn:caseExactMatch:=Fred)", extensible("cn", false, "caseExactMatch", "Fred"), ""},
        {"(cn:dn:2.5.13.2:=x)", extensible("cn", true, "2.5.13.2", "x"), ""},
        {"(cn:DN:=x)", extensible("cn", true, std::nullopt, "x"), "(cn:dn:=x)"},
        {"(cn:=x)", extensible("cn", false, std::nullopt, "x"), ""},
        {"(:dn:2.5.13.5:=John)", extensible(std::nullopt, true, "2.5.13.5", "John"), ""},
        {"(:caseExactMatch:=x)", extensible(std::nullopt, false, "caseExactMatch", "x"), ""},
        {"(cn:dnQualifier:=x)", extensible("cn", false, "dnQualifier", "x"), ""},
        {"(userAccountControl:1.2.840.113556.1.4.803:=2)",
         extensible("userAccountControl", false, "1.2.840.113556.1.4.803", "2"), ""},
        {"(o=Parens R Us \\28for all your parenthetical needs\\29)",
         eq("o", "Parens R Us (for all your parenthetical needs)"), ""},
        {"(filename=C:\\5cMyFile)", eq("filename", "C:\\MyFile"), ""},
        {"(cn=a\\2ab)", eq("cn", "a*b"), ""},
        {"(cn=a\\2Ab)", eq("cn", "a*b"), "(cn=a\\2ab)"},
        {"(cn=*\\2a*)", substrings("cn", std::nullopt, {"*"}, std::nullopt), ""},
        {"(cn=\\00)", eq("cn", std::string(1, '\0')), ""},
        {"(sn=Lu\\c4\\8di\\c4\\87)", eq("sn", "Lu\xc4\x8di\xc4\x87"), "(sn=Lu\xc4\x8di\xc4\x87)"},
        {"(cn= spaced )", eq("cn", " spaced "), ""},
        {"(cn;lang-de=Hans)", eq("cn;lang-de", "Hans"), ""},
        {"(2.5.4.3=x)", eq("2.5.4.3", "x"), ""},
        {"(&)", and_of({}), ""},
        {"(|)", or_of({}), ""},
        {"(!(&))", not_of(and_of({})), ""},
        {"  (cn=x)\n", eq("cn", "x"), "(cn=x)"},
        // a bare item is taken as if it had parentheses
        {"cn=x", eq("cn", "x"), "(cn=x)"},
        {"objectClass=*", Present{"objectClass"}, "(objectClass=*)"},
    };
    for (const ParseRow& row : rows) {
        SCOPED_TRACE(row.text);
        const Filter parsed = parse_filter(row.text);
        EXPECT_EQ(parsed, row.expected);
        const std::string printed = to_string(parsed);
        // An empty printed field means the text is already in the printer's form. \2ab comes back
        // unchanged, for instance, while \2Ab needs its own entry because the printer writes
        // lowercase hex.
        EXPECT_EQ(printed, row.printed.empty() ? row.text : row.printed);
        // The printed form may differ from the input but must still mean the same filter.
        EXPECT_EQ(parse_filter(printed), parsed);
    }
}

TEST(FilterParseTest, RejectsMalformedTextWithItsReason) {
    using R = FilterErrorReason;
    // Where several reasons could fit, the row fixes which one is reported. A backslash at the
    // very end is BadEscape and not UnexpectedEnd. A surplus ")" is UnbalancedParentheses, but a
    // second filter after a complete one is TrailingGarbage. (:dn:=x) is EmptyAttribute because it
    // names neither a type nor a rule, whereas (cn::=x) has a type and an empty rule and is
    // InvalidAttribute. The length 8 on the last row carries the raw NUL and what follows it into
    // the string.
    const std::vector<std::pair<std::string, FilterErrorReason>> rows = {
        {"", R::UnexpectedEnd},
        {"   ", R::UnexpectedEnd},
        {"(", R::UnexpectedEnd},
        {"(cn=x", R::UnexpectedEnd},
        {"(&(cn=x)", R::UnexpectedEnd},
        {"(!", R::UnexpectedEnd},
        {"(cn", R::UnexpectedEnd},
        {"(cn=x))", R::UnbalancedParentheses},
        {"cn=x)", R::UnbalancedParentheses},
        {"(&cn=x)", R::UnbalancedParentheses},
        {"(!cn=x)", R::UnbalancedParentheses},
        {"(!(a=b)(c=d))", R::UnbalancedParentheses},
        {"&(a=b)", R::UnbalancedParentheses},
        {"(cn=x)(sn=y)", R::TrailingGarbage},
        {"(cn=x) junk", R::TrailingGarbage},
        {"(=x)", R::EmptyAttribute},
        {"()", R::EmptyAttribute},
        {"(:=x)", R::EmptyAttribute},
        {"(:dn:=x)", R::EmptyAttribute},
        {"(c n=x)", R::InvalidAttribute},
        {"(1cn=x)", R::InvalidAttribute},
        {"(cn;=x)", R::InvalidAttribute},
        {"(2.05=x)", R::InvalidAttribute},
        {"(cn:1rule:=x)", R::InvalidAttribute},
        {"(cn::=x)", R::InvalidAttribute},
        {"(cn)", R::InvalidOperator},
        {"(cn~x)", R::InvalidOperator},
        {"(cn>x)", R::InvalidOperator},
        {"(cn:rule=x)", R::InvalidOperator},
        {"(cn=a\\)", R::BadEscape},
        {"(cn=a\\2)", R::BadEscape},
        {"(cn=a\\zz)", R::BadEscape},
        {"(cn=\\*)", R::BadEscape},  // the old RFC 1960 form
        {"(cn=a\\", R::BadEscape},
        {"(cn=a(b)", R::InvalidValue},
        {"(cn>=a*)", R::InvalidValue},
        {"(cn~=*)", R::InvalidValue},
        {"(cn:=a*)", R::InvalidValue},
        {"(cn=a**b)", R::InvalidValue},
        {"(cn=**)", R::InvalidValue},
        {std::string("(cn=a\0b)", 8), R::InvalidValue},
    };
    for (const auto& [text, reason] : rows) {
        SCOPED_TRACE(text);
        try {
            parse_filter(text);
            ADD_FAILURE() << "accepted";
        } catch (const FilterSyntaxError& e) {
            // The reason alone says little when it is wrong, so the parser's own message is added
            // to the failure.
            EXPECT_EQ(e.reason(), reason) << e.what();
        }
    }
}

TEST(FilterParseTest, ErrorNamesReasonAndOffset) {
    try {
        parse_filter("(cn=a\\zz)");
        FAIL() << "accepted";
    } catch (const FilterSyntaxError& e) {
        // Offsets count from 0 and point at the backslash, not at the bad digit: "(cn=a" fills 0
        // to 4.
        EXPECT_EQ(e.offset(), 5u);
        EXPECT_STREQ(e.what(), "Invalid filter: bad escape ('\\' must be followed by two hex digits) at offset 5");
    }
}

// levels counts only the "!" wrappers, so the result nests levels + 1 filters deep: nested_not(1)
// is (!(cn=x)).
std::string nested_not(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "(!";
    text += "(cn=x)";
    for (std::size_t i = 0; i < levels; ++i) text += ")";
    return text;
}

TEST(FilterParseTest, NestingIsLimited) {
    // MAX_FILTER_DEPTH counts every parenthesised filter, the innermost item included.
    EXPECT_NO_THROW(parse_filter(nested_not(MAX_FILTER_DEPTH - 1)));
    // MAX_FILTER_DEPTH wrappers plus the inner item are one filter too many, the smallest depth
    // that must fail. The larger values would strain the stack of a recursive parser that checked
    // the limit too late. The size_t casts are needed because every element of the braced list
    // must have the same type.
    for (std::size_t levels : {MAX_FILTER_DEPTH, std::size_t{10000}, std::size_t{200000}}) {
        SCOPED_TRACE(levels);
        try {
            parse_filter(nested_not(levels));
            ADD_FAILURE() << "accepted";
        } catch (const FilterSyntaxError& e) {
            EXPECT_EQ(e.reason(), FilterErrorReason::NestingTooDeep);
        }
    }
    // Unclosed opening parentheses alone are rejected the same way.
    EXPECT_THROW(parse_filter(std::string(100000, '(')), FilterSyntaxError);
}

// The filters here are siblings, only two levels deep, so the nesting limit must not stop them
// however many there are.
TEST(FilterParseTest, WideSetsParse) {
    std::string text = "(|";
    for (int i = 0; i < 50000; ++i) text += "(uid=user" + std::to_string(i) + ")";
    text += ")";
    const Filter parsed = parse_filter(text);
    // An ASSERT, so that as<FilterOr> is not reached when the parser produced some other kind of
    // filter.
    ASSERT_TRUE(parsed.is<FilterOr>());
    EXPECT_EQ(parsed.as<FilterOr>().filters.size(), 50000u);
    EXPECT_EQ(to_string(parsed), text);
}

TEST(FilterPrintTest, EscapesValuesOfBuiltFilters) {
    // The filters are built directly, so the values hold raw special characters that no parser has
    // seen. In the substrings row the stars between pieces stay bare while the one inside "a*"
    // becomes \2a; without that difference the text would parse back into other pieces. The length
    // 5 keeps the NUL at the end of the first value.
    const std::vector<std::pair<Filter, std::string>> rows = {
        {eq("cn", std::string("*()\\\0", 5)), "(cn=\\2a\\28\\29\\5c\\00)"},
        {GreaterOrEqual{"n", "("}, "(n>=\\28)"},
        {LessOrEqual{"n", ")"}, "(n<=\\29)"},
        {ApproxMatch{"n", "\\"}, "(n~=\\5c)"},
        {substrings("cn", "a*", {"(b)"}, "c\\"), "(cn=a\\2a*\\28b\\29*c\\5c)"},
        {substrings("cn", std::nullopt, {"foo"}, std::nullopt), "(cn=*foo*)"},
        {substrings("cn", "x", {}, std::nullopt), "(cn=x*)"},
        {substrings("cn", std::nullopt, {}, "x"), "(cn=*x)"},
        {extensible("cn", true, std::nullopt, "value"), "(cn:dn:=value)"},
        {extensible("cn", false, "2.5.13.2", "value"), "(cn:2.5.13.2:=value)"},
        {extensible(std::nullopt, true, "2.5.13.5", "*"), "(:dn:2.5.13.5:=\\2a)"},
        {or_of({}), "(|)"},
        {and_of({Present{"a"}, not_of(Present{"b"})}), "(&(a=*)(!(b=*)))"},
    };
    for (const auto& [filter, text] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(to_string(filter), text);
        // Shows that the escaped text still carries the original value, byte for byte.
        EXPECT_EQ(parse_filter(text), filter);
    }
}

// Equality compares the trees node by node, without logical simplification: swapping the operands
// of "&" gives a different filter, and an "&" and an "|" around the same single filter also
// differ.
TEST(FilterTest, EqualityIsStructural) {
    EXPECT_EQ(parse_filter("(&(a=1)(b=2))"), parse_filter("(&(a=1)(b=2))"));
    EXPECT_NE(parse_filter("(&(a=1)(b=2))"), parse_filter("(&(b=2)(a=1))"));
    EXPECT_NE(parse_filter("(&(a=1))"), parse_filter("(|(a=1))"));
    EXPECT_NE(parse_filter("(a=1)"), parse_filter("(a>=1)"));
    EXPECT_NE(parse_filter("(!(a=1))"), parse_filter("(!(a=2))"));
    EXPECT_NE(parse_filter("(cn=*x)"), parse_filter("(cn=x*)"));
}

TEST(FilterTest, NotCopiesDeeplyAndSurvivesMove) {
    Filter original = not_of(eq("cn", "x"));
    Filter copy = original;
    // Reaches through the copy's FilterNot to the child it wraps and changes that in place. If the
    // copy shared its child with the original, the original would print "changed" as well.
    std::get<EqualityMatch>(std::get<FilterNot>(copy.choice).filter().choice).assertion_value = "changed";
    EXPECT_EQ(to_string(original), "(!(cn=x))");
    EXPECT_EQ(to_string(copy), "(!(cn=changed))");

    // A moved-from FilterNot must remain usable for copying and comparing. What it holds is left
    // open: the checks ask only that its copy equals it and that the target received the whole
    // child.
    FilterNot moved_from(eq("a", "b"));
    FilterNot target = std::move(moved_from);
    FilterNot copy_of_moved_from = moved_from;  // NOLINT: deliberate use after move
    EXPECT_EQ(copy_of_moved_from, moved_from);
    EXPECT_EQ(to_string(target), "(!(a=b))");
}

}  // namespace
}  // namespace korvel::ldap
