// The LDAP proxy's upstream side: the walk over the proxy server's LDAP
// sources, and the client that forwards requests and looks users up, against
// scripted directories over loopback sockets.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/model/ldap_auth_source_config.hpp"
#include "exceptions/base_error.hpp"
#include "exceptions/connection_failure.hpp"
#include "exceptions/ldap_proxy_exception.hpp"
#include "exceptions/ldap_result_error.hpp"
#include "ldap_proxy/ldap_proxy_ldap_client.hpp"
#include "ldap_proxy/ldap_proxy_ldap_client_factory.hpp"
#include "proto/ldap/filter.hpp"
#include "support/capturing_logger.hpp"
#include "support/run_until.hpp"
#include "support/scripted_ldap_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ScriptedLdapServer;
using test::ScriptedReply;
using Client = LdapProxyLdapClient;
using SourcePtr = std::shared_ptr<LdapAuthSourceConfig>;

// Expected filter strings below are built from the client's own constant, so a change to the base
// filter's text does not have to be repeated in these tables.
const std::string BASE = LdapProxyLdapClient::BASE_USER_FILTER;

// Tells whether an exception pointer holds an Error by rethrowing it and catching by reference, so
// a class derived from Error counts as well. A null pointer and any other type both give false.
template <typename Error>
bool is(const std::exception_ptr& error) {
    try {
        // Rethrowing a null exception_ptr is undefined behaviour, so the null case has to skip the
        // throw and fall through to false.
        if (error) std::rethrow_exception(error);
    } catch (const Error&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Encodes every message into a piece of its own, in the order given. With close_after the scripted
// server is told to drop the connection once it has replied.
ScriptedReply reply(std::vector<ldap::LdapMessage> messages, bool close_after = false) {
    ScriptedReply scripted;
    for (const auto& message : messages) scripted.pieces.push_back(test::encoded(message));
    scripted.close_after = close_after;
    return scripted;
}

// Builds the message that ends a search. The four result fields are the code, the matched DN (left
// empty), the diagnostic text and the referral (absent); the default code 0 means success.
ldap::LdapMessage search_done(std::int32_t id, std::int32_t code = 0, std::string diagnostic = {}) {
    return {id, ldap::SearchResultDone{{code, "", std::move(diagnostic), std::nullopt}}, {}};
}

// Builds an entry with exactly one attribute, which may still carry several values, and no
// controls.
ldap::LdapMessage user_entry(std::int32_t id, const std::string& dn, const std::string& attribute,
                             std::vector<std::string> values) {
    return {id, ldap::SearchResultEntry{dn, {{attribute, std::move(values)}}}, {}};
}

/// Binds succeed, StartTLS is accepted, searches find uid=alice.
ScriptedReply ordinary_directory(const ldap::LdapMessage& request, std::size_t) {
    // LDAP pairs a response with its request by message id, so the replies below echo the id they
    // were asked with.
    const auto id = request.message_id;
    if (request.is<ldap::BindRequest>()) {
        return reply({{id, ldap::BindResponse{{0, "", "", std::nullopt}, std::nullopt}, {}}});
    }
    // The answer does not depend on the base or the filter: every search finds alice. Tests that
    // care what was asked must therefore look at what the server received, not at the user name
    // that came back.
    if (request.is<ldap::SearchRequest>()) {
        return reply({user_entry(id, "uid=alice,dc=test", "uid", {"alice"}), search_done(id)});
    }
    // The request name is not examined here, so every extended operation is taken as StartTLS. The
    // StartTLS test checks the OID in the server's record.
    if (request.is<ldap::ExtendedRequest>()) {
        ScriptedReply upgrade = reply({{id, ldap::ExtendedResponse{{0, "", "", std::nullopt}, {}, {}}, {}}});
        // The response itself still has to travel unencrypted, because the client starts its
        // handshake after reading it. Hence the switch to TLS comes after the reply and not
        // before.
        upgrade.start_tls_after = true;
        return upgrade;
    }
    // An empty reply covers the remaining operations, such as an abandon, to which LDAP defines no
    // response.
    return {};
}

// A version 3 simple bind. It is the cheapest request to forward when a test needs to see that a
// connection works, since it has a single response.
ldap::ProtocolOp bind_request() { return ldap::BindRequest{3, "cn=admin,dc=test", ldap::SimpleAuthentication{"pw"}}; }

// Builds a source on the loopback address with a timeout of 5 seconds. The pointer is to a mutable
// config, so a test can adjust fields before handing the source to the walk.
SourcePtr make_source(const std::string& name, std::int64_t port, TransportType transport = TransportType::PLAIN) {
    auto source = std::make_shared<LdapAuthSourceConfig>();
    source->name = name;
    source->host = "127.0.0.1";
    source->port = port;
    source->timeout = 5;
    source->transport_type = transport;
    // This directory is not meant to exist. Tests that need a trusted CA overwrite the path with a
    // real directory, as the TLS fixture does.
    source->ca_certs_dir_path = "/nonexistent/ca-certs";
    return source;
}

/// A port on which nothing listens any more.
std::uint16_t refused_port(asio::io_context& io) {
    // Letting the server bind first yields a port that was free a moment ago; its destructor runs
    // on return and releases the port. The port can then be handed out again, so a test's live
    // server should be created before this is called.
    ScriptedLdapServer gone(io, ordinary_directory);
    return gone.port();
}

std::string address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

/// What a user search completed with.
struct Found {
    // Needed next to the error because a null error describes both a search still pending and one
    // that succeeded.
    bool done = false;
    std::exception_ptr error;
    std::string username;
};

// Holds the one event loop and the one logger that a test shares with its scripted servers, the
// factory and the clients. The helpers start an operation and then drive the loop until its
// callback has fired.
class UpstreamTest : public ::testing::Test {
protected:
    // The outcome of one walk. After a failure the client is null and the error is set; chosen
    // lists the names of the sources in the order the walk took them up, including those that
    // turned out to be unusable.
    struct Connected {
        bool done = false;
        std::exception_ptr error;
        std::shared_ptr<LdapProxyLdapClient> client;
        std::vector<std::string> chosen;
    };

    // Runs one complete walk and returns its outcome. Both callbacks write into the local result,
    // so the loop is driven here, while that result and the factory are still alive.
    Connected connect(std::vector<SourcePtr> sources, LdapTransport transport = LdapTransport::plain,
                      bool dev_debug = false) {
        Connected out;
        // A vector of pointers to mutable configs does not convert to a vector of pointers to
        // const ones, so the list is copied element by element. The configs themselves stay
        // shared, which lets tests compare source pointers afterwards.
        std::vector<std::shared_ptr<const LdapAuthSourceConfig>> list(sources.begin(), sources.end());
        LdapProxyLdapClientFactory factory(io.get_executor(), list, transport, logger, dev_debug,
                                           [&out](std::shared_ptr<const LdapAuthSourceConfig> source) {
                                               // Records a source when the walk picks it, before it
                                               // is known whether the connection succeeds. A
                                               // refused source followed by a working one therefore
                                               // gives two names.
                                               out.chosen.push_back(source->name);
                                           });
        factory.client_connector([&out](std::exception_ptr error, std::shared_ptr<LdapProxyLdapClient> client) {
            // The walk must complete exactly once, whichever way it ends, so a second call is
            // reported as a failure.
            EXPECT_FALSE(out.done) << "completed twice";
            out.done = true;
            out.error = std::move(error);
            out.client = std::move(client);
        });
        test::run_until(io, [&] { return out.done; });
        EXPECT_TRUE(out.done);
        return out;
    }

    // Walks over a list with this one server in it. The timeout is in seconds and goes into the
    // source, from which the client later takes its limit for searches.
    std::shared_ptr<LdapProxyLdapClient> plain_client(ScriptedLdapServer& server, std::int64_t timeout = 5) {
        auto source = make_source("directory", server.port());
        source->timeout = timeout;
        auto connected = connect({source});
        // A fatal assertion needs a function returning void, so a failure here is recorded and the
        // function still returns, possibly with a null client. That is why callers assert the
        // pointer before using it.
        EXPECT_EQ(connected.error, nullptr) << render_error(connected.error);
        return connected.client;
    }

    std::shared_ptr<Found> found() { return std::make_shared<Found>(); }

    // Makes the completion handler for a user search. It keeps its own share of the result, so the
    // result stays valid for as long as the client holds the handler, even if the test has already
    // left its scope.
    static Client::UsernameDone into(const std::shared_ptr<Found>& found) {
        return [found](std::exception_ptr error, std::string username) {
            EXPECT_FALSE(found->done) << "completed twice";
            found->done = true;
            found->error = std::move(error);
            found->username = std::move(username);
        };
    }

    // Drives the loop until the search has completed or the bound has passed. The fatal assertion
    // leaves only this helper, not the test that called it.
    void wait(const std::shared_ptr<Found>& found, std::chrono::milliseconds bound = test::WAIT_LIMIT) {
        test::run_until(io, [&] { return found->done; }, bound);
        ASSERT_TRUE(found->done);
    }

    // Sockets, timers and scripted servers all run on this loop in the test's own thread. Nothing
    // moves unless a test runs the loop, which makes it possible to check what has happened before
    // the first run.
    asio::io_context io;
    std::shared_ptr<test::CapturingLogger> logger = std::make_shared<test::CapturingLogger>();
};

// ---- the walk over the sources ----------------------------------------------

class FailOverTest : public UpstreamTest, public ::testing::WithParamInterface<bool> {};

// The parameter is the dev_debug flag. The walk must behave the same with and without it; what
// changes is how much is logged.
TEST_P(FailOverTest, ARefusedSourceIsPassedOverAndTheNextOneBecomesActive) {
    const bool dev_debug = GetParam();
    // The live server takes its port before the refused one is picked. In the other order it could
    // be given the port just released, and the first source would then be served instead of
    // refused.
    ScriptedLdapServer second(io, ordinary_directory);
    const auto first_port = refused_port(io);
    auto first = make_source("first", first_port);
    auto serving = make_source("second", second.port());
    serving->timeout = 7;

    auto connected = connect({first, serving}, LdapTransport::plain, dev_debug);
    ASSERT_EQ(connected.error, nullptr) << render_error(connected.error);
    ASSERT_NE(connected.client, nullptr);
    EXPECT_EQ(connected.chosen, (std::vector<std::string>{"first", "second"}));
    // This compares shared pointers, so it asks for the very config object from the list and not
    // for one with equal fields.
    EXPECT_EQ(connected.client->source(), serving);
    // Neither the source nor the listener asked for TLS, so no context is prepared.
    EXPECT_EQ(connected.client->tls_context(), nullptr);

    const std::string refused = "Connection to " + address(first_port) + " failed. Connection refused.";
    if (dev_debug) {
        // In debug mode the warning is extended with the error's kind and text. Only a prefix is
        // compared, because the text after the last colon comes from the system and can differ
        // between platforms.
        EXPECT_TRUE(logger->has_prefix(refused + "\nReason: ConnectionFailure: Could not connect to " +
                                       address(first_port) + ": "))
            << logger->dump();
        EXPECT_TRUE(logger->has(LogLevel::DEBUG, "Attempting connection to " + address(first_port) +
                                                     " with transport type plain"));
        EXPECT_TRUE(logger->has(LogLevel::DEBUG, "Attempting connection to " + address(second.port()) +
                                                     " with transport type plain"));
    } else {
        EXPECT_TRUE(logger->has(LogLevel::WARNING, refused)) << logger->dump();
        // Announcing an attempt is reserved for debug mode, while the success line checked below
        // is logged in both modes.
        EXPECT_FALSE(logger->contains("Attempting connection")) << logger->dump();
    }
    EXPECT_TRUE(logger->has(LogLevel::DEBUG, "Successfully connected to " + address(second.port())));
    EXPECT_FALSE(logger->contains("All auth sources"));

    // the connection is the second directory's
    bool answered = false;
    connected.client->send_multi_response(bind_request(), {},
                                          [&](std::exception_ptr error, const ldap::LdapMessage*, bool last) {
                                              EXPECT_EQ(error, nullptr);
                                              // A bind has one response, so its first message is
                                              // also its last and ends the wait.
                                              answered = last;
                                          });
    test::run_until(io, [&] { return answered; });
    EXPECT_TRUE(answered);
    // A count of one also shows that the walk sent no LDAP message of its own while connecting.
    EXPECT_EQ(second.received().size(), 1u);
}

// The generator supplies readable suffixes, so the two runs are reported as On and Off and not as
// indices.
INSTANTIATE_TEST_SUITE_P(DevDebug, FailOverTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("On") : std::string("Off");
                         });

TEST_F(UpstreamTest, WhenEverySourceIsDownTheWalkFailsOnceWithOneWarning) {
    const auto first_port = refused_port(io);
    const auto second_port = refused_port(io);
    auto connected = connect({make_source("first", first_port), make_source("second", second_port)});

    EXPECT_EQ(connected.client, nullptr);
    ASSERT_TRUE(is<LdapProxyException>(connected.error)) << render_error(connected.error);
    // The exception and the log line are worded differently: the log says "sources servers", the
    // exception does not. Both texts are checked, so they cannot be merged without changing this
    // test.
    EXPECT_EQ(error_message(connected.error), "All auth sources are unavailable.");
    EXPECT_EQ(connected.chosen, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(logger->count("All auth sources servers are unavailable."), 1u) << logger->dump();
    EXPECT_TRUE(logger->has(LogLevel::WARNING, "Connection to " + address(first_port) + " failed. Connection refused."));
    EXPECT_TRUE(
        logger->has(LogLevel::WARNING, "Connection to " + address(second_port) + " failed. Connection refused."));

    // nothing is left running: no second completion comes
    io.restart();
    // The restart before this clears the loop's stopped state. A stopped io_context returns from
    // run_for immediately, and the extra time would then prove nothing.
    io.run_for(100ms);
}

TEST_F(UpstreamTest, WithoutSourcesTheWalkFailsFromTheLoop) {
    bool done = false;
    std::exception_ptr failure;
    // With an empty list no source is ever picked, so no callback for chosen sources is supplied.
    LdapProxyLdapClientFactory factory(io.get_executor(), {}, LdapTransport::plain, logger, false, nullptr);
    factory.client_connector([&](std::exception_ptr error, std::shared_ptr<LdapProxyLdapClient>) {
        done = true;
        failure = std::move(error);
    });
    // The failure is known at once but must not be delivered from inside client_connector. A
    // caller can thus finish its own setup before the handler runs; calling the handler directly
    // would fail here.
    EXPECT_FALSE(done);
    test::run_until(io, [&] { return done; });
    ASSERT_TRUE(done);
    EXPECT_EQ(error_message(failure), "All auth sources are unavailable.");
}

// One way of making a source unusable before any connection is tried. The listener is the
// transport passed to the factory, spoil edits an otherwise ordinary config, and the last field is
// the warning's text after the endpoint.
struct BrokenSource {
    const char* name;
    LdapTransport listener;
    void (*spoil)(LdapAuthSourceConfig&);
    const char* warning_after_address;
};

// Without this, GoogleTest prints a parameter of an unknown struct type as raw bytes. It is found
// by argument-dependent lookup, so it has to stay in the namespace of the struct.
void PrintTo(const BrokenSource& c, std::ostream* out) { *out << c.name; }

class BrokenSourceTest : public UpstreamTest, public ::testing::WithParamInterface<BrokenSource> {};

TEST_P(BrokenSourceTest, IsPassedOverWithAWarning) {
    const BrokenSource& c = GetParam();
    ScriptedLdapServer serving(io, ordinary_directory);
    auto broken = make_source("broken", refused_port(io), TransportType::START_TLS);
    // The config must be spoiled before the walk sees it. The endpoint expected further down is
    // also read from the spoiled config, so the bad port appears in it.
    c.spoil(*broken);
    auto good = make_source("good", serving.port(), TransportType::START_TLS);

    auto connected = connect({broken, good}, c.listener);
    ASSERT_EQ(connected.error, nullptr) << render_error(connected.error) << "\n" << logger->dump();
    EXPECT_EQ(connected.client->source(), good);
    EXPECT_EQ(connected.chosen, (std::vector<std::string>{"broken", "good"}));
    const std::string endpoint = broken->host.value_or("") + ":" + std::to_string(broken->port.value_or(0));
    EXPECT_TRUE(logger->has(LogLevel::WARNING,
                            "Failed to build endpoint for " + endpoint + ": " + c.warning_after_address))
        << logger->dump();
}

// The first case uses 70000, which is above the largest TCP port, 65535. The second sets a PEM
// pair and a PKCS#12 file together. In both, the factory must log the problem and go on to the
// good source, not give up the walk.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenSourceTest,
    ::testing::Values(
        BrokenSource{"PortOutOfRange", LdapTransport::plain, [](LdapAuthSourceConfig& s) { s.port = 70000; },
                     "LdapProxyException: Invalid port: 70000 for the auth source broken. The port must be between 1 "
                     "and 65535."},
        BrokenSource{"PemAndPkcs12Together", LdapTransport::starttls,
                     [](LdapAuthSourceConfig& s) {
                         // None of the three client files exists, yet the expected error is about
                         // the combination. The conflict therefore has to be noticed before an
                         // attempt to read them is reported.
                         s.tls_verify_hostname = "ldap.example.test";
                         s.client_cert_path = "/nonexistent/client.pem";
                         s.client_pkey_path = "/nonexistent/client.key";
                         s.client_p12_path = "/nonexistent/client.p12";
                     },
                     "SSLNeitherOrBothException: Provide either PEM cert/key pair or PKCS#12 file, not both."}),
    [](const ::testing::TestParamInfo<BrokenSource>& info) { return std::string(info.param.name); });

// An error paired with the sentence expected after "Connection to … failed." in the warning. An
// empty description means that the warning ends there.
struct FailureText {
    const char* name;
    std::exception_ptr error;
    const char* description;
};

void PrintTo(const FailureText& c, std::ostream* out) { *out << c.name; }

class ConnectFailureDescriptionTest : public ::testing::TestWithParam<FailureText> {};

// The description is computed by a static function from the error alone, so these cases need no
// sockets and no event loop.
TEST_P(ConnectFailureDescriptionTest, FollowsTheConnectionFailedWarning) {
    EXPECT_EQ(LdapProxyLdapClientFactory::connect_failure_description(GetParam().error), GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailureDescriptionTest,
    ::testing::Values(
        FailureText{"Refused",
                    std::make_exception_ptr(ConnectionFailure("Could not connect to 127.0.0.1:389: Connection refused")),
                    "Connection refused."},
        FailureText{"RefusedOverIpv6",
                    std::make_exception_ptr(ConnectionFailure("Could not connect to [::1]:636: Connection refused")),
                    "Connection refused."},
        FailureText{"ConnectTimeLimit",
                    std::make_exception_ptr(ConnectionFailure(LdapConnection::CONNECT_TIMEOUT_MESSAGE)),
                    "Connection failed due to exceeded timeout."},
        FailureText{"SystemTimeOut", std::make_exception_ptr(ConnectionFailure("LDAP: Connection timed out")),
                    "Connection timed out."},
        FailureText{"NameNotResolved",
                    std::make_exception_ptr(ConnectionFailure("Could not resolve the host name ldap.invalid: Host not "
                                                              "found")),
                    ""},
        FailureText{"TlsHandshake",
                    std::make_exception_ptr(TlsFailure("LDAP: TLS handshake with 127.0.0.1:636 failed: x")), ""},
        FailureText{"None", nullptr, ""}),
    [](const ::testing::TestParamInfo<FailureText>& info) { return std::string(info.param.name); });

// ---- filters and user names ---------------------------------------------------

struct FilterCase {
    // The two optional parts keep "not configured" distinct from a configured text. The expected
    // filter is compared in its string form.
    const char* name;
    std::optional<std::string> group;
    std::optional<std::string> custom;
    std::string expected;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class UserFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(UserFilterTest, CombinesBaseCustomAndGroupInThatOrder) {
    const FilterCase& c = GetParam();
    EXPECT_EQ(ldap::to_string(Client::get_ldap_filter(c.group, c.custom)), c.expected);
}

// With no extras the base stands alone, without a surrounding "&". Extras are joined under one
// "&": the Both case gives base, then custom, then memberof. In the last case "(", ")" and "*"
// become \28, \29 and \2a, their hexadecimal codes, so the group "cn=a(b)*" stays a single value.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserFilterTest,
    ::testing::Values(FilterCase{"Neither", std::nullopt, std::nullopt, BASE},
                      FilterCase{"Custom", std::nullopt, "(department=IT)", "(&" + BASE + "(department=IT))"},
                      FilterCase{"Group", "cn=staff,dc=test", std::nullopt, "(&" + BASE + "(memberof=cn=staff,dc=test))"},
                      FilterCase{"Both", "cn=staff,dc=test", "(!(disabled=TRUE))",
                                 "(&" + BASE + "(!(disabled=TRUE))(memberof=cn=staff,dc=test))"},
                      // the group is a value: its filter characters are escaped, not interpreted
                      FilterCase{"GroupWithFilterCharacters", "cn=a(b)*", std::nullopt,
                                 "(&" + BASE + "(memberof=cn=a\\28b\\29\\2a))"}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// Compares filter objects and not their text, so the built base must have the same tree as the
// parsed one. Two different trees that happened to print alike would not pass.
TEST(UserFilter, TheBaseIsTheStructureOfItsText) {
    EXPECT_EQ(Client::get_ldap_filter(std::nullopt, std::nullopt), ldap::parse_filter(BASE));
}

// The closing parenthesis is missing. The error must quote the configured filter in full, so that
// whoever set it can recognise it; the group given alongside is valid and plays no part.
TEST(UserFilter, ACustomFilterThatDoesNotParseFailsTheSearch) {
    try {
        Client::get_ldap_filter("cn=staff,dc=test", "(department=IT");
        // FAIL returns from the test and does not throw the exception type caught below, so a
        // missing error cannot be mistaken for the expected one.
        FAIL() << "no error";
    } catch (const LdapProxySearchFailedException& e) {
        EXPECT_STREQ(e.what(), "Failed to parse custom_filter: (department=IT");
    }
}

struct UsernameCase {
    const char* name;
    // What the directory returned, in order. Exactly one entry with exactly one value of the
    // requested attribute gives a user name; the other shapes in the table give an error with the
    // given message.
    std::vector<ldap::SearchResultEntry> entries;
    std::optional<std::string> username;  ///< absent when it fails
    std::string message;
};

void PrintTo(const UsernameCase& c, std::ostream* out) { *out << c.name; }

class UsernameFromResultTest : public ::testing::TestWithParam<UsernameCase> {};

TEST_P(UsernameFromResultTest, TakesTheOneValueOfTheOneEntry) {
    const UsernameCase& c = GetParam();
    try {
        const std::string username = Client::get_username_from_search_result(c.entries, "uid");
        // Catches the case where a name came back although an error was expected. The opposite
        // mismatch is caught in the handler below, so neither outcome can pass by accident.
        ASSERT_TRUE(c.username.has_value()) << "no error, got " << username;
        EXPECT_EQ(username, *c.username);
    } catch (const LdapProxySearchFailedException& e) {
        ASSERT_FALSE(c.username.has_value()) << e.what();
        EXPECT_EQ(e.what(), c.message);
    }
}

ldap::SearchResultEntry entry_with(std::vector<ldap::PartialAttribute> attributes) {
    return {"uid=alice,dc=test", std::move(attributes)};
}

// The value list in the message follows Python's notation: single quotes normally, double quotes
// around a value containing a single quote, and backslashes doubled, so x\y is shown as 'x\\y'.
// Attribute names match regardless of case, so "UID" serves for "uid". An attribute without values
// counts as absent, and a byte 0xff cannot occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsernameFromResultTest,
    ::testing::Values(
        UsernameCase{"NoEntry", {}, std::nullopt, "No results returned when retrieving username attribute."},
        UsernameCase{"TwoEntries",
                     {entry_with({{"uid", {"alice"}}}), entry_with({{"uid", {"bob"}}})},
                     std::nullopt,
                     "Ambiguous results when retrieving username attribute."},
        UsernameCase{"TwoValues",
                     {entry_with({{"uid", {"alice", "bob"}}})},
                     std::nullopt,
                     "Ambiguous results when retrieving username attribute.\nFound multiple values for "
                     "uid:['alice', 'bob']"},
        UsernameCase{"TwoValuesOneWithAQuote",
                     {entry_with({{"uid", {"o'brien", "x\\y"}}})},
                     std::nullopt,
                     "Ambiguous results when retrieving username attribute.\nFound multiple values for "
                     "uid:[\"o'brien\", 'x\\\\y']"},
        UsernameCase{"NoAttribute", {entry_with({{"mail", {"alice@test"}}})}, std::nullopt, "No uid attribute found."},
        UsernameCase{"AttributeWithoutValues", {entry_with({{"uid", {}}})}, std::nullopt, "No uid attribute found."},
        UsernameCase{"OneValueNameInOtherCase", {entry_with({{"mail", {"a@test"}}, {"UID", {"alice"}}})}, "alice", ""},
        UsernameCase{"NotUtf8",
                     {entry_with({{"uid", {"al\xff"}}})},
                     std::nullopt,
                     "The uid value found is not UTF-8 text."}),
    [](const ::testing::TestParamInfo<UsernameCase>& info) { return std::string(info.param.name); });

// ---- searches over the connection ----------------------------------------------

TEST_F(UpstreamTest, AUserNameWithFilterCharactersGoesAsAnAssertionValue) {
    ScriptedLdapServer server(io, ordinary_directory);
    auto client = plain_client(server);
    ASSERT_NE(client, nullptr);
    auto result = found();
    // Pasted into a filter unescaped, this name would close the uid term and open a second one
    // matching everyone. Sent as an assertion value it can match nothing but that literal text.
    client->search_user_by_username("al*ce)(uid=*", "uid", "dc=test", "cn=staff,dc=test", std::nullopt,
                                    into(result));
    wait(result);
    ASSERT_EQ(result->error, nullptr) << render_error(result->error);
    EXPECT_EQ(result->username, "alice");

    ASSERT_EQ(server.received().size(), 1u);
    const auto& search = server.received()[0].message.as<ldap::SearchRequest>();
    // The user term and the configured filter are joined by an outer "&", with the combined filter
    // nested inside and not flattened. In the user term "*" turned into \2a, ")" into \29 and "("
    // into \28, which leaves one uid comparison.
    EXPECT_EQ(ldap::to_string(search.filter),
              "(&(uid=al\\2ace\\29\\28uid=\\2a)(&" + BASE + "(memberof=cn=staff,dc=test)))");
    EXPECT_EQ(search.base_object, "dc=test");
    EXPECT_EQ(search.scope, ldap::SearchScope::WholeSubtree);
    EXPECT_EQ(search.deref_aliases, ldap::DerefAliases::Never);
    // Zero means that the client sets no limit in the request. How long a search may take is
    // decided on this side by the source timeout, as the unanswered search below shows.
    EXPECT_EQ(search.size_limit, 0);
    EXPECT_EQ(search.time_limit, 0);
    // The values are needed to obtain the user name, so a search for attribute types alone would
    // not do.
    EXPECT_FALSE(search.types_only);
    EXPECT_EQ(search.attributes, std::vector<std::string>{"uid"});
}

TEST_F(UpstreamTest, AUserDnIsTheBaseOfItsOwnSearch) {
    ScriptedLdapServer server(io, ordinary_directory);
    auto client = plain_client(server);
    ASSERT_NE(client, nullptr);
    auto result = found();
    // No user name is asserted here: the DN already singles out the entry, and the filter just
    // decides whether that entry is acceptable.
    client->search_user_by_user_dn("uid=alice,ou=people,dc=test", "uid", std::nullopt, "(department=IT)",
                                   into(result));
    wait(result);
    ASSERT_EQ(result->error, nullptr) << render_error(result->error);
    EXPECT_EQ(result->username, "alice");
    ASSERT_EQ(server.received().size(), 1u);
    const auto& search = server.received()[0].message.as<ldap::SearchRequest>();
    EXPECT_EQ(search.base_object, "uid=alice,ou=people,dc=test");
    // A subtree search includes the base object itself, which is how the user's own entry is
    // found.
    EXPECT_EQ(search.scope, ldap::SearchScope::WholeSubtree);
    EXPECT_EQ(ldap::to_string(search.filter), "(&" + BASE + "(department=IT))");
    EXPECT_EQ(search.attributes, std::vector<std::string>{"uid"});
}

TEST_F(UpstreamTest, ASearchBaseThatIsNoDnFailsBeforeAnythingIsSent) {
    ScriptedLdapServer server(io, ordinary_directory);
    auto client = plain_client(server);
    ASSERT_NE(client, nullptr);
    auto result = found();
    client->search_user_by_username("alice", "uid", "no dn at all", std::nullopt, std::nullopt, into(result));
    // Checked before the loop has run: an invalid base is reported from inside the call, unlike
    // the walk's failure, which arrives from the loop. Callers must be ready for the handler to
    // run before the call returns.
    ASSERT_TRUE(result->done);
    ASSERT_TRUE(is<LdapProxySearchFailedException>(result->error)) << render_error(result->error);
    EXPECT_TRUE(error_message(result->error).starts_with("Invalid search_dn: no dn at all. Error: "))
        << error_message(result->error);
    // The parser's explanation must follow the prefix, but its wording is left open; it just has
    // to be there.
    EXPECT_GT(error_message(result->error).size(), std::string("Invalid search_dn: no dn at all. Error: ").size());

    // the root is a base like any other
    auto from_root = found();
    client->search_user_by_username("alice", "uid", "", std::nullopt, std::nullopt, into(from_root));
    wait(from_root);
    EXPECT_EQ(from_root->error, nullptr) << render_error(from_root->error);
    // The single request belongs to the second search. The rejected one left no trace on the wire
    // and did not disturb the connection.
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].message.as<ldap::SearchRequest>().base_object, "");
}

TEST_F(UpstreamTest, AnErrorResultOfTheSearchIsAnLdapResultError) {
    ScriptedLdapServer server(io, [](const ldap::LdapMessage& request, std::size_t) {
        // The search ends straight away with a nonzero code and no entries. The code must take
        // precedence over the empty result, which would otherwise be reported as "No results
        // returned".
        return reply({search_done(request.message_id, 32, "no such base")});
    });
    auto client = plain_client(server);
    ASSERT_NE(client, nullptr);
    auto result = found();
    client->search_user_by_user_dn("uid=gone,dc=test", "uid", std::nullopt, std::nullopt, into(result));
    wait(result);
    ASSERT_TRUE(is<LdapResultError>(result->error)) << render_error(result->error);
    // The type check above cannot read the exception's members, so it is rethrown once more to
    // compare the code and the directory's diagnostic text.
    try {
        std::rethrow_exception(result->error);
    } catch (const LdapResultError& e) {
        EXPECT_EQ(e.result_code(), 32);
        EXPECT_STREQ(e.what(), "no such base");
    }
}

TEST_F(UpstreamTest, ASearchTheDirectoryLeavesUnansweredFailsAtTheSourceTimeout) {
    // The server reads requests and stays silent without closing, so the source timeout is the one
    // thing that can end the search.
    ScriptedLdapServer server(io, [](const ldap::LdapMessage&, std::size_t) { return ScriptedReply{}; });
    // One second keeps the test short; the helper's default would make it wait for five.
    auto client = plain_client(server, 1);
    ASSERT_NE(client, nullptr);
    auto result = found();
    // Taken before the search starts, so the measured time cannot come out shorter than the
    // client's own timer.
    const auto started = std::chrono::steady_clock::now();
    client->search_user_by_username("alice", "uid", "dc=test", std::nullopt, std::nullopt, into(result));
    wait(result, test::WAIT_LIMIT);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(is<LdapTimeoutError>(result->error)) << render_error(result->error);
    // not before the source timeout (how long after it depends on the machine)
    EXPECT_GE(waited, 900ms);
    // the search was abandoned upstream; the connection stays
    test::run_until(io, [&] { return server.received().size() == 2; });
    // An abandon gets no response, so its arrival can be observed only at the server. The two
    // messages are the search and, after the timeout, the abandon that tells the directory to stop
    // working on it.
    ASSERT_EQ(server.received().size(), 2u);
    EXPECT_TRUE(server.received()[1].message.is<ldap::AbandonRequest>());
    // A timeout costs the one search and not the connection, which other requests may be sharing.
    EXPECT_TRUE(client->is_open());
}

// ---- forwarded requests ---------------------------------------------------------

struct Relayed {
    // One call of the response callback. The callback receives the message by pointer, so the
    // tests copy it here and look at it after the callback has returned.
    std::exception_ptr error;
    std::optional<ldap::LdapMessage> message;
    bool last = false;
};

TEST_F(UpstreamTest, EveryResponseMessageIsRelayedInOrderWithItsControls) {
    // The length is passed explicitly because the value contains zero bytes. Constructed from the
    // literal alone, the string would end at the first of them.
    const ldap::Control paged{"1.2.840.113556.1.4.319", false, std::string("\x30\x05\x02\x01\x00\x04\x00", 7)};
    ScriptedLdapServer server(io, [&](const ldap::LdapMessage& request, std::size_t) {
        const auto id = request.message_id;
        ldap::LdapMessage first = user_entry(id, "uid=a,dc=test", "uid", {"a"});
        // The first entry and the final message carry different controls and the two in between
        // carry none. A relay that dropped controls or attached them to the wrong message would
        // show up.
        first.controls.push_back({"1.3.6.1.4.1.42.2.27.8.5.1", false, std::string("\x30\x00", 2)});
        ldap::LdapMessage done = search_done(id);
        done.controls.push_back(paged);
        return reply({first, {id, ldap::SearchResultReference{{"ldap://other/dc=test"}}, {}},
                      user_entry(id, "uid=b,dc=test", "uid", {"b"}), done});
    });
    auto client = plain_client(server);
    ASSERT_NE(client, nullptr);

    std::vector<Relayed> relayed;
    ldap::SearchRequest search;
    search.base_object = "dc=test";
    // The call returns the id under which the request goes out. The test uses it to tie the
    // relayed responses and the server's record to this one request.
    const std::int32_t id = client->send_multi_response(
        search, {{"1.2.840.113556.1.4.319", true, std::string("\x30\x05\x02\x01\x05\x04\x00", 7)}},
        [&](std::exception_ptr error, const ldap::LdapMessage* message, bool last) {
            relayed.push_back({std::move(error), message ? std::optional(*message) : std::nullopt, last});
        });
    // Waits for the message flagged as last and not for a fixed number, so that a wrong count is
    // reported by the assertion that follows.
    test::run_until(io, [&] { return !relayed.empty() && relayed.back().last; });

    ASSERT_EQ(relayed.size(), 4u);
    for (const auto& one : relayed) {
        EXPECT_EQ(one.error, nullptr);
        ASSERT_TRUE(one.message.has_value());
        EXPECT_EQ(one.message->message_id, id);
    }
    EXPECT_EQ(relayed[0].message->as<ldap::SearchResultEntry>().object_name, "uid=a,dc=test");
    ASSERT_EQ(relayed[0].message->controls.size(), 1u);
    EXPECT_EQ(relayed[0].message->controls[0].control_type, "1.3.6.1.4.1.42.2.27.8.5.1");
    EXPECT_TRUE(relayed[1].message->is<ldap::SearchResultReference>());
    EXPECT_EQ(relayed[2].message->as<ldap::SearchResultEntry>().object_name, "uid=b,dc=test");
    EXPECT_TRUE(relayed[3].message->is<ldap::SearchResultDone>());
    EXPECT_EQ(relayed[3].message->controls, std::vector<ldap::Control>{paged});
    // Entries and references leave the request open; SearchResultDone ends it. Flagging an earlier
    // message as last would cut the search short for whoever forwards it.
    EXPECT_EQ((std::vector<bool>{relayed[0].last, relayed[1].last, relayed[2].last, relayed[3].last}),
              (std::vector<bool>{false, false, false, true}));

    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].message.message_id, id);
    ASSERT_EQ(server.received()[0].message.controls.size(), 1u);
    // The request's control was sent as critical while the response's was not, so this shows that
    // the flag is passed on and not reset to its default.
    EXPECT_TRUE(server.received()[0].message.controls[0].criticality);
}

TEST_F(UpstreamTest, ALostConnectionReachesTheForwardedRequestOnce) {
    // The reply has no pieces and closes the connection, so the request is received but never
    // answered.
    ScriptedLdapServer server(io, [](const ldap::LdapMessage&, std::size_t) { return ScriptedReply{{}, true}; });
    auto client = plain_client(server);
    ASSERT_NE(client, nullptr);
    std::vector<Relayed> relayed;
    client->send_multi_response(bind_request(), {},
                                [&](std::exception_ptr error, const ldap::LdapMessage* message, bool last) {
                                    relayed.push_back({std::move(error), message ? std::optional(*message)
                                                                                 : std::nullopt,
                                                       last});
                                });
    test::run_until(io, [&] { return !relayed.empty(); });
    io.restart();
    // Gives a second completion time to arrive. The restart before it is needed because the loop
    // may have stopped once it ran out of work.
    io.run_for(50ms);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_TRUE(is<ConnectionFailure>(relayed[0].error)) << render_error(relayed[0].error);
    EXPECT_FALSE(relayed[0].message.has_value());
    // The failure must be flagged as last although no message comes with it; otherwise a forwarder
    // would go on waiting for the rest of the response.
    EXPECT_TRUE(relayed[0].last);
    EXPECT_FALSE(client->is_open());
}

// ---- TLS to the directory --------------------------------------------------------

TEST_F(UpstreamTest, StartTlsWithoutAClientContextFailsAtOnce) {
    ScriptedLdapServer server(io, ordinary_directory);
    auto client = plain_client(server);
    ASSERT_NE(client, nullptr);
    bool done = false;
    // The source is plain, so the client has no TLS context to upgrade with, and the handler runs
    // before start_tls returns.
    client->start_tls([&](std::exception_ptr error) {
        done = true;
        EXPECT_TRUE(is<LdapProxyStartTLSFailed>(error)) << render_error(error);
        EXPECT_EQ(error_message(error), "No client_ssl_context, can't use startTLS!");
    });
    EXPECT_TRUE(done);
    io.restart();
    io.run_for(50ms);
    // The loop has had time to deliver anything pending, so an empty record means that the
    // StartTLS request was withheld and not merely delayed.
    EXPECT_TRUE(server.received().empty());
}

// Adds a test CA whose server certificate names ldap.example.test and 127.0.0.1. The CA
// certificate is written to a temporary directory that the sources point to, so the directory has
// to outlive the connections made with it.
class UpstreamTlsTest : public UpstreamTest {
protected:
    UpstreamTlsTest() : pki(test::make_test_pki("DNS:ldap.example.test,IP:127.0.0.1")) {
        ca_dir.write("ca.pem", pki.ca_cert);
    }

    SourcePtr tls_source(std::uint16_t port, TransportType transport) {
        auto source = make_source("secure", port, transport);
        source->ca_certs_dir_path = ca_dir.path().string();
        source->tls_verify_hostname = "ldap.example.test";
        return source;
    }

    // Runs one upgrade to its end and returns the error, or null on success.
    std::exception_ptr start_tls(LdapProxyLdapClient& client) {
        bool done = false;
        std::exception_ptr failure;
        client.start_tls([&](std::exception_ptr error) {
            done = true;
            failure = std::move(error);
        });
        test::run_until(io, [&] { return done; });
        EXPECT_TRUE(done);
        return failure;
    }

    // Forwards a bind and returns the transport error, or null. The response message is ignored,
    // so null means that an answer arrived and says nothing about its result code.
    std::exception_ptr bind(LdapProxyLdapClient& client) {
        bool done = false;
        std::exception_ptr failure;
        client.send_multi_response(bind_request(), {},
                                   [&](std::exception_ptr error, const ldap::LdapMessage*, bool last) {
                                       done = last;
                                       failure = std::move(error);
                                   });
        test::run_until(io, [&] { return done; });
        EXPECT_TRUE(done);
        return failure;
    }

    test::TestPki pki;
    test::TempDir ca_dir;
};

TEST_F(UpstreamTlsTest, AStartTlsSourceStaysPlainUntilTheProxyAsksForTheUpgrade) {
    // Having a TLS context does not make the server speak TLS at once. Without the further flag
    // used by the LDAPS tests it begins in plain text and upgrades after the StartTLS reply.
    ScriptedLdapServer server(io, ordinary_directory, test::server_tls_context(pki));
    auto connected = connect({tls_source(server.port(), TransportType::START_TLS)}, LdapTransport::starttls);
    ASSERT_EQ(connected.error, nullptr) << render_error(connected.error);
    auto& client = *connected.client;
    // The context is prepared during the walk, before any upgrade is requested, so the later
    // StartTLS needs no further configuration.
    ASSERT_NE(client.tls_context(), nullptr);
    EXPECT_EQ(client.tls_context()->expected_host_name(), "ldap.example.test");

    // A bind before and one after the upgrade bracket it. The server's record of which requests
    // came over TLS then proves that the first was plain and the second encrypted.
    EXPECT_EQ(bind(client), nullptr);
    EXPECT_EQ(start_tls(client), nullptr);
    const auto after = bind(client);
    EXPECT_EQ(after, nullptr) << render_error(after);
    EXPECT_TRUE(client.connection().tls_active());

    ASSERT_EQ(server.received().size(), 3u);
    EXPECT_TRUE(server.received()[0].message.is<ldap::BindRequest>());
    EXPECT_FALSE(server.received()[0].over_tls);
    EXPECT_EQ(server.received()[1].message.as<ldap::ExtendedRequest>().request_name, ldap::START_TLS_OID);
    EXPECT_TRUE(server.received()[2].message.is<ldap::BindRequest>());
    EXPECT_TRUE(server.received()[2].over_tls);
    EXPECT_FALSE(logger->contains("CA certs directory does not exist")) << logger->dump();
}

TEST_F(UpstreamTlsTest, AnLdapsSourceIsTlsFromTheFirstByte) {
    ScriptedLdapServer server(io, ordinary_directory, test::server_tls_context(pki), true);
    // Debug mode is on so that the line naming the transport type is logged and can be checked.
    auto connected = connect({tls_source(server.port(), TransportType::SSL)}, LdapTransport::ssl, true);
    ASSERT_EQ(connected.error, nullptr) << render_error(connected.error) << "\n" << logger->dump();
    EXPECT_EQ(bind(*connected.client), nullptr);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_TRUE(server.received()[0].over_tls);
    EXPECT_TRUE(logger->has(LogLevel::DEBUG, "Attempting connection to " + address(server.port()) +
                                                 " with transport type ssl"));
}

TEST_F(UpstreamTlsTest, AMissingCaDirectoryIsReportedAndTheSystemStoreCannotVouchForTheTestCa) {
    ScriptedLdapServer server(io, ordinary_directory, test::server_tls_context(pki), true);
    auto source = tls_source(server.port(), TransportType::SSL);
    // The rest of the source is valid, so trust is the one thing lacking: the server's certificate
    // is signed by a CA that no configured directory provides.
    source->ca_certs_dir_path = (ca_dir.path() / "missing").string();
    auto connected = connect({source}, LdapTransport::ssl);
    EXPECT_TRUE(logger->has(LogLevel::WARNING, "CA certs directory does not exist under the path: " +
                                                   source->ca_certs_dir_path +
                                                   ". They will be omitted in SSL/TLS communication."))
        << logger->dump();
    // a handshake failure is no refusal: the warning has no description
    EXPECT_TRUE(logger->has(LogLevel::WARNING, "Connection to " + address(server.port()) + " failed."))
        << logger->dump();
    // The missing directory by itself ends nothing. The walk fails because the handshake with its
    // single source does.
    EXPECT_TRUE(is<LdapProxyException>(connected.error));
}

class BadIdentityTest : public UpstreamTlsTest, public ::testing::WithParamInterface<TransportType> {};

// The same unusable client certificate is tried with both transports. The warning is the same, but
// the failure surfaces at different moments: during the walk for LDAPS, at the upgrade for
// StartTLS.
TEST_P(BadIdentityTest, IsLoggedAsAnInvalidSslConfigurationAndFailsAtTheHandshake) {
    const TransportType transport = GetParam();
    const bool ldaps = transport == TransportType::SSL;
    ScriptedLdapServer server(io, ordinary_directory, test::server_tls_context(pki), ldaps);
    auto source = tls_source(server.port(), transport);
    // Both files exist and hold text that is no certificate or key, so the failure comes from
    // loading their content and not from a missing path.
    source->client_cert_path = ca_dir.write("client.pem", "not a certificate\n").string();
    source->client_pkey_path = ca_dir.write("client.key", "not a key\n").string();

    auto connected =
        connect({source}, ldaps ? LdapTransport::ssl : LdapTransport::starttls);
    // The TLS library adds details of its own after the error's kind, so a prefix is compared.
    EXPECT_TRUE(logger->has_prefix("Invalid SSL configuration. Make sure that your certificate and private key are "
                                   "valid and matching each other. Error was: SSLFailedToLoadCertificate"))
        << logger->dump();
    if (ldaps) {
        // the connection itself is TLS: it cannot be made
        EXPECT_TRUE(logger->has(LogLevel::WARNING, "Connection to " + address(server.port()) + " failed."))
            << logger->dump();
        EXPECT_EQ(error_message(connected.error), "All auth sources are unavailable.");
        return;
    }
    // the TCP connection is made; the upgrade cannot be
    ASSERT_EQ(connected.error, nullptr) << render_error(connected.error);
    // The loading error logged during the walk must come back here under its own kind, so the
    // proxy learns why the upgrade is impossible.
    const auto failure = start_tls(*connected.client);
    EXPECT_EQ(error_kind(failure), "SSLFailedToLoadCertificate") << render_error(failure);
    // A failed upgrade ends the connection; it does not fall back to plain text, where later
    // requests would travel unencrypted.
    EXPECT_FALSE(connected.client->is_open());
}

INSTANTIATE_TEST_SUITE_P(Transports, BadIdentityTest,
                         ::testing::Values(TransportType::START_TLS, TransportType::SSL),
                         [](const ::testing::TestParamInfo<TransportType>& info) {
                             return info.param == TransportType::SSL ? std::string("Ldaps")
                                                                     : std::string("StartTls");
                         });

}  // namespace
}  // namespace korvel
