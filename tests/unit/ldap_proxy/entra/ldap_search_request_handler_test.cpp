/*
 * Runs whole searches through LdapSearchRequestHandler against a directory tree loaded from an
 * LDIF fixture and checks the messages it sends back. The handler takes a snapshot from the
 * source, chooses the entry to search from, applies the filter and sends the entries followed by a
 * SearchResultDone. The fake source works on an io_context, so nothing is answered until a test
 * runs that context; search() and search_octets() do this for the two entry points. The tests also
 * pin how failures in the fetch, the request, the search and the sending are logged and answered.
 */
#include "ldap_proxy/entra/ldap_search_request_handler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fake_entra_snapshot_source.hpp"
#include "proto/ldap/ldap_frame_reader.hpp"
#include "support/capturing_logger.hpp"
#include "support/process.hpp"
#include "support/run_until.hpp"

namespace korvel {
namespace {

using namespace ldap;
using Names = std::vector<std::string>;

// Configures the handler and serves as the base of many requests; ROOT has the same text but names
// the root entry expected in results.
const std::string BASE_DN = "dc=example,dc=com";
const std::string ADMINS = "cn=Admins_c0ffee00-0000-4000-8000-0000000000a1,ou=Groups,dc=example,dc=com";
const std::string ROOT = "dc=example,dc=com";
const std::string SUBSCHEMA = "cn=subschema,dc=example,dc=com";

std::string read_fixture() {
    // Binary mode keeps the octets as stored, so no line end conversion can alter the LDIF.
    std::ifstream in(test::source_root() / "tests" / "data" / "entra" / "snapshot_small.ldif", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

SearchRequest request(std::string base, SearchScope scope, Filter filter, Names attributes = {}) {
    SearchRequest search;
    search.base_object = std::move(base);
    search.scope = scope;
    search.filter = std::move(filter);
    search.attributes = std::move(attributes);
    return search;
}

// Connects a handler to the fake source and a capturing logger. GoogleTest creates a new object
// for each test, so a changed source, a reset handler or logged lines do not reach the next test;
// a test that loops over rows has to clear the logger itself.
class LdapSearchRequestHandlerTest : public ::testing::Test {
protected:
    LdapSearchRequestHandlerTest()
        : source_(std::make_shared<test::FakeEntraSnapshotSource>(io_, read_fixture())),
          logger_(std::make_shared<test::CapturingLogger>()),
          handler_(std::make_shared<LdapSearchRequestHandler>(BASE_DN, source_, logger_)) {}

    /// Every message the handler sent for one search, and checks that the
    /// last one, and only the last one, is a SearchResultDone with `id`.
    std::vector<LdapMessage> search(const SearchRequest& search, LdapSearchRequestHandler::Reply reply = {},
                                    std::int32_t id = 7) {
        // Filled by the default reply alone. A test that passes its own reply collects the
        // messages itself and gets this list back empty.
        std::vector<LdapMessage> sent;
        bool done = false;
        if (!reply) reply = [&](LdapMessage message) { sent.push_back(std::move(message)); };
        handler_->handle_search_request(LdapMessage{id, search, {}}, [&](LdapMessage m) { reply(std::move(m)); },
                                        [&] { done = true; });
        // The handler must not call back before handle_search_request returns, so nothing may have
        // arrived at this point; answers come once the io_context runs.
        EXPECT_TRUE(sent.empty()) << "answered inside the call";
        // The callbacks refer to locals of this function, so it waits for the done callback before
        // it returns.
        test::run_until(io_, [&] { return done; });
        EXPECT_TRUE(done);
        // The flag is not derived from the argument: a test with its own reply must clear it
        // first, or the check below would fail on the empty list.
        if (!reply_was_default_) return sent;
        check_one_done(sent, id);
        return sent;
    }

    // Static and separate from search() so that tests which collect messages themselves can apply
    // the same rule. With three messages, index 2 must be the SearchResultDone and indexes 0 and 1
    // must not be. An empty list fails at once and skips the loop.
    static void check_one_done(const std::vector<LdapMessage>& sent, std::int32_t id) {
        EXPECT_FALSE(sent.empty());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].message_id, id);
            EXPECT_EQ(sent[i].is<SearchResultDone>(), i + 1 == sent.size());
            EXPECT_TRUE(sent[i].controls.empty());
        }
    }

    // Names of the entries in the order they were sent; the closing SearchResultDone is passed
    // over, so a search without matches gives an empty list.
    static std::vector<std::string> dns(const std::vector<LdapMessage>& sent) {
        std::vector<std::string> out;
        for (const LdapMessage& message : sent) {
            if (message.is<SearchResultEntry>()) out.push_back(message.as<SearchResultEntry>().object_name);
        }
        return out;
    }

    /// The same search through handle_search_request_octets: the messages
    /// decoded from what it sent, and how many pieces it sent them in.
    std::vector<LdapMessage> search_octets(const SearchRequest& search, std::size_t* pieces, std::int32_t id = 7) {
        // Cuts the octet stream back into single LDAP messages, since one piece may hold several
        // entries and the SearchResultDone.
        LdapFrameReader frames;
        bool done = false;
        *pieces = 0;
        handler_->handle_search_request_octets(
            LdapMessage{id, search, {}},
            [&](Bytes octets) {
                ++*pieces;
                frames.feed(octets);
            },
            [&] { done = true; });
        EXPECT_EQ(*pieces, 0u) << "answered inside the call";
        test::run_until(io_, [&] { return done; });
        EXPECT_TRUE(done);
        std::vector<LdapMessage> sent;
        while (auto frame = frames.next()) sent.push_back(decode(*frame));
        // Octets left in the reader would mean that the answer ended in the middle of a message.
        EXPECT_EQ(frames.buffered(), 0u);
        return sent;
    }

    // The list must not be empty and must end in a SearchResultDone, because the last message is
    // read without a check.
    static std::int32_t code(const std::vector<LdapMessage>& sent) {
        return sent.back().as<SearchResultDone>().result.result_code;
    }

    // Declared first because members are initialised in this order and the source is built from
    // the context; the handler in turn needs the source and the logger. Destruction runs the other
    // way round, so the context outlives them.
    boost::asio::io_context io_;
    std::shared_ptr<test::FakeEntraSnapshotSource> source_;
    std::shared_ptr<test::CapturingLogger> logger_;
    std::shared_ptr<LdapSearchRequestHandler> handler_;
    bool reply_was_default_ = true;
};

// A base that cannot be found or parsed is replaced by the root while scope and filter stay as
// asked. For a missing user at scope 0 the root alone is tested: the objectClass filter returns
// it, uid=nobody returns nothing, and both end in success. A schema query ignores its base and
// yields the subschema entry at scopes 0 and 2 but nothing at scope 1, which fits a search that
// starts at that entry.
TEST_F(LdapSearchRequestHandlerTest, ChoosesWhereToSearchFrom) {
    const std::string alice = "cn=alice@example.com,ou=People,dc=example,dc=com";
    const struct {
        const char* name;
        SearchRequest search;
        std::vector<std::string> entries;
        std::string debug_line;  // empty: none expected
    } rows[] = {
        {"root DSE query: empty base, scope 0", request("", SearchScope::BaseObject, Present{"objectClass"}), {ROOT}, ""},
        {"blank base", request("  ", SearchScope::SingleLevel, Present{"objectClass"}),
         {"ou=People,dc=example,dc=com", "ou=Groups,dc=example,dc=com", SUBSCHEMA}, ""},
        {"a user's DN in other letter case",
         request("CN=Alice@Example.com, OU=People, DC=example, DC=com", SearchScope::BaseObject, Present{"cn"}),
         {alice}, ""},
        {"base of another tree, whole subtree", request("dc=other", SearchScope::WholeSubtree, EqualityMatch{"uid", "bob@example.com"}),
         {"cn=bob@example.com,ou=People,dc=example,dc=com"},
         "Lookup failed for base DN dc=other, searching from root: No entry with the DN \"dc=other\""},
        {"user that does not exist, scope 0: the root is tested instead",
         request("cn=nobody@example.com,ou=People,dc=example,dc=com", SearchScope::BaseObject, Present{"objectClass"}),
         {ROOT},
         "Lookup failed for base DN cn=nobody@example.com,ou=People,dc=example,dc=com, searching from root: No entry "
         "with the DN \"cn=nobody@example.com,ou=People,dc=example,dc=com\""},
        {"user that does not exist, scope 0, filter the root fails",
         request("cn=nobody,dc=example,dc=com", SearchScope::BaseObject, EqualityMatch{"uid", "nobody"}), {},
         "Lookup failed for base DN cn=nobody,dc=example,dc=com, searching from root: No entry with the DN "
         "\"cn=nobody,dc=example,dc=com\""},
        {"base without '='", request("example.com", SearchScope::BaseObject, Present{"objectClass"}), {ROOT},
         "Base DN does not contain '=' (not a valid DN format): example.com, treating as empty"},
        {"base that is not a DN", request("cn=a,,dc=x", SearchScope::BaseObject, Present{"objectClass"}), {ROOT},
         "Base DN is not a valid DN format: cn=a,,dc=x, treating as empty base"},
        {"schema query, scope 0, any base", request(alice, SearchScope::BaseObject, Present{"objectClass"}, {"objectClasses"}),
         {SUBSCHEMA}, ""},
        {"schema query, scope 1", request("", SearchScope::SingleLevel, Present{"objectClass"}, {"attributeTypes"}), {}, ""},
        {"schema query, whole subtree", request("dc=other", SearchScope::WholeSubtree, Present{"objectClass"}, {"ATTRIBUTETYPES", "cn"}),
         {SUBSCHEMA}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, a debug line logged for an earlier row could satisfy the check for this
        // one.
        logger_->clear();
        const std::vector<LdapMessage> sent = search(row.search);
        EXPECT_EQ(dns(sent), row.entries);
        EXPECT_EQ(code(sent), result_code::SUCCESS);
        if (!row.debug_line.empty()) EXPECT_TRUE(logger_->has(LogLevel::DEBUG, row.debug_line)) << logger_->dump();
        EXPECT_FALSE(logger_->has_containing(LogLevel::ERROR, "")) << logger_->dump();
    }
}

TEST_F(LdapSearchRequestHandlerTest, AnswersASchemaQueryWithTheSubschemaAttributesAsked) {
    const std::vector<LdapMessage> sent =
        search(request("", SearchScope::BaseObject, Present{"objectClass"}, {"objectClasses"}));
    // Stops the test before the indexing below if there is not exactly one entry and one
    // SearchResultDone.
    ASSERT_EQ(sent.size(), 2u);
    const SearchResultEntry& entry = sent[0].as<SearchResultEntry>();
    ASSERT_EQ(entry.attributes.size(), 1u);
    EXPECT_EQ(entry.attributes[0].type, "objectClasses");
    ASSERT_EQ(entry.attributes[0].vals.size(), 9u);
    EXPECT_EQ(entry.attributes[0].vals[0], "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )");
}

TEST_F(LdapSearchRequestHandlerTest, SendsEntriesAsTheSnapshotHoldsThem) {
    const std::vector<LdapMessage> sent =
        search(request(BASE_DN, SearchScope::WholeSubtree, EqualityMatch{"uid", "eve@example.com"}));
    ASSERT_EQ(sent.size(), 2u);
    const SearchResultEntry& eve = sent[0].as<SearchResultEntry>();
    EXPECT_EQ(eve.object_name, "cn=eve@example.com,ou=People,dc=example,dc=com");
    std::vector<std::string> types;
    for (const PartialAttribute& attribute : eve.attributes) types.push_back(attribute.type);
    // the given name that holds a memberOf line is one value: it adds no attribute
    EXPECT_EQ(types, (Names{"objectClass", "cn", "sn", "givenName", "mail", "uid", "objectCategory"}));
    // The leading space belongs to the value and must survive the way through LDIF, tree and
    // message.
    EXPECT_EQ(eve.attributes[2].vals, Names{" Adams"});
    EXPECT_EQ(eve.attributes[3].vals, Names{"Eve\nmemberOf: " + ADMINS});

    const std::vector<LdapMessage> admins =
        search(request(BASE_DN, SearchScope::WholeSubtree, EqualityMatch{"memberOf", ADMINS}, {"uid"}));
    ASSERT_EQ(dns(admins), Names{"cn=alice@example.com,ou=People,dc=example,dc=com"});
    EXPECT_EQ(admins[0].as<SearchResultEntry>().attributes,
              (std::vector<PartialAttribute>{{"uid", {"alice@example.com"}}}));

    const std::vector<LdapMessage> carol =
        search(request(BASE_DN, SearchScope::WholeSubtree, EqualityMatch{"uid", "carol@example.com"}, {"mail", "givenName"}));
    ASSERT_EQ(carol.size(), 2u);
    // Attributes come in the order the snapshot holds them, not in the order asked: the request
    // names mail first, yet givenName leads.
    EXPECT_EQ(carol[0].as<SearchResultEntry>().attributes,
              (std::vector<PartialAttribute>{{"givenName", {"Carol"}}, {"mail", {""}}}));

    const std::vector<LdapMessage> zoe =
        search(request(BASE_DN, SearchScope::WholeSubtree, EqualityMatch{"sn", "Ærø"}, {"givenName"}));
    // The non-ASCII name in the filter passes through the filter text as UTF-8 and still has to
    // match the stored octets.
    ASSERT_EQ(zoe.size(), 2u);
    EXPECT_EQ(zoe[0].as<SearchResultEntry>().attributes, (std::vector<PartialAttribute>{{"givenName", {"Zoë"}}}));
}

TEST_F(LdapSearchRequestHandlerTest, AppliesTheFilterAsItsTextSays) {
    const struct {
        const char* name;
        Filter filter;
        std::size_t entries;
    } rows[] = {
        {"an asterisk in an equality value is literal", EqualityMatch{"cn", "*"}, 0},
        {"presence", Present{"cn"}, 13 - 3},
        {"substrings", Substrings{"cn", std::nullopt, {"example"}, std::nullopt}, 5},
        {"invalid UTF-8 in a value matches nothing", EqualityMatch{"uid", "alice\xff@example.com"}, 0},
        {"extensible with dnAttributes", ExtensibleMatch{std::nullopt, "ou", "groups", true}, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<LdapMessage> sent = search(request("", SearchScope::WholeSubtree, row.filter));
        EXPECT_EQ(dns(sent).size(), row.entries);
        EXPECT_EQ(code(sent), result_code::SUCCESS);
    }
}

TEST_F(LdapSearchRequestHandlerTest, IgnoresLimitsAndPagingAndSendsEveryMatch) {
    SearchRequest limited = request(BASE_DN, SearchScope::WholeSubtree, EqualityMatch{"objectClass", "user"});
    // With a size limit of 1 applied, a single entry would come back; the test expects all six
    // users and success rather than a size limit error.
    limited.size_limit = 1;
    limited.time_limit = 1;
    limited.types_only = true;
    std::vector<LdapMessage> sent;
    bool done = false;
    // Called directly because search() always sends an empty control list, while this request
    // carries a paged results control. Its value is built with an explicit length of 7 since it
    // contains a NUL octet. The answer must carry no controls, which check_one_done verifies.
    handler_->handle_search_request(
        LdapMessage{3, limited, {Control{"1.2.840.113556.1.4.319", true, std::string("\x30\x05\x02\x01\x01\x04\x00", 7)}}},
        [&](LdapMessage message) { sent.push_back(std::move(message)); }, [&] { done = true; });
    test::run_until(io_, [&] { return done; });
    check_one_done(sent, 3);
    EXPECT_EQ(dns(sent).size(), 6u);
    EXPECT_EQ(code(sent), result_code::SUCCESS);
    // types only is not applied: values are sent
    EXPECT_FALSE(sent[0].as<SearchResultEntry>().attributes.at(0).vals.empty());
}

TEST_F(LdapSearchRequestHandlerTest, AnswersEveryFailureWithOneUnwillingToPerform) {
    const struct {
        const char* name;
        SearchRequest search;
        // Each text is a prefix of the expected line, so the parser's own wording after Invalid
        // filter "(=*)" stays open. A base DN with invalid UTF-8 logs twice, first where it is
        // decoded and then where the search is given up. The offsets follow from the text: cn=
        // takes three octets, and the whole DN has 22.
        std::vector<std::string> error_lines;  // in order
    } rows[] = {
        {"base DN that is not UTF-8", request("cn=\xff,dc=example,dc=com", SearchScope::WholeSubtree, Present{"cn"}),
         {"Invalid base DN encoding: cn=\xff,dc=example,dc=com, error: invalid UTF-8 at offset 3 of 22 octets",
          "Error performing LDAP search: Invalid base DN encoding: invalid UTF-8 at offset 3 of 22 octets"}},
        {"matching rule the tree does not know",
         request("", SearchScope::WholeSubtree, ExtensibleMatch{"1.2.840.113556.1.4.803", "userAccountControl", "2", false}),
         {"Search error: Unsupported matching rule: 1.2.840.113556.1.4.803"}},
        {"filter whose text does not parse", request("", SearchScope::WholeSubtree, Present{""}),
         {"Search error: Invalid filter \"(=*)\": "}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logger_->clear();
        const std::vector<LdapMessage> sent = search(row.search);
        // The failure replaces the whole answer: no entry goes out before the SearchResultDone.
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_EQ(code(sent), result_code::UNWILLING_TO_PERFORM);
        std::vector<test::CapturingLogger::Line> errors;
        for (const auto& line : logger_->lines()) {
            // Lines at other levels are skipped, so additional debug output does not disturb the
            // count or the order of the errors.
            if (line.level == LogLevel::ERROR) errors.push_back(line);
        }
        ASSERT_EQ(errors.size(), row.error_lines.size()) << logger_->dump();
        for (std::size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(errors[i].message.substr(0, row.error_lines[i].size()), row.error_lines[i]);
        }
        // The last error line must carry a trace; the earlier one of a pair is not checked for it.
        EXPECT_TRUE(errors.back().with_trace);
    }
}

// The base exists here, but the unsupported matching rule makes the search from it fail. The
// handler treats that like a failed lookup: it logs at debug level and searches once more from the
// root. The rule fails there as well, and that second failure is the one logged as an error and
// answered, so the client still gets a single message.
TEST_F(LdapSearchRequestHandlerTest, RetriesTheSearchFromTheRootWhenTheFoundBaseFails) {
    const std::vector<LdapMessage> sent =
        search(request("ou=People,dc=example,dc=com", SearchScope::WholeSubtree,
                       ExtensibleMatch{"1.2.840.113556.1.4.1941", "memberOf", ADMINS, false}));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(code(sent), result_code::UNWILLING_TO_PERFORM);
    EXPECT_TRUE(logger_->has(LogLevel::DEBUG,
                             "Lookup failed for base DN ou=People,dc=example,dc=com, searching from root: Unsupported "
                             "matching rule: 1.2.840.113556.1.4.1941"))
        << logger_->dump();
    EXPECT_EQ(logger_->count("Search error: Unsupported matching rule: 1.2.840.113556.1.4.1941"), 1u);
}

TEST_F(LdapSearchRequestHandlerTest, AFailedFetchIsAnsweredAndTheNextSearchFetchesAgain) {
    // The fake source hands this exception to the handler instead of a snapshot, so the search
    // fails before a base or filter matters.
    source_->error = std::make_exception_ptr(std::runtime_error("Failed to obtain token: invalid client secret"));
    const std::vector<LdapMessage> failed = search(request("", SearchScope::BaseObject, Present{"objectClass"}));
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_EQ(code(failed), result_code::UNWILLING_TO_PERFORM);
    // A failed fetch is reported once, under its own prefix, and the search steps with their debug
    // lines are not reached.
    ASSERT_EQ(logger_->lines().size(), 1u);
    EXPECT_EQ(logger_->lines()[0], (test::CapturingLogger::Line{
                                       LogLevel::ERROR,
                                       "Error handling LDAP search request: Failed to obtain token: invalid client secret",
                                       true}));

    source_->error = nullptr;
    const std::vector<LdapMessage> answered = search(request("", SearchScope::BaseObject, Present{"objectClass"}));
    EXPECT_EQ(dns(answered), Names{ROOT});
    // One call for each search: the failed fetch was not remembered, so the second search asked
    // the source again and succeeded.
    EXPECT_EQ(source_->calls, 2);
}

TEST_F(LdapSearchRequestHandlerTest, ASnapshotWithoutTreeIsASearchError) {
    // Holds valid LDIF text but no tree. The handler searches the tree and does not build one from
    // the text, so whoever supplies a snapshot must set both.
    auto empty = std::make_shared<EntraSnapshot>();
    empty->ldif = read_fixture();
    source_->set_snapshot(empty);
    const std::vector<LdapMessage> sent = search(request("", SearchScope::BaseObject, Present{"objectClass"}));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(code(sent), result_code::UNWILLING_TO_PERFORM);
    EXPECT_TRUE(logger_->has(LogLevel::ERROR, "Search error: The snapshot has no directory tree"));
}

TEST_F(LdapSearchRequestHandlerTest, AFailedSendEndsWithUnwillingToPerformAfterTheEntriesSent) {
    // Must come before the call to search(), which would otherwise check its own empty list.
    reply_was_default_ = false;
    std::vector<LdapMessage> sent;
    int entries = 0;
    const std::vector<LdapMessage> ignored = search(
        request("ou=People,dc=example,dc=com", SearchScope::SingleLevel, EqualityMatch{"objectClass", "user"}),
        [&](LdapMessage message) {
            // The count rises for entries alone, so the SearchResultDone cannot trigger the
            // exception. The third entry throws before it is stored: two entries are kept, the
            // handler stops sending entries, and its closing message goes through the same
            // callback.
            if (message.is<SearchResultEntry>() && ++entries == 3) throw std::runtime_error("connection reset");
            sent.push_back(std::move(message));
        });
    check_one_done(sent, 7);
    EXPECT_EQ(dns(sent).size(), 2u);
    EXPECT_EQ(code(sent), result_code::UNWILLING_TO_PERFORM);
    EXPECT_TRUE(logger_->has(LogLevel::ERROR, "Error sending search results: connection reset"));
}

TEST_F(LdapSearchRequestHandlerTest, SendsTheSameAnswersAsEncodedOctetsInOnePiece) {
    const std::string alice = "cn=alice@example.com,ou=People,dc=example,dc=com";
    // Covers ordinary results, an entry without attributes, a schema query, a fallback to the root
    // and failures, so that both entry points are compared on each kind of outcome.
    const SearchRequest searches[] = {
        request("", SearchScope::BaseObject, Present{"objectClass"}),
        request(BASE_DN, SearchScope::WholeSubtree, Present{"objectClass"}),
        request(BASE_DN, SearchScope::WholeSubtree, EqualityMatch{"memberOf", ADMINS}, {"uid", "cn"}),
        request(BASE_DN, SearchScope::WholeSubtree, EqualityMatch{"uid", "eve@example.com"}),
        request(alice, SearchScope::BaseObject, Present{"objectClass"}, {"1.1"}),
        request("", SearchScope::BaseObject, Present{"objectClass"}, {"attributeTypes"}),
        request("dc=other", SearchScope::WholeSubtree, EqualityMatch{"uid", "nobody"}),
        // failures: one SearchResultDone with 53
        request("cn=\xff,dc=example,dc=com", SearchScope::WholeSubtree, Present{"cn"}),
        request("", SearchScope::WholeSubtree, Present{""}),
        request("", SearchScope::WholeSubtree, ExtensibleMatch{"1.2.840.113556.1.4.803", "userAccountControl", "2", false}),
    };
    for (std::size_t i = 0; i < std::size(searches); ++i) {
        SCOPED_TRACE(i);
        // Both calls use the same id, since the comparison below includes it. Ids from 300 upwards
        // need two octets in BER, unlike the default 7.
        const std::vector<LdapMessage> messages = search(searches[i], {}, 300 + static_cast<std::int32_t>(i));
        std::size_t pieces = 0;
        const std::vector<LdapMessage> decoded = search_octets(searches[i], &pieces, 300 + static_cast<std::int32_t>(i));
        // Entries and SearchResultDone arrive together in one buffer, and a failure also takes
        // just one call.
        EXPECT_EQ(pieces, 1u);
        EXPECT_EQ(decoded, messages);
    }
}

TEST_F(LdapSearchRequestHandlerTest, AFailedSendOfTheOctetsEndsWithUnwillingToPerform) {
    std::vector<Bytes> sent;
    bool done = false;
    handler_->handle_search_request_octets(
        LdapMessage{9, request(BASE_DN, SearchScope::WholeSubtree, EqualityMatch{"objectClass", "user"}), {}},
        [&](Bytes octets) {
            // Tells the full answer from a lone SearchResultDone by its size, which is well below
            // 100 octets. The empty placeholder records the failed attempt and keeps the exception
            // from being thrown again.
            if (sent.empty() && octets.size() > 100) {
                sent.emplace_back();
                throw std::runtime_error("connection reset");
            }
            sent.push_back(std::move(octets));
        },
        [&] { done = true; });
    test::run_until(io_, [&] { return done; });
    // The placeholder and the closing message. Since the answer travels in one piece, none of its
    // entries arrive when that piece fails, unlike in the test that sends message by message.
    ASSERT_EQ(sent.size(), 2u);
    const LdapMessage last = decode(sent[1]);
    EXPECT_EQ(last.message_id, 9);
    EXPECT_EQ(last.as<SearchResultDone>().result.result_code, result_code::UNWILLING_TO_PERFORM);
    EXPECT_TRUE(logger_->has(LogLevel::ERROR, "Error sending search results: connection reset"));
}

TEST_F(LdapSearchRequestHandlerTest, AnswersSearchesOfOneConnectionEachWithItsOwnDone) {
    std::vector<LdapMessage> sent;
    int done = 0;
    const auto reply = [&](LdapMessage message) { sent.push_back(std::move(message)); };
    // Both searches are started before the context runs, so they are pending at the same time and
    // share one reply callback, as on a single connection.
    handler_->handle_search_request(LdapMessage{1, request("", SearchScope::BaseObject, Present{"objectClass"}), {}},
                                    reply, [&] { ++done; });
    handler_->handle_search_request(
        LdapMessage{2, request("", SearchScope::WholeSubtree, EqualityMatch{"uid", "bob@example.com"}), {}}, reply,
        [&] { ++done; });
    // the handler may go before its searches are answered
    handler_.reset();
    test::run_until(io_, [&] { return done == 2; });
    // Each search finds one entry, so the order is entry, done, entry, done. The messages of the
    // two searches must not mix, which puts the closing ones at indexes 1 and 3.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].message_id, 1);
    EXPECT_TRUE(sent[1].is<SearchResultDone>());
    EXPECT_EQ(sent[3].message_id, 2);
    EXPECT_TRUE(sent[3].is<SearchResultDone>());
}

}  // namespace
}  // namespace korvel
