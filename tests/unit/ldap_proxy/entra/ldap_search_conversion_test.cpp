/*
 * Checks the pieces that turn a decoded LDAP search request into arguments for a directory tree
 * search, and a tree hit back into an LDAP message. The filter tests render Filter values as text,
 * the parser tests convert base DN, scope and attribute list, and the entry tests build a small
 * tree from LDIF and compare what comes out. Octets written directly from a hit are compared with
 * those of the general encode(), which serves as the reference. Several tests run a table of rows,
 * and a CapturingLogger lets them check the log lines too.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exceptions/ldap_result_error.hpp"
#include "ldap_proxy/entra/ldap_entry_converter.hpp"
#include "ldap_proxy/entra/ldap_filter_converter.hpp"
#include "ldap_proxy/entra/ldap_search_parameter_parser.hpp"
#include "proto/ldap/directory_tree.hpp"
#include "proto/ldap/ldif_writer.hpp"
#include "support/capturing_logger.hpp"

namespace korvel {
namespace {

using namespace ldap;

// Builds a Substrings filter on cn so that table rows can leave out either end: nullopt for
// initial or final means no text before the first or after the last asterisk, so nullopt, {"foo"},
// nullopt renders as (cn=*foo*).
Filter substrings(std::optional<std::string> initial, std::vector<std::string> any, std::optional<std::string> final) {
    return Substrings{"cn", std::move(initial), std::move(any), std::move(final)};
}

TEST(LdapFilterConverter, RendersEveryChoiceAsFilterText) {
    // The characters *, (, ), backslash and NUL in a value become a backslash and two hex digits,
    // so a*b gives a\2ab; left bare, the asterisk would read as a wildcard. Asterisks between
    // substring parts stay bare because they are syntax. The value with a NUL is built with an
    // explicit length of 5, since a plain C string would end before that octet.
    const struct {
        // Literals such as "a\xff" "b" are split because b is a hex digit and would otherwise be
        // read as part of the escape. The invalid octet comes out as U+FFFD, the octets EF BF BD,
        // in attribute names as well as in values.
        Filter filter;
        std::string text;
    } rows[] = {
        {Present{"objectClass"}, "(objectClass=*)"},
        {EqualityMatch{"uid", "alice"}, "(uid=alice)"},
        {EqualityMatch{"cn", "a*b"}, "(cn=a\\2ab)"},
        {EqualityMatch{"cn", std::string("(x)\\\0", 5)}, "(cn=\\28x\\29\\5c\\00)"},
        {EqualityMatch{"mail", ""}, "(mail=)"},
        {ApproxMatch{"sn", "smith"}, "(sn~=smith)"},
        {GreaterOrEqual{"uSNChanged", "100"}, "(uSNChanged>=100)"},
        {LessOrEqual{"age", "5"}, "(age<=5)"},
        {FilterAnd{{Present{"cn"}, EqualityMatch{"sn", "x"}}}, "(&(cn=*)(sn=x))"},
        {FilterOr{{Present{"cn"}, FilterNot(Present{"mail"})}}, "(|(cn=*)(!(mail=*)))"},
        {FilterAnd{}, "(&)"},
        {FilterOr{}, "(|)"},
        {substrings(std::nullopt, {"foo"}, std::nullopt), "(cn=*foo*)"},
        {substrings("Jo", {"n"}, "e"), "(cn=Jo*n*e)"},
        {substrings("Jo", {}, std::nullopt), "(cn=Jo*)"},
        {substrings(std::nullopt, {}, "son"), "(cn=*son)"},
        {substrings("a*", {"(", ")"}, "\\"), "(cn=a\\2a*\\28*\\29*\\5c)"},
        {ExtensibleMatch{std::nullopt, "cn", "value", true}, "(cn:dn:=value)"},
        {ExtensibleMatch{"2.5.13.2", "cn", "value", false}, "(cn:2.5.13.2:=value)"},
        {ExtensibleMatch{"2.5.13.2", "cn", "x", true}, "(cn:dn:2.5.13.2:=x)"},
        {ExtensibleMatch{"caseIgnoreMatch", std::nullopt, "a*", false}, "(:caseIgnoreMatch:=a\\2a)"},
        {ExtensibleMatch{"1.2.3", std::nullopt, "", true}, "(:dn:1.2.3:=)"},
        {EqualityMatch{"cn", "Zo\xc3\xab"}, "(cn=Zo\xc3\xab)"},
        {EqualityMatch{"cn", "a\xff" "b"}, "(cn=a\xef\xbf\xbd" "b)"},
        {Present{"c\xc3n"}, "(c\xef\xbf\xbdn=*)"},
    };
    const LdapFilterConverter converter(std::make_shared<test::CapturingLogger>());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(converter.convert_filter_to_text(row.filter), row.text);
    }
}

// Bad input is replaced rather than rejected, one U+FFFD for each stray octet: the two
// continuation octets in a\x80\x80z become two, and a lead octet with nothing after it becomes
// one.
TEST(LdapFilterConverter, DecodesOctetsAsUtf8WithReplacementCharacters) {
    EXPECT_EQ(LdapFilterConverter::decode_ber_value("plain"), "plain");
    EXPECT_EQ(LdapFilterConverter::decode_ber_value(""), "");
    EXPECT_EQ(LdapFilterConverter::decode_ber_value("\xc3\xa6"), "\xc3\xa6");
    EXPECT_EQ(LdapFilterConverter::decode_ber_value("\xc3"), "\xef\xbf\xbd");
    EXPECT_EQ(LdapFilterConverter::decode_ber_value("a\x80\x80z"), "a\xef\xbf\xbd\xef\xbf\xbdz");
}

TEST(LdapEntryConverter, SendsEveryValueAsTheOctetsTheSnapshotHolds) {
    // The blank line ends the record of the root dc=x; the lines appended after it form its child
    // entry.
    std::string ldif = "dn: dc=x\ndc: x\n\n";
    append_ldif_line(ldif, "dn", "cn=Zoë Ærø,dc=x");
    // Among these are values that a plain "name: value" line could not carry unchanged: a leading
    // space, colon or less-than sign, a trailing space, non-ASCII text, and a line break followed
    // by what looks like a memberOf line. Each must come back as one value, so the break must not
    // start a new attribute.
    const std::vector<std::string> values = {"fe80::1", " leading", ":colon", "<less", "Zoë", "",
                                             "line\nmemberOf: cn=Admins,dc=x", "trailing "};
    for (const std::string& value : values) append_ldif_line(ldif, "description", value);
    append_ldif_line(ldif, "mail", "");
    append_ldif_line(ldif, "cn", "Zoë Ærø");
    const std::shared_ptr<const DirectoryTree> tree = DirectoryTree::from_ldif(ldif);

    const LdapEntryConverter converter(std::make_shared<test::CapturingLogger>());
    // Scope 1 covers the children of the root, so the root itself is not a candidate and one hit
    // is left.
    const std::vector<SearchHit> hits = tree->search(tree->root(), 1, "(cn=*)");
    ASSERT_EQ(hits.size(), 1u);
    const SearchResultEntry entry = converter.convert_entry_to_search_result(hits[0]);
    EXPECT_EQ(entry.object_name, "cn=Zoë Ærø,dc=x");
    // The eight description lines collapse into one attribute with its values in order, which
    // gives three attributes instead of ten.
    ASSERT_EQ(entry.attributes.size(), 3u);
    EXPECT_EQ(entry.attributes[0], (PartialAttribute{"description", values}));
    EXPECT_EQ(entry.attributes[1], (PartialAttribute{"mail", {""}}));
    EXPECT_EQ(entry.attributes[2], (PartialAttribute{"cn", {"Zoë Ærø"}}));

    // a narrowed hit carries only what was asked for
    const std::vector<SearchHit> narrowed = tree->search(tree->root(), 1, "(cn=*)", std::vector<std::string>{"CN"});
    // Asked for as CN, the attribute comes back under the name the tree holds, cn.
    const SearchResultEntry small = converter.convert_entry_to_search_result(narrowed.at(0));
    EXPECT_EQ(small.attributes, (std::vector<PartialAttribute>{{"cn", {"Zoë Ærø"}}}));
}

TEST(LdapEntryConverter, EncodesAnEntryStraightFromTheTreeAsTheCodecDoes) {
    std::string ldif = "dn: dc=x\nobjectClass: domain\ndc: x\n\n";
    append_ldif_line(ldif, "dn", "cn=Zoë,dc=x");
    append_ldif_line(ldif, "objectClass", "user");
    append_ldif_line(ldif, "cn", "Zoë");
    append_ldif_line(ldif, "mail", "");
    // values whose lengths take one, two and three length octets, around each boundary
    for (const std::size_t size : {126u, 127u, 128u, 255u, 256u, 65535u, 65536u, 70000u}) {
        // In BER, the length 127 is the single octet 7F, 128 is 81 80, 256 is 82 01 00 and 65536
        // is 83 01 00 00. A slip at one boundary would shift the octets after it and upset the
        // enclosing lengths.
        append_ldif_line(ldif, "description", std::string(size, 'd'));
    }
    ldif += "\n";
    append_ldif_line(ldif, "dn", "cn=small,dc=x");
    append_ldif_line(ldif, "objectClass", "top");
    append_ldif_line(ldif, "cn", "small");
    const std::shared_ptr<const DirectoryTree> tree = DirectoryTree::from_ldif(ldif);
    const LdapEntryConverter converter(std::make_shared<test::CapturingLogger>());

    // Without a list the hit carries all attributes, the second list narrows them, and 1.1 is the
    // LDAP name that asks for no attributes.
    for (const auto& attributes : {std::optional<std::vector<std::string>>{},
                                   std::optional<std::vector<std::string>>{{"cn", "mail"}},
                                   std::optional<std::vector<std::string>>{{"1.1"}}}) {
        const std::vector<SearchHit> hits = tree->search(tree->root(), 2, "(objectClass=*)", attributes);
        // The attribute choice affects what a hit carries, not which entries match, so each round
        // has three hits.
        ASSERT_EQ(hits.size(), 3u);
        // Several ids sit where a signed BER integer gains an octet: 127 is 7F but 128 is 00 80,
        // 32768 needs three octets and 8388608 needs four.
        for (const std::int32_t id : {0, 1, 127, 128, 255, 256, 32767, 32768, 65536, 8388608, 2147483647}) {
            Bytes all;
            Bytes expected;
            for (const SearchHit& hit : hits) {
                Bytes one;
                LdapEntryConverter::append_search_result_entry(one, id, hit);
                const Bytes encoded = encode({id, converter.convert_entry_to_search_result(hit), {}});
                EXPECT_EQ(one, encoded) << "message ID " << id << ", " << hit.entry->dn;
                // The size must be exact for this id and hit, whereas the limit for a
                // SearchResultDone is just an upper bound.
                EXPECT_EQ(LdapEntryConverter::search_result_entry_size(id, hit), encoded.size());
                // The buffer already holds the earlier entries, so the lengths written must count
                // the octets of the new message alone.
                LdapEntryConverter::append_search_result_entry(all, id, hit);
                expected.insert(expected.end(), encoded.begin(), encoded.end());
            }
            // appended one after the other into one buffer
            EXPECT_EQ(all, expected);
        }
    }
}

TEST(LdapEntryConverter, EncodesASearchResultDoneAsTheCodecDoes) {
    for (const std::int32_t id : {0, 1, 127, 128, 65536, 2147483647}) {
        for (const std::int32_t code : {0, 32, 50, 53, 127, 128, 4096}) {
            SearchResultDone done;
            done.result.result_code = code;
            // The leading 0xAA plays the part of earlier content, which the call must leave in
            // place and append to.
            Bytes octets = {0xAA};
            LdapEntryConverter::append_search_result_done(octets, id, code);
            Bytes expected = {0xAA};
            const Bytes encoded = encode({id, done, {}});
            expected.insert(expected.end(), encoded.begin(), encoded.end());
            EXPECT_EQ(octets, expected) << "message ID " << id << ", code " << code;
            EXPECT_LE(encoded.size(), LdapEntryConverter::MAX_SEARCH_RESULT_DONE_SIZE);
        }
    }
}

TEST(LdapSearchParameterParser, ReadsTheBaseDn) {
    const struct {
        // Outer blanks and blanks around commas go while letter case stays, and a quoted value
        // loses its quotes but keeps the comma escaped.
        std::string octets;
        std::optional<std::string> dn;  // as to_string gives it
        std::string debug_line;
    } rows[] = {
        {"", std::nullopt, ""},
        {"   ", std::nullopt, ""},
        {"dc=example,dc=com", "dc=example,dc=com", ""},
        {"  CN=Alice , DC=Example ", "CN=Alice,DC=Example", ""},
        {"cn=\"Sales\\, EU_1\",ou=Groups,dc=x", "cn=Sales\\, EU_1,ou=Groups,dc=x", ""},
        {"example.com", std::nullopt,
         "Base DN does not contain '=' (not a valid DN format): example.com, treating as empty"},
        {" cn=a,,dc=x ", std::nullopt, "Base DN is not a valid DN format: cn=a,,dc=x, treating as empty base"},
        {"=x", std::nullopt, "Base DN is not a valid DN format: =x, treating as empty base"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.octets);
        auto logger = std::make_shared<test::CapturingLogger>();
        const LdapSearchParameterParser parser(logger);
        const std::optional<Dn> dn = parser.parse_base_dn(row.octets);
        EXPECT_EQ(dn ? std::optional<std::string>(dn->to_string()) : std::nullopt, row.dn);
        if (row.debug_line.empty()) {
            EXPECT_TRUE(logger->lines().empty()) << logger->dump();
        } else {
            // The whole list is compared, so an additional log line fails the row as well.
            EXPECT_EQ(logger->lines(), (std::vector<test::CapturingLogger::Line>{{LogLevel::DEBUG, row.debug_line}}));
        }
    }

    auto logger = std::make_shared<test::CapturingLogger>();
    const LdapSearchParameterParser parser(logger);
    try {
        parser.parse_base_dn("cn=\xff,dc=x");
        // Invalid UTF-8 throws where the malformed rows above count as an empty base; without this
        // line a missing exception would go unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const LdapResultError& e) {
        EXPECT_EQ(e.result_code(), result_code::UNWILLING_TO_PERFORM);
        // The octet FF follows the three octets of cn=, hence offset 3, and ,dc=x adds five more
        // for a total of 9.
        EXPECT_EQ(std::string(e.what()), "Invalid base DN encoding: invalid UTF-8 at offset 3 of 9 octets");
    }
    EXPECT_TRUE(logger->has(LogLevel::ERROR,
                            "Invalid base DN encoding: cn=\xff,dc=x, error: invalid UTF-8 at offset 3 of 9 octets"))
        << logger->dump();
}

TEST(LdapSearchParameterParser, MapsScopesAndAttributes) {
    auto logger = std::make_shared<test::CapturingLogger>();
    const LdapSearchParameterParser parser(logger);
    EXPECT_EQ(parser.map_scope_to_int(SearchScope::BaseObject), 0);
    EXPECT_EQ(parser.map_scope_to_int(SearchScope::SingleLevel), 1);
    EXPECT_EQ(parser.map_scope_to_int(SearchScope::WholeSubtree), 2);
    EXPECT_TRUE(logger->lines().empty());
    // A scope outside the enumeration is no error: it counts as a subtree search and leaves a
    // warning.
    EXPECT_EQ(parser.map_scope_to_int(static_cast<SearchScope>(7)), 2);
    EXPECT_TRUE(logger->has(LogLevel::WARNING, "Unknown scope value: 7, defaulting to subtree (2)"));

    logger->clear();
    using Names = std::vector<std::string>;
    EXPECT_EQ(parser.convert_attributes({}), std::nullopt);
    EXPECT_EQ(parser.convert_attributes({"cn", "Zoë", "1.1"}), (Names{"cn", "Zoë", "1.1"}));
    EXPECT_TRUE(logger->lines().empty());
    // One name that cannot be decoded discards the whole list, so cn is lost too and the result is
    // the same as for an empty list.
    EXPECT_EQ(parser.convert_attributes({"cn", "m\xe9il"}), std::nullopt);
    EXPECT_TRUE(logger->has_prefix("Error decoding attributes: invalid UTF-8 at offset 1"));
}

TEST(LdapSearchParameterParser, RecognisesSchemaQueriesByTheirAttributes) {
    using Names = std::vector<std::string>;
    // One schema attribute name in the list is enough, in any letter case. The base does not
    // decide: cn=subschema with cn alone is not a schema query, and neither is a request without a
    // list. The singular objectClass does not count either.
    const struct {
        std::optional<Names> attributes;
        std::string base;
        bool schema;
    } rows[] = {
        {Names{"objectClasses"}, "", true},
        {Names{"cn", "ATTRIBUTETYPES"}, "dc=example,dc=com", true},
        {Names{"objectclasses"}, "cn=subschema,dc=example,dc=com", true},
        {Names{"objectClass"}, "cn=subschema", false},
        {Names{"cn"}, "cn=subschema,dc=example,dc=com", false},
        {std::nullopt, "cn=subschema,dc=example,dc=com", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(LdapSearchParameterParser::is_schema_query(row.attributes, row.base), row.schema);
    }
}

}  // namespace
}  // namespace korvel
