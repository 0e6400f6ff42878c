// The LDAP first-factor source against a scripted directory on loopback:
// every row of the failure table with its log line, the user filter as it
// goes on the wire, the name and e-mail rules, and the Unbind that ends
// every login.
#include "auth/authenticators/ldap_authenticator.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "exceptions/base_error.hpp"
#include "proto/ldap/filter.hpp"
#include "support/scripted_ldap_server.hpp"
#include "support/second_factor_fixture.hpp"

namespace korvel::test {
namespace {

// The scripted directory also uses this name to tell the access user's bind from the login user's
// bind.
constexpr const char* ACCESS_DN = "cn=reader,dc=example,dc=test";
constexpr const char* USER_DN = "uid=jdoe,ou=people,dc=example,dc=test";

/// How the scripted directory answers one login.
struct Directory {
    // The codes here are LDAP result codes, where 0 is success. The defaults describe a login that
    // succeeds, so a test changes just the step it wants to fail.
    std::int32_t access_bind = 0;
    // The attribute is spelled "MAIL" although the search asks for "mail", so the e-mail is found
    // only if names are compared without regard to case. Of the two values, the first is the one
    // expected as the address.
    std::vector<ldap::SearchResultEntry> entries = {
        {USER_DN, {{"uid", {"jdoe"}}, {"MAIL", {"john.doe@example.test", "second@example.test"}}}}};
    std::int32_t search_result = 0;
    // Leaves the search unanswered with the connection still open, which forces the timeout path.
    bool search_silent = false;
    std::int32_t user_bind = 0;
    // Sent with non-zero result codes only; a success carries an empty diagnostic.
    std::string diagnostic = "diagnostic text";
};

// Plays the directory's side of one request. A login passes through here as access bind, search
// and user bind, and each response repeats the request's message id, by which an LDAP client
// matches answers to requests. A request of another kind, such as Unbind, gets an empty reply; the
// protocol defines no response to Unbind.
ScriptedReply answer(const Directory& directory, const ldap::LdapMessage& request) {
    const auto id = request.message_id;
    auto result = [&](std::int32_t code) {
        return ldap::LdapResult{code, "", code == 0 ? "" : directory.diagnostic, std::nullopt};
    };
    ScriptedReply reply;
    if (request.is<ldap::BindRequest>()) {
        // A bind under a name other than the access user's is taken as the login user's, whatever
        // DN it carries, so tests that care about the DN must check the recorded request.
        const bool access = request.as<ldap::BindRequest>().name == ACCESS_DN;
        reply.pieces.push_back(
            encoded({id, ldap::BindResponse{result(access ? directory.access_bind : directory.user_bind), {}}, {}}));
    } else if (request.is<ldap::SearchRequest>()) {
        if (directory.search_silent) return reply;
        // The entries go out before the closing SearchResultDone, which ends a search in LDAP.
        // With no entries the reply is just that message, which is how "not found" looks on the
        // wire.
        for (const auto& entry : directory.entries) reply.pieces.push_back(encoded({id, entry, {}}));
        reply.pieces.push_back(encoded({id, ldap::SearchResultDone{result(directory.search_result)}, {}}));
    }
    return reply;
}

class LdapAuthenticatorTest : public SecondFactorTest {
protected:
    // A complete source for the scripted server; tests adjust the returned copy. The one-second
    // timeout keeps the silent-search case short and is also the "1 seconds" in its expected log
    // line.
    LdapSourceSettings settings(std::uint16_t port) const {
        LdapSourceSettings settings;
        settings.host = "127.0.0.1";
        settings.port = port;
        settings.timeout = std::chrono::seconds(1);
        settings.search_dn = "dc=example,dc=test";
        settings.username_attribute = "uid";
        settings.access_user_dn = ACCESS_DN;
        settings.access_user_pass = "reader-password";
        return settings;
    }

    // The done flag is separate because a null error means success and could not be told from a
    // callback that has not run yet.
    struct Outcome {
        bool done = false;
        std::exception_ptr error;
        std::string email;
    };

    // Runs one login to its end and returns what the callback received. The outcome is held by a
    // shared pointer that the callback copies, so a callback arriving after the wait has given up
    // still writes to live memory.
    Outcome check(const LdapSourceSettings& settings, const std::string& username, const std::string& password) {
        auto source = std::make_shared<LdapAuthenticator>(settings, "/nonexistent", make_authenticator(), logger);
        auto outcome = std::make_shared<Outcome>();
        on_loop([&] {
            source->authenticate(username, password, [outcome](std::exception_ptr error, std::string email) {
                outcome->done = true;
                outcome->error = std::move(error);
                outcome->email = std::move(email);
            });
        });
        // A fatal assertion cannot be used in a function that returns a value. After a timeout the
        // test is marked as failed but goes on, and the caller gets an outcome whose done flag is
        // false.
        EXPECT_TRUE(run_until([&] { return outcome->done; }));
        return *outcome;
    }

    /// The directory's requests once the connection has ended.
    std::vector<ldap::LdapMessage> requests_after_unbind(ScriptedLdapServer& server) {
        // The Unbind is sent as the connection ends, so reading the requests earlier could miss
        // it. The result of the wait is not checked; after a timeout the caller sees whatever had
        // arrived.
        run_until([&] { return server.closed_by_peer() == server.connections(); });
        std::vector<ldap::LdapMessage> requests;
        for (const auto& received : server.received()) requests.push_back(received.message);
        return requests;
    }
};

// One case of the outcome table: the directory's behaviour, the error kind it must lead to and one
// log line that must appear. "PORT" in the line stands for the server's port, which is not known
// until the test runs.
struct Row {
    const char* name;
    Directory directory;
    const char* kind;  ///< the error's kind; empty for success
    LogLevel level;
    const char* line;
};

class LdapAuthenticatorRowTest : public LdapAuthenticatorTest, public ::testing::WithParamInterface<Row> {};

TEST_P(LdapAuthenticatorRowTest, AnswersWithItsOutcomeAndLine) {
    const Row& row = GetParam();
    ScriptedLdapServer server(loop.context(),
                              [&](const ldap::LdapMessage& request, std::size_t) { return answer(row.directory, request); });
    const Outcome outcome = check(settings(server.port()), "jdoe", "secret");
    ASSERT_TRUE(outcome.done);
    // A null error is mapped to the empty string, so rows that succeed and rows that fail go
    // through the same comparison.
    EXPECT_EQ(outcome.error ? error_kind(outcome.error) : "", row.kind) << error_message(outcome.error);
    std::string line = row.line;
    // Puts the real port in place of the marker; lines without the marker are left as they are.
    if (const auto at = line.find("PORT"); at != std::string::npos) line.replace(at, 4, std::to_string(server.port()));
    EXPECT_TRUE(logger->has(row.level, line)) << logger->dump();
    EXPECT_TRUE(logger->has(LogLevel::INFO, "User jdoe started authentication."));
    // every login ends with an Unbind, whatever its outcome
    const auto requests = requests_after_unbind(server);
    // Fatal, because taking the last element of an empty list below would be undefined behaviour.
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().is<ldap::UnbindRequest>());
}

// Starts from the directory that lets the login succeed, so each row spells out just its
// difference.
Directory with(std::function<void(Directory&)> change) {
    Directory directory;
    change(directory);
    return directory;
}

// A row fails at the step it changes. In "WrongPassword" the access bind and the search return 0
// and the user bind returns 49, which is the user's mistake and is logged at INFO. In
// "AccessUserRefused" the same 49 comes from the first bind, so it is a configuration problem:
// another error kind, logged at ERROR. Code 10 likewise gives LDAPReferral in both places, but the
// row with the user bind also expects advice about SEARCH_DN. "Success" and "ResultCodeIsLogged"
// use the same directory because a row checks one line.
INSTANTIATE_TEST_SUITE_P(
    Rows, LdapAuthenticatorRowTest,
    ::testing::Values(
        Row{"Success", {}, "", LogLevel::INFO, "User jdoe successfully completed primary authentication."},
        Row{"ResultCodeIsLogged", {}, "", LogLevel::DEBUG, "LDAP responded with the following result code: 0"},
        Row{"WrongPassword", with([](Directory& d) { d.user_bind = 49; }), "InvalidCredentialsException",
            LogLevel::INFO, "User jdoe tried to log in with incorrect credentials."},
        Row{"NotFound", with([](Directory& d) { d.entries.clear(); }), "ResultNotFoundException", LogLevel::WARNING,
            "User jdoe not found in AD. Ensure this user exists and check USERNAME_ATTRIBUTE, SECURITY_GROUP_DN, and "
            "CUSTOM_FILTER values inside your config file."},
        Row{"TwoEntries", with([](Directory& d) { d.entries.push_back(d.entries.front()); }),
            "InvalidSearchResultException", LogLevel::WARNING,
            "Found multiple users with the username: jdoe. Unable to login."},
        Row{"NoSuchObjectBase", with([](Directory& d) { d.search_result = 32; }), "InvalidSearchResultException",
            LogLevel::ERROR,
            "LDAP search failed with the LDAPNoSuchObject error. Please make sure your search_dn is correct in the "
            "config file."},
        Row{"OtherSearchResult", with([](Directory& d) { d.search_result = 10; }), "LDAPReferral", LogLevel::DEBUG,
            "Searching for users bind DN."},
        Row{"AccessUserRefused", with([](Directory& d) { d.access_bind = 49; }), "LDAPInvalidCredentials",
            LogLevel::ERROR,
            "Could not bind with access user: cn=reader,dc=example,dc=test. Check your credentials and try again."},
        Row{"AccessUserNeedsStrongAuth", with([](Directory& d) { d.access_bind = 8; }), "LDAPStrongerAuthRequired",
            LogLevel::WARNING,
            "LDAP bind failed with result code 8 (strongerAuthRequired). The LDAP server requires a secure "
            "authentication method (SSL/TLS or signing). Set transport_type to \"ssl\" or \"starttls\" in the KVX "
            "auth source configuration, or modify Active Directory domain policy to allow plain LDAP connections."},
        Row{"UserNeedsStrongAuth", with([](Directory& d) { d.user_bind = 8; }), "LDAPStrongerAuthRequired",
            LogLevel::WARNING,
            "LDAP bind failed with result code 8 (strongerAuthRequired). The LDAP server requires a secure "
            "authentication method (SSL/TLS or signing). Set transport_type to \"ssl\" or \"starttls\" in the KVX "
            "auth source configuration, or modify Active Directory domain policy to allow plain LDAP connections."},
        Row{"UserBindReferral", with([](Directory& d) { d.user_bind = 10; }), "LDAPReferral", LogLevel::ERROR,
            "Unable to authenticate the user. LDAP responded with a Referral result code. Check the value of "
            "SEARCH_DN in your config file and try again."},
        Row{"OtherUserBindResult", with([](Directory& d) { d.user_bind = 53; }), "LDAPUnwillingToPerform",
            LogLevel::DEBUG, "LDAP responded with the following result code: 53"},
        Row{"SilentSearch", with([](Directory& d) { d.search_silent = true; }), "LdapTimeoutError",
            LogLevel::WARNING, "The LDAP server 127.0.0.1:PORT did not answer the user search within 1 seconds."}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The server's own text must reach the caller inside the error, since the fixed log line for code
// 8 does not contain it.
TEST_F(LdapAuthenticatorTest, TheDirectorysDiagnosticTravelsWithTheResultError) {
    Directory directory;
    directory.user_bind = 8;
    directory.diagnostic = "BindSimple: Transport encryption required.";
    ScriptedLdapServer server(loop.context(),
                              [&](const ldap::LdapMessage& request, std::size_t) { return answer(directory, request); });
    const Outcome outcome = check(settings(server.port()), "jdoe", "secret");
    EXPECT_EQ(render_error(outcome.error), "LDAPStrongerAuthRequired('BindSimple: Transport encryption required.')");
}

// Follows the requests of one login in order: access bind, search, user bind. The user name holds
// the characters that are special in a filter, to show that it is sent as a plain value and cannot
// change the filter's structure.
TEST_F(LdapAuthenticatorTest, SearchesWithTheUserFilterAndTheNameAsAnAssertionValue) {
    Directory directory;
    ScriptedLdapServer server(loop.context(),
                              [&](const ldap::LdapMessage& request, std::size_t) { return answer(directory, request); });
    LdapSourceSettings source = settings(server.port());
    // The parentheses in the group DN need the same treatment as the user name: in the filter's
    // text form they must appear as \28 and \29.
    source.security_group_dn = "cn=vpn (staff),ou=groups,dc=example,dc=test";
    source.custom_filter = ldap::parse_filter("(employeeType=staff)");
    const Outcome outcome = check(source, "a*b(c)\\", "secret");
    ASSERT_TRUE(outcome.done);

    const auto requests = requests_after_unbind(server);
    ASSERT_GE(requests.size(), 2u);
    const auto& access = requests[0].as<ldap::BindRequest>();
    EXPECT_EQ(access.name, ACCESS_DN);
    EXPECT_EQ(std::get<ldap::SimpleAuthentication>(access.authentication).password, "reader-password");
    const auto& search = requests[1].as<ldap::SearchRequest>();
    EXPECT_EQ(search.base_object, "dc=example,dc=test");
    EXPECT_EQ(search.scope, ldap::SearchScope::WholeSubtree);
    EXPECT_EQ(search.deref_aliases, ldap::DerefAliases::Never);
    EXPECT_EQ(search.size_limit, 0);
    EXPECT_EQ(search.time_limit, 0);
    EXPECT_FALSE(search.types_only);
    // The search asks for the configured user name attribute and "mail", not for whole entries.
    EXPECT_EQ(search.attributes, (std::vector<std::string>{"uid", "mail"}));
    // The parts are joined by AND in a fixed order: the person classes, the user name, the group
    // and the custom filter. The name tests below rely on the user name being second.
    EXPECT_EQ(ldap::to_string(search.filter),
              "(&(|(&(objectClass=user)(objectCategory=person))(objectClass=inetOrgPerson)(objectClass="
              "organizationalPerson))(uid=a\\2ab\\28c\\29\\5c)(memberof=cn=vpn \\28staff\\29,ou=groups,dc=example,"
              "dc=test)(employeeType=staff))");
    // then the user's own bind with the entry's DN
    EXPECT_EQ(requests[2].as<ldap::BindRequest>().name, USER_DN);
}

// In LDAP a simple bind with a DN and an empty password is an unauthenticated bind, which a server
// may answer with success. The login must therefore be refused before a bind is sent, with the
// same error and log line as a wrong password.
TEST_F(LdapAuthenticatorTest, AnEmptyPasswordIsRefusedWithoutAnyTrafficToTheDirectory) {
    Directory directory;
    ScriptedLdapServer server(loop.context(),
                              [&](const ldap::LdapMessage& request, std::size_t) { return answer(directory, request); });
    const Outcome outcome = check(settings(server.port()), "jdoe", "");
    EXPECT_EQ(error_kind(outcome.error), "InvalidCredentialsException");
    EXPECT_TRUE(logger->has(LogLevel::INFO, "User jdoe tried to log in with incorrect credentials."));
    // Gives a bind sent by mistake time to arrive; without the pause the loop below could pass
    // just because it looked too early.
    run_for(100ms);
    for (const auto& received : server.received()) EXPECT_FALSE(received.message.is<ldap::BindRequest>());
}

// One user name under one configuration, with the name that must be searched for and the e-mail
// that must come back.
struct NameCase {
    const char* name;
    const char* username_attribute;
    bool use_username_as_email;
    const char* username;
    const char* searched;  ///< the assertion value of the name in the filter
    const char* email;
};

class LdapAuthenticatorNameTest : public LdapAuthenticatorTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(LdapAuthenticatorNameTest, ChoosesTheSearchedNameAndTheEmail) {
    const NameCase& c = GetParam();
    Directory directory;
    ScriptedLdapServer server(loop.context(),
                              [&](const ldap::LdapMessage& request, std::size_t) { return answer(directory, request); });
    // The directory returns the same entry whatever the filter says, so a wrongly chosen name
    // would still log in. That is why the searched name is read from the recorded request.
    LdapSourceSettings source = settings(server.port());
    source.username_attribute = c.username_attribute;
    source.use_username_as_email = c.use_username_as_email;
    const Outcome outcome = check(source, c.username, "secret");
    ASSERT_EQ(outcome.error, nullptr) << render_error(outcome.error);
    EXPECT_EQ(outcome.email, c.email);
    const auto requests = requests_after_unbind(server);
    // Request 1 is the search, after the access bind, and filter 1 of its conjunction is the user
    // name, after the person classes. A different shape makes these accessors throw, which fails
    // the test.
    const auto& conjunction = std::get<ldap::FilterAnd>(requests.at(1).as<ldap::SearchRequest>().filter.choice);
    EXPECT_EQ(std::get<ldap::EqualityMatch>(conjunction.filters.at(1).choice).assertion_value, c.searched);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LdapAuthenticatorNameTest,
    ::testing::Values(
        NameCase{"DomainPrefixStripped", "sAMAccountName", false, "CORP\\jdoe", "jdoe", "john.doe@example.test"},
        NameCase{"DomainPrefixStrippedIgnoringCase", "samaccountname", false, "CORP\\jdoe", "jdoe",
                 "john.doe@example.test"},
        NameCase{"PrefixKeptForOtherAttributes", "mail", false, "CORP\\jdoe", "CORP\\jdoe", "john.doe@example.test"},
        NameCase{"UpnSearchedUnchanged", "sAMAccountName", false, "jdoe@corp.test", "jdoe@corp.test",
                 "john.doe@example.test"},
        NameCase{"NameAsEmailWins", "uid", true, "jdoe@corp.test", "jdoe@corp.test", "jdoe@corp.test"},
        NameCase{"NameNoEmailFallsBack", "uid", true, "jdoe", "jdoe", "john.doe@example.test"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// The prefix is removed before the name is tried as an e-mail address, so the warning speaks of
// "jdoe" and not of "CORP\jdoe".
TEST_F(LdapAuthenticatorTest, DomainPrefixAndNameAsEmailLines) {
    Directory directory;
    ScriptedLdapServer server(loop.context(),
                              [&](const ldap::LdapMessage& request, std::size_t) { return answer(directory, request); });
    LdapSourceSettings source = settings(server.port());
    source.username_attribute = "sAMAccountName";
    source.use_username_as_email = true;
    check(source, "CORP\\jdoe", "secret");
    EXPECT_TRUE(logger->has(LogLevel::DEBUG, "Detected a domain-prefixed username. Domain: CORP, username: jdoe"));
    EXPECT_TRUE(logger->has(LogLevel::WARNING, "Cannot use username: jdoe as an email address."));
    EXPECT_TRUE(logger->has(LogLevel::DEBUG, "Binding DN: uid=jdoe,ou=people,dc=example,dc=test"));
}

TEST_F(LdapAuthenticatorTest, AnEntryWithoutEmailGivesAnEmptyAddress) {
    Directory directory;
    // The attribute is present but has no values, so code that takes the first value must check
    // for an empty list.
    directory.entries = {{USER_DN, {{"uid", {"jdoe"}}, {"mail", {}}}}};
    ScriptedLdapServer server(loop.context(),
                              [&](const ldap::LdapMessage& request, std::size_t) { return answer(directory, request); });
    const Outcome outcome = check(settings(server.port()), "jdoe", "secret");
    // A missing address does not fail the login; it is reported by an empty string and a debug
    // line.
    ASSERT_EQ(outcome.error, nullptr);
    EXPECT_EQ(outcome.email, "");
    EXPECT_TRUE(logger->has(LogLevel::DEBUG,
                            "User: jdoe has no email assigned to their account in the AD. It is not mandatory, "
                            "however if the user has no email assigned both in the AD and in the Admin Console, they "
                            "will not be able to authenticate."));
}

TEST_F(LdapAuthenticatorTest, ALostConnectionIsLoggedWithItsReason) {
    // The connection is closed on the first request, the access bind, without a response. The
    // login must end with an error at once instead of waiting for its timeout.
    ScriptedLdapServer server(loop.context(), [](const ldap::LdapMessage&, std::size_t) {
        ScriptedReply reply;
        reply.close_after = true;
        return reply;
    });
    const Outcome outcome = check(settings(server.port()), "jdoe", "secret");
    EXPECT_EQ(error_kind(outcome.error), "ConnectionFailure");
    EXPECT_TRUE(logger->has(LogLevel::ERROR,
                            "Connection to the proxied LDAP server was lost. Reason: ConnectionFailure: LDAP: The "
                            "directory closed the connection."))
        << logger->dump();
}

// The check happens in the constructor, so no login is started and no server is needed; port 389
// is just a value in the settings.
TEST_F(LdapAuthenticatorTest, AMissingCaDirectoryIsAWarningForTlsSources) {
    LdapSourceSettings source = settings(389);
    source.transport_type = LdapTransport::starttls;
    LdapAuthenticator authenticator(source, "/nonexistent/ca", make_authenticator(), logger);
    EXPECT_TRUE(logger->has(LogLevel::WARNING,
                            "CA certs directory does not exist under the path: /nonexistent/ca. They will be omitted "
                            "in SSL/TLS communication."));
    // Without this the warning from the first source would still be in the log and the check for
    // its absence would fail. The second source keeps the default transport.
    logger->clear();
    LdapAuthenticator plain(settings(389), "/nonexistent/ca", make_authenticator(), logger);
    EXPECT_FALSE(logger->contains("CA certs directory"));
}

}  // namespace
}  // namespace korvel::test
