/*
 * Tests a directory held in memory as a tree, built from an LDIF snapshot and searched by base,
 * scope and filter as an LDAP server would do it. The search tests share one tree, read from a
 * data file by fixture(), and compare hits by short labels, in order. Searches can be answered
 * from indexes or by walking the entries, and both ways have to agree. The tests about building a
 * tree use small snapshots written in place.
 */
#include "proto/ldap/directory_tree.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace korvel::ldap {
namespace {

const std::string ADMINS = "cn=Admins_c0ffee00-0000-4000-8000-0000000000a1,ou=Groups,dc=example,dc=com";
// the filter text of the Sales group's DN, as written in the snapshot (quoted, comma escaped)
const std::string SALES_QUOTED = "cn=\"Sales\\5c, EU_c0ffee00-0000-4000-8000-0000000000a2\",ou=Groups,dc=example,dc=com";

// Binary mode keeps line ends as they are in the file. If the file cannot be opened the text comes
// back empty, and from_ldif then refuses it for having no entries, so the fault still shows.
std::string read_fixture() {
    std::ifstream in(test::source_root() / "tests" / "data" / "entra" / "snapshot_small.ldif", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Built on first use and then kept for the whole run, so pointers to its entries stay valid in the
// tests. It is const, which keeps one test from changing what another sees.
const DirectoryTree& fixture() {
    static const std::shared_ptr<const DirectoryTree> tree = DirectoryTree::from_ldif(read_fixture());
    return *tree;
}

// A short name for each entry of the fixture.
std::string label(const DirectoryEntry& entry) {
    std::string value = first_rdn_value(parse_dn(entry.dn));
    if (value.rfind("9d5ed678", 0) == 0) return "dana";
    return value.substr(0, value.find_first_of("@_"));
}

// Keeps the order of the hits, so comparing labels also checks the order in which a search returns
// them.
std::vector<std::string> labels(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const SearchHit& hit : hits) out.push_back(label(*hit.entry));
    return out;
}

using Labels = std::vector<std::string>;
// The 13 entries in snapshot order. Expected lists elsewhere follow the same order, so an entry
// added to the data file has to be added here at its place.
const Labels ALL = {"example", "People", "Groups", "alice", "bob", "carol", "dana", "eve", "zoe",
                    "Admins",  "Sales, EU", "R&D", "subschema"};
const Labels USERS = {"alice", "bob", "carol", "dana", "eve", "zoe"};

TEST(DirectoryTree, EvaluatesEveryFilterChoiceWithTheSnapshotsMatchingRules) {
    // An unknown attribute makes a comparison false, not undefined, which is why (!(foo=bar))
    // returns every entry. Substring pieces must follow one another without sharing letters: exa
    // and xample need nine letters, and "example" has seven. With :dn: the parts of an entry's DN
    // count as values too, so (ou:dn:=People) also brings the users below People. In an ordinary
    // substring filter \2a is a literal asterisk, but for the substrings rule in an extensible
    // match it separates the pieces.
    const struct {
        std::string filter;
        Labels expected;
    } rows[] = {
        // presence
        {"(objectClass=*)", ALL},
        {"(sn=*)", USERS},
        {"(mail=*)", USERS},  // carol's empty mail is a value
        {"(member=*)", {"Admins", "Sales, EU"}},
        {"(telephoneNumber=*)", {}},
        // equality: caseIgnoreMatch with insignificant blanks, aliases, OIDs
        {"(uid=ALICE@example.com)", {"alice"}},
        {"(mail=bob.jones@example.com)", {"bob"}},
        {"(mail=)", {"carol"}},
        {"(uid=)", {"dana"}},
        {"(cn=  alice@example.com )", {"alice"}},
        {"(commonName=bob@example.com)", {"bob"}},
        {"(CN=admins)", {"Admins"}},
        {"(2.5.4.3=Admins)", {"Admins"}},
        {"(surname=SMITH)", {"alice"}},
        {"(gn=alice)", {"alice"}},
        {"(sn=adams)", {"eve"}},  // written base64 with a leading space
        {"(givenName=Zoë)", {"zoe"}},
        {"(dc=EXAMPLE)", {"example"}},
        {"(cn;lang-de=Admins)", {}},
        {"(foo=bar)", {}},
        // objectIdentifierMatch: names without regard to case
        {"(objectClass=USER)", USERS},
        {"(objectclass=Group)", {"Admins", "Sales, EU", "R&D"}},
        {"(objectClass=organizationalUnit)", {"People", "Groups"}},
        // distinguishedNameMatch: case, blanks around separators, quoting and escapes
        {"(member=CN=Alice@Example.com, OU=People, DC=example, DC=com)", {"Admins", "Sales, EU"}},
        {"(member=cn=9d5ed678-fe57-4bca-8000-000000000004,ou=people,dc=example,dc=com)", {"Sales, EU"}},
        {"(memberOf=" + SALES_QUOTED + ")", {"alice", "bob", "dana", "zoe"}},
        {"(memberOf=cn=sales\\5c, eu_c0ffee00-0000-4000-8000-0000000000a2, ou=groups,dc=example,dc=com)",
         {"alice", "bob", "dana", "zoe"}},
        // eve's given name holds a memberOf line, written base64: it is no membership
        {"(memberOf=" + ADMINS + ")", {"alice"}},
        {"(memberOf=cn=Nobody,ou=Groups,dc=example,dc=com)", {}},
        // approx is equality
        {"(sn~=JONES)", {"bob"}},
        // substrings
        {"(cn=*@example.com)", {"alice", "bob", "carol", "eve", "zoe"}},
        {"(cn=A*E*.COM)", {"alice"}},
        {"(cn=*ales, e*)", {"Sales, EU"}},
        {"(givenName=eve*)", {"eve"}},
        {"(givenName=*memberOf: cn=admins*)", {"eve"}},
        {"(dc=ex*ample)", {"example"}},
        {"(dc=exa*xample)", {}},  // pieces may not overlap
        {"(dc=e*x*a*m*p*l*e)", {"example"}},
        {"(memberOf=*sales*)", {"alice", "bob", "dana", "zoe"}},
        {"(cn=r\\26d*)", {"R&D"}},
        {"(cn=\\2a*)", {}},  // a literal asterisk
        // ordering
        {"(sn>=w)", {"carol", "zoe"}},
        {"(sn<=b)", {"eve"}},
        {"(uid>=z)", {"zoe"}},
        // and, or, not, absolute true and false
        {"(&(objectClass=user)(memberOf=" + SALES_QUOTED + ")(!(uid=bob@example.com)))", {"alice", "dana", "zoe"}},
        {"(|(uid=alice@example.com)(cn=R&D))", {"alice", "R&D"}},
        {"(|(uid=alice@example.com)(sn=White))", {"alice", "carol"}},
        {"(!(objectClass=user))", {"example", "People", "Groups", "Admins", "Sales, EU", "R&D", "subschema"}},
        {"(!(foo=bar))", ALL},
        {"(&)", ALL},
        {"(|)", {}},
        {"(&(uid=alice@example.com)(uid=bob@example.com))", {}},
        // extensible match
        {"(cn:caseExactMatch:=Admins)", {"Admins"}},
        {"(cn:2.5.13.5:=admins)", {}},
        {"(cn:2.5.13.2:=ADMINS)", {"Admins"}},
        {"(mail:caseIgnoreMatch:=BOB.JONES@EXAMPLE.COM)", {"bob"}},
        {"(member:distinguishedNameMatch:=CN=alice@example.com,ou=people,dc=example,dc=com)", {"Admins", "Sales, EU"}},
        {"(member:2.5.13.1:=cn=alice@example.com, ou=People, dc=example, dc=com)", {"Admins", "Sales, EU"}},
        {"(objectClass:2.5.13.0:=GROUP)", {"Admins", "Sales, EU", "R&D"}},
        {"(:caseIgnoreMatch:=white)", {"carol"}},
        {"(ou:=People)", {"People"}},
        {"(ou:dn:=People)", {"People", "alice", "bob", "carol", "dana", "eve", "zoe"}},
        {"(:dn:2.5.13.2:=groups)", {"Groups", "Admins", "Sales, EU", "R&D"}},
        {"(cn:caseIgnoreSubstringsMatch:=\\2a@EXAMPLE\\2a)", {"alice", "bob", "carol", "eve", "zoe"}},
        {"(cn:2.5.13.4:=a\\2acom)", {"alice"}},
        {"(cn:2.5.13.4:=no asterisk)", {}},
        {"(foo:caseIgnoreMatch:=x)", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.filter);
        // Scope 2 takes the base and everything below it. The same filter is then run with the
        // index switched off, so an index that drops or adds an entry shows as a difference
        // between the two.
        const std::vector<SearchHit> hits = fixture().search(fixture().root(), 2, row.filter);
        EXPECT_EQ(labels(hits), row.expected);
        // the plain walk gives the same
        EXPECT_EQ(labels(fixture().search(fixture().root(), 2, row.filter, std::nullopt, {false, nullptr})),
                  row.expected);
    }
}

// An unknown matching rule throws, even on an unknown attribute, whereas an unknown attribute with
// a known rule just finds nothing. This way a caller can tell "no such entry" from "cannot
// answer". The last three filters have unbalanced parentheses.
TEST(DirectoryTree, RefusesFiltersItCannotEvaluate) {
    const std::vector<std::string> filters = {"(userAccountControl:1.2.840.113556.1.4.803:=2)",
                                              "(memberOf:1.2.840.113556.1.4.1941:=" + ADMINS + ")",
                                              "(nosuchattribute:1.2.3.4:=x)", "(cn=a", "(&(cn=a)(sn=b)", "cn=a)"};
    for (const std::string& filter : filters) {
        SCOPED_TRACE(filter);
        EXPECT_THROW(fixture().search(fixture().root(), 2, filter), DirectoryTreeError);
    }
}

TEST(DirectoryTree, AnswersEqualityOnIndexedAttributesWithoutWalkingTheTree) {
    // The examined count is the number of candidates the filter was tried on. An "and" starts from
    // its narrowest part: of six users only bob is tried, and the (sn=*) part does not get in the
    // way. An "or" adds up its parts, and a value held by no entry gives 0. Substring filters on
    // cn and uid are narrowed by an index as well.
    const struct {
        std::string filter;
        std::size_t examined;
    } rows[] = {
        {"(uid=alice@example.com)", 1},
        {"(mail=BOB.JONES@example.com)", 1},
        {"(cn=Admins)", 1},
        {"(objectClass=group)", 3},
        {"(memberOf=" + SALES_QUOTED + ")", 4},
        {"(member=cn=alice@example.com,ou=People,dc=example,dc=com)", 2},
        {"(sAMAccountName=alice)", 0},
        {"(&(objectClass=user)(uid=bob@example.com)(sn=*))", 1},
        {"(|(uid=alice@example.com)(mail=zoe@example.com))", 2},
        {"(uid~=carol@example.com)", 1},
        {"(cn=*@example.com)", 5},
        {"(&(objectClass=user)(uid=ALICE*))", 1},
        {"(|(cn=*sales*)(cn=r&d))", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.filter);
        // A new object for each row, so no count can carry over from the filter before.
        SearchStats stats;
        fixture().search(fixture().root(), 2, row.filter, std::nullopt, {true, &stats});
        EXPECT_TRUE(stats.used_index);
        EXPECT_EQ(stats.examined, row.examined);
    }
    // One part of an "or" that no index can answer, here the one on sn, forces a walk over all 13
    // entries, since any of them might match that part alone.
    SearchStats walk;
    fixture().search(fixture().root(), 2, "(|(uid=alice@example.com)(sn=White))", std::nullopt, {true, &walk});
    EXPECT_FALSE(walk.used_index);
    EXPECT_EQ(walk.examined, ALL.size());
}

TEST(DirectoryTree, SearchesEachScopeInSnapshotOrder) {
    const DirectoryTree& tree = fixture();
    const DirectoryEntry& people = *tree.find("ou=People,dc=example,dc=com");
    const DirectoryEntry& groups = *tree.find("ou=Groups,dc=example,dc=com");
    const DirectoryEntry& alice = *tree.find("cn=alice@example.com,ou=People,dc=example,dc=com");
    // Scope 0 is the base alone, 1 its direct children without the base, and 2 the base with
    // everything below. Entries found through an index must still lie within the scope: alice
    // exists, but a search under Groups does not return her. A leaf has no hits at scope 1 and
    // itself at scope 2.
    const struct {
        const DirectoryEntry* base;
        int scope;
        std::string filter;
        Labels expected;
    } rows[] = {
        {&tree.root(), 0, "(objectClass=*)", {"example"}},
        {&tree.root(), 1, "(objectClass=*)", {"People", "Groups", "subschema"}},
        {&tree.root(), 2, "(objectClass=*)", ALL},
        {&people, 0, "(objectClass=*)", {"People"}},
        {&people, 1, "(objectClass=*)", USERS},
        {&people, 2, "(objectClass=*)", {"People", "alice", "bob", "carol", "dana", "eve", "zoe"}},
        {&people, 1, "(uid=alice@example.com)", {"alice"}},
        {&groups, 2, "(uid=alice@example.com)", {}},
        {&groups, 1, "(objectClass=group)", {"Admins", "Sales, EU", "R&D"}},
        {&tree.root(), 1, "(objectClass=group)", {}},
        {&alice, 0, "(uid=alice@example.com)", {"alice"}},
        {&alice, 0, "(uid=bob@example.com)", {}},
        {&alice, 1, "(objectClass=*)", {}},
        {&alice, 2, "(objectClass=*)", {"alice"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.base->dn + " scope " + std::to_string(row.scope) + " " + row.filter);
        EXPECT_EQ(labels(tree.search(*row.base, row.scope, row.filter)), row.expected);
        EXPECT_EQ(labels(tree.search(*row.base, row.scope, row.filter, std::nullopt, {false, nullptr})),
                  row.expected);
    }
    // A scope outside 0 to 2 is an error and not an empty result. So is a base that is not an
    // entry of this tree, such as the one made by hand below.
    EXPECT_THROW(tree.search(tree.root(), 3, "(objectClass=*)"), DirectoryTreeError);
    const DirectoryEntry stranger{"dc=other", {}};
    EXPECT_THROW(tree.search(stranger, 2, "(objectClass=*)"), DirectoryTreeError);
}

TEST(DirectoryTree, LooksUpDnsWithDistinguishedNameMatch) {
    const DirectoryTree& tree = fixture();
    // The DN asked for may differ in case, blanks, quoting, escapes or ';' as separator, but the
    // entry keeps the spelling of the snapshot. The comma inside the Sales name is part of the
    // value, so it has to be quoted or escaped. A DN above the root, an empty one and text that is
    // no DN all find nothing without throwing.
    const struct {
        std::string dn;
        std::string found;  // empty: none
    } rows[] = {
        {"dc=example,dc=com", "dc=example,dc=com"},
        {"DC=Example , DC=COM", "dc=example,dc=com"},
        {"  ou=people,  dc=example,dc=com ", "ou=People,dc=example,dc=com"},
        {"cn=\"Sales\\, EU_c0ffee00-0000-4000-8000-0000000000a2\",ou=Groups,dc=example,dc=com",
         "cn=\"Sales\\, EU_c0ffee00-0000-4000-8000-0000000000a2\",ou=Groups,dc=example,dc=com"},
        {"CN=sales\\, eu_C0FFEE00-0000-4000-8000-0000000000A2;ou=groups,dc=example,dc=com",
         "cn=\"Sales\\, EU_c0ffee00-0000-4000-8000-0000000000a2\",ou=Groups,dc=example,dc=com"},
        {"cn=R\\26D_c0ffee00-0000-4000-8000-0000000000a3,ou=Groups,dc=example,dc=com",
         "cn=R&D_c0ffee00-0000-4000-8000-0000000000a3,ou=Groups,dc=example,dc=com"},
        {"cn=subschema,dc=example,dc=com", "cn=subschema,dc=example,dc=com"},
        {"cn=nobody,ou=People,dc=example,dc=com", ""},
        {"dc=com", ""},
        {"dc=other", ""},
        {"", ""},
        {"not a dn", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.dn);
        const DirectoryEntry* entry = tree.find(row.dn);
        // find() returns null when there is no entry, which is turned into the table's empty text
        // here.
        EXPECT_EQ(entry ? entry->dn : "", row.found);
    }
    // lookup() takes a DN that is already parsed and throws where find() would return null. On
    // success it gives the tree's own entry, which the comparison of addresses below checks.
    EXPECT_THROW(tree.lookup(parse_dn("cn=nobody,dc=example,dc=com")), DirectoryTreeError);
    EXPECT_EQ(&tree.lookup(parse_dn("DC=EXAMPLE,DC=COM")), &tree.root());
}

TEST(DirectoryTree, NarrowsAttributesAsASearchRequestAsks) {
    const DirectoryTree& tree = fixture();
    const DirectoryEntry& alice = *tree.find("cn=alice@example.com,ou=People,dc=example,dc=com");
    const std::vector<std::string> every = {"objectClass", "cn",  "sn",       "givenName",
                                            "mail",        "uid", "objectCategory", "memberOf"};
    using Names = std::vector<std::string>;
    // No list, an empty list and "*" all mean every attribute. "+" alone returns nothing for this
    // entry, and "1.1" means no attributes but is ignored beside a real name. Names match without
    // regard to case and through aliases; the result carries the entry's spelling and order, so
    // asking for MAIL and cn gives cn, then mail. A name with an option such as cn;binary does not
    // select the plain attribute.
    const struct {
        std::optional<Names> requested;
        Names returned;
    } rows[] = {
        {std::nullopt, every},
        {Names{}, every},
        {Names{"*"}, every},
        {Names{"*", "+"}, every},
        {Names{"+"}, {}},
        {Names{"1.1"}, {}},
        {Names{"1.1", "uid"}, {"uid"}},
        {Names{"MAIL", "cn"}, {"cn", "mail"}},
        {Names{"commonName", "surname", "gn"}, {"cn", "sn", "givenName"}},
        {Names{"memberof"}, {"memberOf"}},
        {Names{"telephoneNumber", "cn;binary"}, {}},
    };
    for (const auto& row : rows) {
        const std::vector<SearchHit> hits = tree.search(alice, 0, "(objectClass=*)", row.requested);
        // Stops the test unless there is exactly one hit, because hits[0] is read next.
        ASSERT_EQ(hits.size(), 1u);
        Names names;
        for (const DirectoryAttribute* attribute : hits[0].attributes) names.push_back(attribute->name);
        EXPECT_EQ(names, row.returned);
    }
    // values stay in line order, each attribute whole
    const std::vector<SearchHit> hits = tree.search(alice, 0, "(objectClass=*)", Names{"objectClass", "memberOf"});
    ASSERT_EQ(hits[0].attributes.size(), 2u);
    EXPECT_EQ(hits[0].attributes[0]->values,
              (std::vector<std::string>{"top", "person", "organizationalPerson", "user"}));
    EXPECT_EQ(hits[0].attributes[1]->values,
              (std::vector<std::string>{ADMINS, "cn=\"Sales\\, EU_c0ffee00-0000-4000-8000-0000000000a2\",ou=Groups,"
                                                "dc=example,dc=com"}));
}

TEST(DirectoryTree, KeepsEntriesAttributesAndValuesInSnapshotOrder) {
    // "CN: second" joins the values of cn although sn stands between them, and the first spelling
    // is kept. commonName stays an attribute of its own, which makes four, even though a search
    // for cn or commonName looks in both. The description is written in base64 because plain LDIF
    // would lose its leading blank.
    const std::shared_ptr<const DirectoryTree> tree = DirectoryTree::from_ldif(
        "dn: dc=x\nobjectClass: top\ndc: x\n\n"
        "dn: cn=a,dc=x\ncn: a\nsn: Z\nCN: second\ndescription:: IHNwYWNlZCA=\ncommonName: alias\n\n");
    ASSERT_EQ(tree->entries().size(), 2u);
    const DirectoryEntry& entry = tree->entries()[1];
    ASSERT_EQ(entry.attributes.size(), 4u);
    EXPECT_EQ(entry.attributes[0].name, "cn");
    EXPECT_EQ(entry.attributes[0].values, (std::vector<std::string>{"a", "second"}));
    EXPECT_EQ(entry.attributes[1].name, "sn");
    EXPECT_EQ(entry.attributes[2].values, (std::vector<std::string>{" spaced "}));
    EXPECT_EQ(entry.attributes[3].name, "commonName");
    // both spellings of one type are searched, and alike without a subschema entry
    EXPECT_EQ(tree->search(tree->root(), 2, "(cn=alias)").size(), 1u);
    EXPECT_EQ(tree->search(tree->root(), 2, "(commonName=SECOND)").size(), 1u);
    EXPECT_EQ(tree->search(tree->root(), 2, "(objectClass=TOP)").size(), 1u);
}

TEST(DirectoryTree, TakesMatchingRulesAndAliasesFromTheSubschemaEntry) {
    // The subschema entry comes last, after the entry whose attributes it describes, so its rules
    // have to apply to entries read before it. manager can be asked for as boss or by its number
    // and compares as a DN, without regard to case and blanks. nick names no rule itself and takes
    // the exact one from code through SUP, so "bobby" does not find "Bobby". A rule named in the
    // filter overrides the attribute's own.
    const std::shared_ptr<const DirectoryTree> tree = DirectoryTree::from_ldif(
        "dn: dc=x\nobjectClass: top\n\n"
        "dn: cn=a,dc=x\nmanager: CN=Boss, DC=X\ncode: AbC\nnick: Bobby\n\n"
        "dn: cn=subschema,dc=x\nobjectClass: subschema\n"
        "attributeTypes: ( 1.2.3.4 NAME ( 'manager' 'boss' ) EQUALITY distinguishedNameMatch )\n"
        "attributeTypes: ( 1.2.3.5 NAME 'code' EQUALITY caseExactMatch )\n"
        "attributeTypes: ( 1.2.3.6 NAME 'nick' SUP code )\n\n");
    const struct {
        const char* filter;
        std::size_t hits;
    } rows[] = {
        {"(boss=cn=boss,dc=x)", 1}, {"(manager=cn=boss, dc=x)", 1}, {"(1.2.3.4=cn=boss,dc=x)", 1},
        {"(code=AbC)", 1},          {"(code=abc)", 0},              {"(nick=Bobby)", 1},
        {"(nick=bobby)", 0},        {"(code:caseIgnoreMatch:=abc)", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.filter);
        EXPECT_EQ(tree->search(tree->root(), 2, row.filter).size(), row.hits);
    }
}

TEST(DirectoryTree, RefusesASnapshotItCannotBuildWhole) {
    // A parent must come before its children, so a parent that follows later is refused just like
    // a missing one. Repeats are found by DN matching and not by spelling, and the message quotes
    // the later spelling. A repeated root is reported as a repeat, not as an entry without a
    // parent.
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } rows[] = {
        {"no entries", "", "The directory has no entries"},
        {"parent missing", "dn: dc=x\n\ndn: cn=a,ou=missing,dc=x\n",
         "The parent of \"cn=a,ou=missing,dc=x\" is not an entry before it"},
        {"child before its parent", "dn: dc=x\n\ndn: cn=a,ou=p,dc=x\n\ndn: ou=p,dc=x\n",
         "The parent of \"cn=a,ou=p,dc=x\" is not an entry before it"},
        {"entry outside the root", "dn: dc=x\n\ndn: dc=y\n", "The parent of \"dc=y\" is not an entry before it"},
        {"repeated DN", "dn: dc=x\n\ndn: ou=p,dc=x\n\ndn: OU=P, DC=X\n", "The DN \"OU=P, DC=X\" is given twice"},
        {"root repeated", "dn: dc=x\n\ndn: dc=x\n", "The DN \"dc=x\" is given twice"},
        {"empty DN after the root", "dn: dc=x\n\ndn: \n", "An entry other than the first has an empty DN"},
        {"DN that does not parse", "dn: dc=x\n\ndn: cn=a,,dc=x\n", "Invalid DN \"cn=a,,dc=x\": "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            DirectoryTree::from_ldif(row.text);
            ADD_FAILURE() << "no DirectoryTreeError";
        } catch (const DirectoryTreeError& e) {
            // Compares only as much of the text as the row gives, because the message for a DN
            // that does not parse goes on with a detail the table leaves open.
            EXPECT_EQ(std::string(e.what()).substr(0, row.message.size()), row.message);
        }
    }
    // A line that is not valid LDIF fails while the text is read, before there is a tree to check,
    // and keeps its own error type.
    EXPECT_THROW(DirectoryTree::from_ldif("dn: dc=x\nbroken\n"), LdifError);
}

}  // namespace
}  // namespace korvel::ldap
