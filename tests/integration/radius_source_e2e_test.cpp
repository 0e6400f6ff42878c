// RADIUS servers as first-factor sources, end to end: radclient ->
// korvelauthproxy (standard and challenge RADIUS proxy servers) -> FreeRADIUS
// as the upstream server, and the MFA service emulator for the second factor.
// Also the FreeRADIUS runner itself, and the expiry of challenge states in
// process (the service has no clock to move).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/authenticators/radius_authenticator.hpp"
#include "auth/handlers/challenge_auth_handler.hpp"
#include "proto/radius/dictionary.hpp"
#include "support/freeradius_server.hpp"
#include "support/ports.hpp"
#include "support/radclient.hpp"
#include "support/service_process.hpp"
#include "support/second_factor_fixture.hpp"

namespace korvel {
namespace {

using test::FreeRadiusOptions;
using test::FreeRadiusServer;
using test::FreeRadiusUser;
using test::RadclientReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

/// The front end's secret (the RADIUS clients').
constexpr const char* FRONT_SECRET = "front-secret";
/// The upstream server's secret in plain exchanges.
constexpr const char* UPSTREAM_SECRET = "upstream-secret";
/// Reply-Message of the upstream's challenge.
constexpr const char* UPSTREAM_PROMPT = "Enter the code from your token";
// Kept here as plain text. radclient and the server's request log show State as hex octets, so
// comparisons go through test::to_hex_octets().
constexpr const char* UPSTREAM_STATE = "upstream-state-1";
// Differs from MFA_CODE, so a test can tell the upstream's own token step from the second factor
// of the MFA service.
constexpr const char* UPSTREAM_CODE = "424242";
/// The one-time code the emulator accepts by default.
constexpr const char* MFA_CODE = "123456";

/// A user with the password "secret" whose Access-Accept carries `reply`.
FreeRadiusUser user(const std::string& name, std::vector<test::RadiusReplyAttribute> reply = {}) {
    // Without a challenge the right password is accepted at once. challenge_user() fills that last
    // field in.
    return FreeRadiusUser{name, "secret", std::move(reply), std::nullopt};
}

FreeRadiusUser user_with_email(const std::string& name) {
    return user(name, {{FreeRadiusServer::EMAIL_ATTRIBUTE, name + "@example.com"}});
}

/// A user whose right password gets the upstream's challenge first.
FreeRadiusUser challenge_user(const std::string& name) {
    // The password stays "secret". The right password alone gets the challenge; a second request
    // with UPSTREAM_CODE as its User-Password and the State gets the accept, and that accept
    // carries the e-mail.
    FreeRadiusUser out = user_with_email(name);
    out.challenge = FreeRadiusUser::Challenge{UPSTREAM_STATE, UPSTREAM_PROMPT, UPSTREAM_CODE};
    return out;
}

FreeRadiusOptions upstream(std::vector<FreeRadiusUser> users, const std::string& secret = UPSTREAM_SECRET) {
    FreeRadiusOptions options;
    options.secret = secret;
    options.users = std::move(users);
    return options;
}

/// The requests of `username` that reached the upstream server.
std::vector<test::ReceivedRequest> received_from(const FreeRadiusServer& server, const std::string& username) {
    // Keeps the order of arrival. The name must match whole, and a request without User-Name is
    // left out, as an empty optional equals no string.
    std::vector<test::ReceivedRequest> out;
    for (auto& request : server.received()) {
        if (request.first("User-Name") == username) out.push_back(std::move(request));
    }
    return out;
}

/// One entry of "auth_sources". Sources meant to answer get time enough.
std::string source_entry(const std::string& name, std::uint16_t port, const std::string& secret,
                         const std::string& extra = "") {
    // `extra` lands inside the braces of the YAML mapping, so it has to begin with a comma, as in
    // ", proxy_requests: true".
    return "  - {type: RADIUS, name: " + name + ", ip: 127.0.0.1, port: " + std::to_string(port) +
           ", radius_secret: " + secret + ", timeout: 3, retries: 1" + extra + "}\n";
}

/// A source where nothing answers: one transmission, one second.
std::string down_source_entry(const std::string& name) {
    // The port was free a moment ago and no server is started on it, so the service runs into its
    // timeout. The secret plays no part, as there is no reply to check.
    return "  - {type: RADIUS, name: " + name + ", ip: 127.0.0.1, port: " + std::to_string(test::free_udp_port()) +
           ", radius_secret: " + UPSTREAM_SECRET + ", timeout: 1, retries: 1}\n";
}

/// A RADIUS proxy server on 127.0.0.1, the second factor by push.
std::string server_entry(const std::string& name, std::uint16_t port, const std::string& sources,
                         const std::string& extra = "") {
    // `sources` may be a list such as "down,second". The quotes keep it one value: inside a YAML
    // flow mapping a bare comma would end it.
    return "  - {type: RADIUS, name: " + name + ", ip: 127.0.0.1, port: " + std::to_string(port) +
           ", radius_secret: " + FRONT_SECRET + ", auth_source: '" + sources + "', auth_method: push" + extra + "}\n";
}

/// The service against the shared MFA emulator, with debug lines.
std::string service_config(const std::string& sources, const std::string& servers) {
    // `sources` and `servers` are ready-made list entries, each ending in a newline and indented
    // to fit below their keys. The debug switch affects the log, which many tests search for exact
    // lines.
    return "log:\n  debug: true\n"
           "korvel:\n  api_server: " +
           test::shared_emulator().url() + "\n  system_token: " + test::MfaEmulatorRunner::TOKEN +
           "\n  secret_key: " + test::MfaEmulatorRunner::SECRET + "\n" + "auth_sources:\n" + sources +
           "proxy_servers:\n" + servers;
}

/// The e-mail addresses with which the MFA service was asked to open a
/// transaction for `username`.
std::vector<std::string> init_emails(const std::string& username) {
    std::vector<std::string> out;
    for (const auto& entry : test::shared_emulator().requests("/api/transaction/init")) {
        const auto& body = entry["body"];
        if (body.value("username", "") == username) out.push_back(body.value("userEmail", "<none>"));
    }
    return out;
}

/// The one-time codes sent to the MFA service for `username`'s transactions.
std::vector<std::string> confirmed_codes(const std::string& username) {
    // Works in two steps, as the confirmCode requests are matched by transaction id and not by
    // user name: first the ids of the user's transactions, then the codes sent for those ids.
    std::set<std::string> tids;
    for (const auto& transaction : test::shared_emulator().transactions(username)) {
        tids.insert(transaction.value("tid", ""));
    }
    std::vector<std::string> out;
    for (const auto& entry : test::shared_emulator().requests("/api/transaction/confirmCode")) {
        const auto& body = entry["body"];
        if (tids.count(body.value("tid", ""))) out.push_back(body.value("vericode", ""));
    }
    return out;
}

/// The names of a reply's attributes, in order.
std::vector<std::string> names_of(const RadclientReply& reply) {
    std::vector<std::string> out;
    for (const auto& [name, value] : reply.attributes) out.push_back(name);
    return out;
}

std::string dump(const RadclientReply& reply) { return "radclient:\n" + reply.output; }

// Both programs are needed: FreeRADIUS as the upstream and radclient as the client.
bool peers_missing() { return !FreeRadiusServer::installed() || !test::radclient_installed(); }

class RadiusPeersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (peers_missing()) GTEST_SKIP() << "FreeRADIUS (freeradius, freeradius-utils) is not installed";
    }

    void SetUp() override {
        // Checked again before each test, so that without the programs neither the emulator is
        // touched nor a server started.
        if (peers_missing()) GTEST_SKIP() << "FreeRADIUS (freeradius, freeradius-utils) is not installed";
        // The emulator is shared, and tests reuse names such as "alice" while counting
        // transactions and requests exactly, so what earlier tests left has to go first.
        test::shared_emulator().reset();
        test::shared_emulator().set_defaults({{"outcomeDelayMs", 100}});
    }

    /// radclient against 127.0.0.1:`port` with the front end's secret (or
    /// `secret`), naming the Korvel attributes through `names`' dictionary.
    static RadclientReply send(const FreeRadiusServer& names, std::uint16_t port, const std::string& attributes,
                               std::chrono::seconds timeout = test::WAIT_LIMIT,
                               const std::string& secret = FRONT_SECRET) {
        // While the answer comes within `timeout`, radclient sends the request once. A shorter
        // wait would bring copies, which could disturb the tests that count what the upstream
        // received.
        test::RadclientOptions options;
        options.secret = secret;
        options.timeout = timeout;
        options.dictionary_dir = names.config_dir();
        return test::radclient(port, attributes, options);
    }

    /// A PAP request with Message-Authenticator, and `extra` attributes.
    static std::string pap(const std::string& username, const std::string& password, const std::string& extra = "") {
        // radclient replaces the 0x00 with the computed Message-Authenticator. Quoting keeps a
        // comma in the password, as in "secret,123456", from being read as the start of the next
        // attribute. `extra` has to bring its own leading comma.
        return "User-Name = " + test::radclient_quoted(username) +
               ", User-Password = " + test::radclient_quoted(password) + ", Message-Authenticator = 0x00" + extra;
    }
};

// --- the FreeRADIUS runner on its own -----------------------------------------

using FreeRadiusRunnerTest = RadiusPeersTest;

// Checks the test's upstream by itself, with no proxy between, because the later tests rely on its
// accepts, rejects, challenges and record of requests.
TEST_F(FreeRadiusRunnerTest, AnswersAsItsUsersFileSays) {
    // Alice's attributes cover a repeated name, a value FreeRADIUS expands ("Hello %{User-Name}"
    // becomes "Hello alice") and octets given as hex.
    FreeRadiusServer server(upstream({user("alice", {{"Korvel-Email", "alice@example.com"},
                                                     {"Korvel-Email", "second@example.com"},
                                                     {"Reply-Message", "Hello %{User-Name}"},
                                                     {"Class", "0x616263"}}),
                                      challenge_user("chuck")}));
    const std::string state = test::to_hex_octets(UPSTREAM_STATE);
    struct Row {
        std::string attributes;
        std::string code;
        std::vector<std::pair<std::string, std::string>> reply;  ///< besides Message-Authenticator
    };
    // The order matters: further down, received[2] is taken for the CHAP request and received[6]
    // for the one with chuck's State. A row added before those shifts the indexes.
    const std::vector<Row> rows = {
        {pap("alice", "secret"),
         "Access-Accept",
         {{"Korvel-Email", "alice@example.com"},
          {"Korvel-Email", "second@example.com"},
          {"Reply-Message", "Hello alice"},
          {"Class", "0x616263"}}},
        {pap("alice", "wrong"), "Access-Reject", {}},
        {"User-Name = \"alice\", CHAP-Password = \"secret\"",
         "Access-Accept",
         {{"Korvel-Email", "alice@example.com"},
          {"Korvel-Email", "second@example.com"},
          {"Reply-Message", "Hello alice"},
          {"Class", "0x616263"}}},
        {pap("nobody", "secret"), "Access-Reject", {}},
        {pap("chuck", "secret"), "Access-Challenge", {{"Reply-Message", UPSTREAM_PROMPT}, {"State", state}}},
        {pap("chuck", "wrong"), "Access-Reject", {}},
        {pap("chuck", UPSTREAM_CODE, ", State = " + state), "Access-Accept", {{"Korvel-Email", "chuck@example.com"}}},
        {pap("chuck", "000000", ", State = " + state), "Access-Reject", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.attributes);
        // radclient talks straight to FreeRADIUS here, so it needs the upstream's secret and not
        // the front end's, which send() takes by default.
        const auto reply = send(server, server.port(), row.attributes, 5s, UPSTREAM_SECRET);
        EXPECT_EQ(reply.code, row.code) << dump(reply);
        // Has to stop the test on an empty list, as front() and begin() + 1 below need at least
        // one attribute.
        ASSERT_FALSE(reply.attributes.empty()) << dump(reply);
        EXPECT_EQ(reply.attributes.front().first, "Message-Authenticator");
        // Compares names, values and order, so an extra or missing attribute fails too.
        EXPECT_EQ(std::vector(reply.attributes.begin() + 1, reply.attributes.end()), row.reply);
    }

    // what arrived, in order, passwords in the clear
    const auto received = server.received();
    // Equal sizes make the indexes below valid, and show that rejected requests are recorded as
    // well and that none arrived twice.
    ASSERT_EQ(received.size(), rows.size()) << server.output();
    EXPECT_EQ(received[0].first("User-Password"), "secret");
    EXPECT_EQ(received[1].first("User-Password"), "wrong");
    // A CHAP request holds a hash in place of the password, so the record has no User-Password to
    // show.
    EXPECT_EQ(received[2].first("User-Password"), std::nullopt);
    EXPECT_TRUE(received[2].first("CHAP-Password").has_value());
    EXPECT_EQ(received[6].first("State"), state);
}

TEST_F(FreeRadiusRunnerTest, LeavesMessageAuthenticatorOutWhenAskedTo) {
    auto options = upstream({user_with_email("alice")});
    options.reply_message_authenticator = false;
    FreeRadiusServer server(options);
    // even a request with a Message-Authenticator gets a reply without one
    for (const auto& password : {"secret", "wrong"}) {
        // The right and the wrong password cover the accept and the reject.
        const auto reply = send(server, server.port(), pap("alice", password), 5s, UPSTREAM_SECRET);
        // Without this the next check would also pass when no reply came at all, since then there
        // is no attribute to find.
        ASSERT_NE(reply.code, "") << dump(reply);
        EXPECT_EQ(reply.first("Message-Authenticator"), std::nullopt) << dump(reply);
    }
}

TEST_F(FreeRadiusRunnerTest, RunsAsTheCurrentUserFromItsOwnDirectory) {
    FreeRadiusServer server;
    std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
    std::string line;
    std::optional<std::string> uid;
    while (std::getline(status, line)) {
        // Tests for the prefix. The line holds the real, effective, saved and file system user ids
        // with tabs between them. The pattern below includes the tabs around each number, so that
        // 100 does not match 1000.
        if (line.rfind("Uid:", 0) == 0) uid = line;
    }
    ASSERT_TRUE(uid.has_value());
    // real and effective user
    EXPECT_THAT(*uid, HasSubstr("\t" + std::to_string(::getuid()) + "\t" + std::to_string(::geteuid()) + "\t"));
    // its log is below its own configuration directory
    EXPECT_THAT(test::read_file(server.config_dir() / "log" / "radius.log"), HasSubstr("Ready to process requests"));
}

// --- standard mode ---------------------------------------------------------------

using StandardModeTest = RadiusPeersTest;

// In this mode the proxy asks the upstream in an exchange of its own. An accept leads to the
// second factor with the e-mail from the reply; a reject or a challenge ends the attempt.
TEST_F(StandardModeTest, UpstreamAnswerDecidesAndTheEmailReachesTheSecondFactor) {
    FreeRadiusServer upstream_server(upstream({
        user("alice", {{"Korvel-Email", "alice@example.com"}, {"Korvel-Email", "second@example.com"}}),
        user("bob"),
        user_with_email("dave"),
        challenge_user("chuck"),
        user_with_email("erin"),
        user("carol@example.org", {{"Korvel-Email", "other@example.com"}}),
    }));
    const std::uint16_t plain_port = test::free_udp_port(), by_name_port = test::free_udp_port();
    // Both proxy servers use the same source and differ in use_username_as_email, so the source of
    // the e-mail is the one thing that changes between "Plain" and "ByName".
    test::ServiceProcess service(
        service_config(source_entry("up", upstream_server.port(), UPSTREAM_SECRET),
                       server_entry("Plain", plain_port, "up") +
                           server_entry("ByName", by_name_port, "up", ", use_username_as_email: true")),
        2);

    struct Row {
        std::uint16_t port;
        std::string server;
        std::string username;
        std::string password;
        std::string code;
        std::optional<std::string> email;  ///< absent: the MFA service is not asked
        std::string line;                  ///< a line of the service log
    };
    const std::vector<Row> rows = {
        // the first of several values
        {plain_port, "Plain", "alice", "secret", "Access-Accept", "alice@example.com",
         "User alice successfully completed primary authentication."},
        {plain_port, "Plain", "bob", "secret", "Access-Accept", "",
         "User bob successfully completed primary authentication."},
        {plain_port, "Plain", "dave", "wrong", "Access-Reject", std::nullopt,
         "User dave tried to log in with incorrect credentials."},
        {plain_port, "Plain", "nobody", "secret", "Access-Reject", std::nullopt,
         "User nobody tried to log in with incorrect credentials."},
        // a challenge counts as a refusal when the exchange is the proxy's own
        {plain_port, "Plain", "chuck", "secret", "Access-Reject", std::nullopt,
         "User chuck tried to log in with incorrect credentials."},
        {by_name_port, "ByName", "erin", "secret", "Access-Accept", "erin@example.com",
         "Cannot use username: erin as an email address."},
        {by_name_port, "ByName", "carol@example.org", "secret", "Access-Accept", "carol@example.org",
         "User carol@example.org successfully completed primary authentication."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.username);
        const auto reply = send(upstream_server, row.port, pap(row.username, row.password));
        EXPECT_EQ(reply.code, row.code) << dump(reply) << service.log();
        EXPECT_TRUE(service.log_has(row.server + " - " + row.line)) << service.log();
        // Compares whole lists: one init request when an e-mail is expected, and an empty list
        // when the password step refused the user.
        EXPECT_EQ(init_emails(row.username),
                  row.email ? std::vector<std::string>{*row.email} : std::vector<std::string>{});
        EXPECT_TRUE(service.log_has(row.server + " - User " + row.username + " started authentication."));
    }
}

// A timeout moves on to the next source; a reject is an answer and ends the search. The three
// proxy servers differ only in their list of sources.
TEST_F(StandardModeTest, SourcesAreTriedInOrderOnlyPastOnesThatDoNotAnswer) {
    // Both servers know the same users with the same password, so the reply alone cannot tell
    // which one decided. The requests each of them received can.
    FreeRadiusServer first(upstream({user_with_email("alice"), user_with_email("bob")}));
    FreeRadiusServer second(upstream({user_with_email("alice"), user_with_email("bob")}));
    const std::uint16_t fallback_port = test::free_udp_port(), all_down_port = test::free_udp_port(),
                        refused_port = test::free_udp_port();
    test::ServiceProcess service(service_config(down_source_entry("down") + down_source_entry("down2") +
                                                    source_entry("first", first.port(), UPSTREAM_SECRET) +
                                                    source_entry("second", second.port(), UPSTREAM_SECRET),
                                                server_entry("Fallback", fallback_port, "down,second") +
                                                    server_entry("AllDown", all_down_port, "down,down2") +
                                                    server_entry("Refused", refused_port, "first,second")),
                                 3);

    // the first source does not answer: the second decides
    auto reply = send(first, fallback_port, pap("alice", "secret"));
    // Source "down" uses up its one second first, and then "second" accepts, all within
    // radclient's wait.
    EXPECT_EQ(reply.code, "Access-Accept") << dump(reply) << service.log();
    EXPECT_TRUE(
        service.log_has("Fallback - Cannot connect to: down. Radius: Connection failed due to exceeded timeout."));
    EXPECT_TRUE(service.log_has("Fallback - Trying next authentication source: second"));
    EXPECT_THAT(init_emails("alice"), ElementsAre("alice@example.com"));
    EXPECT_EQ(received_from(second, "alice").size(), 1u);

    // none answers: reject, without a second factor
    reply = send(first, all_down_port, pap("carol", "secret"));
    // Carol is known to neither upstream, but that does not matter here: both sources on this
    // server's list are down, so nobody is asked about her.
    EXPECT_EQ(reply.code, "Access-Reject") << dump(reply) << service.log();
    EXPECT_TRUE(
        service.log_has("AllDown - Cannot connect to: down2. Radius: Connection failed due to exceeded timeout."));
    EXPECT_TRUE(init_emails("carol").empty());

    // the first source refuses the password: the second is never asked
    reply = send(first, refused_port, pap("bob", "wrong"));
    EXPECT_EQ(reply.code, "Access-Reject") << dump(reply) << service.log();
    // One request at the first server shows that the reject came from there and not from a
    // timeout.
    EXPECT_EQ(received_from(first, "bob").size(), 1u);
    EXPECT_TRUE(received_from(second, "bob").empty()) << second.output();
    // The server's name has to be part of the pattern, as the "Fallback" server has already logged
    // the same words in this service's log.
    EXPECT_EQ(service.log_count("Refused - Trying next authentication source"), 0u) << service.log();
    EXPECT_TRUE(init_emails("bob").empty());
}

// The proxy builds the upstream request itself in this mode. The password part goes in and
// NAS-IP-Address comes from the source's settings, not from the client.
TEST_F(StandardModeTest, WhatTheUpstreamReceivesFromThePlainExchange) {
    FreeRadiusServer upstream_server(upstream({user_with_email("alice"), user_with_email("bob")}));
    const std::uint16_t port = test::free_udp_port();
    test::ServiceProcess service(
        service_config(source_entry("up", upstream_server.port(), UPSTREAM_SECRET, ", nas_ip_address: 192.0.2.10"),
                       server_entry("Append", port, "up", ", use_append_mode: true")));

    // the code after the separator goes to the MFA service, not upstream;
    // the client's NAS-IP-Address is not the upstream's business
    auto reply =
        send(upstream_server, port, pap("alice", std::string("secret,") + MFA_CODE, ", NAS-IP-Address = 10.9.9.9"));
    // "secret,123456" is split at the comma: "secret" is checked upstream, and 123456 confirms the
    // transaction in place of a push.
    EXPECT_EQ(reply.code, "Access-Accept") << dump(reply) << service.log();
    auto received = received_from(upstream_server, "alice");
    ASSERT_EQ(received.size(), 1u) << upstream_server.output();
    EXPECT_EQ(received[0].values("User-Password"), std::vector<std::string>{"secret"});
    EXPECT_EQ(received[0].values("NAS-IP-Address"), std::vector<std::string>{"192.0.2.10"});
    EXPECT_THAT(confirmed_codes("alice"), ElementsAre(MFA_CODE));

    // a password that merely contains the separator reaches upstream whole
    reply = send(upstream_server, port, pap("bob", "sec,ret"));
    // "ret" is not taken for a code. The reject alone proves little, as "sec" would be refused
    // too, so the value that reached the upstream is checked below.
    EXPECT_EQ(reply.code, "Access-Reject") << dump(reply);
    received = received_from(upstream_server, "bob");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].values("User-Password"), std::vector<std::string>{"sec,ret"});
}

// --- challenge mode ----------------------------------------------------------------

using ChallengeModeTest = RadiusPeersTest;

// The first step checks the password upstream and opens the transaction; the second sends the code
// with the State and finishes that same transaction. A State that has been answered cannot be used
// again.
TEST_F(ChallengeModeTest, ChallengeThenCodeAndTheStateIsGoodOnce) {
    FreeRadiusServer upstream_server(upstream({user_with_email("alice")}));
    const std::uint16_t port = test::free_udp_port();
    test::ServiceProcess service(service_config(source_entry("up", upstream_server.port(), UPSTREAM_SECRET),
                                                server_entry("Challenge", port, "up", ", mode: challenge")));

    // a wrong password gets no challenge
    auto reply = send(upstream_server, port, pap("alice", "wrong"));
    // This attempt counts upstream as well. With the right password below it makes the two
    // requests expected at the end; the code steps add none.
    EXPECT_EQ(reply.code, "Access-Reject") << dump(reply) << service.log();

    reply = send(upstream_server, port, pap("alice", "secret"));
    ASSERT_EQ(reply.code, "Access-Challenge") << dump(reply) << service.log();
    // The config sets no prompt, so this is the service's own default text.
    EXPECT_EQ(reply.values("Reply-Message"), std::vector<std::string>{"Enter your challenge code"});
    const auto state = reply.first("State");
    ASSERT_TRUE(state.has_value()) << dump(reply);
    // radclient prints State as hex, so it is decoded before its length is taken: 20 bytes, not 20
    // digits.
    EXPECT_EQ(test::from_hex_octets(*state).size(), 20u) << *state;
    // The transaction is opened before the challenge goes out, with the address from the
    // upstream's accept.
    EXPECT_THAT(init_emails("alice"), ElementsAre("alice@example.com"));

    // The code travels as the User-Password, and the State ties it to the first step.
    reply = send(upstream_server, port, pap("alice", MFA_CODE, ", State = " + *state));
    EXPECT_EQ(reply.code, "Access-Accept") << dump(reply) << service.log();
    EXPECT_THAT(confirmed_codes("alice"), ElementsAre(MFA_CODE));
    // the answer used the transaction of the first step
    EXPECT_EQ(test::shared_emulator().transactions("alice").size(), 1u);
    // the upstream was asked once, for the password
    EXPECT_EQ(received_from(upstream_server, "alice").size(), 2u);

    // A new radclient run makes a new request, not a copy of the last one, so it does not get the
    // earlier accept again. The code is still right; it is the used State that is refused.
    reply = send(upstream_server, port, pap("alice", MFA_CODE, ", State = " + *state));
    EXPECT_EQ(reply.code, "Access-Reject") << dump(reply);
    EXPECT_TRUE(service.log_has("Challenge - Incorrect challenge state. User: alice has been denied access."))
        << service.log();
}

TEST_F(ChallengeModeTest, RetransmissionsOfBothStepsGetTheAnswerOfTheFirst) {
    FreeRadiusServer upstream_server(upstream({user_with_email("rob")}));
    const std::uint16_t port = test::free_udp_port();
    test::ServiceProcess service(service_config(source_entry("up", upstream_server.port(), UPSTREAM_SECRET),
                                                server_entry("Challenge", port, "up", ", mode: challenge")));
    // the service opens the transaction and decides the push slowly, so radclient
    // sends each request again (same Identifier and authenticator) before the answer
    test::shared_emulator().set_user(
        "rob", {{"paths", {{"/api/transaction/init", {{"delayMs", 2500}}}}}, {"outcomeDelayMs", 2500}});
    // Set by hand because send() leaves the retries at their default. With 1 s per try and delays
    // of 2500 ms, copies go out at about 1 s and 2 s in each step, and five retries outlast the
    // delay.
    test::RadclientOptions options;
    options.secret = FRONT_SECRET;
    options.timeout = 1s;
    options.retries = 5;
    options.dictionary_dir = upstream_server.config_dir();

    auto reply = test::radclient(port, pap("rob", "secret"), options);
    // The second step needs the State from this reply, so the test stops here without a challenge.
    ASSERT_EQ(reply.code, "Access-Challenge") << dump(reply) << service.log();
    const auto state = reply.first("State");
    ASSERT_TRUE(state.has_value()) << dump(reply);
    // the copies sent while the first request was processed got no second password check
    EXPECT_EQ(received_from(upstream_server, "rob").size(), 1u);
    // A copy handled as a new request would have opened another transaction.
    EXPECT_EQ(test::shared_emulator().transactions("rob").size(), 1u);

    // the answer: a push that takes longer than radclient's wait
    reply = test::radclient(port, pap("rob", "push", ", State = " + *state), options);
    // "push" in place of a code asks for the push, whose outcome takes 2500 ms, so this step is
    // retransmitted too. A copy handled on its own would bring the State a second time and be
    // refused.
    EXPECT_EQ(reply.code, "Access-Accept") << dump(reply) << service.log();
    // the copies of the answer did not use the State a second time
    EXPECT_EQ(service.log_count("Incorrect challenge state"), 0u) << service.log();
    // The second factor started once although several copies of the answer arrived.
    EXPECT_EQ(service.log_count("User: rob started 2fa."), 1u) << service.log();
}

/// The challenge handler in process over a RADIUS source and the emulator,
/// with a short state lifetime.
class ChallengeStateLifetimeTest : public test::SecondFactorTest {
protected:
    // This fixture does not derive from RadiusPeersTest, so it makes the same check itself, before
    // the base class sets anything up.
    void SetUp() override {
        if (peers_missing()) GTEST_SKIP() << "FreeRADIUS (freeradius, freeradius-utils) is not installed";
        SecondFactorTest::SetUp();
    }
};

// Runs the handler directly, since its constructor takes the State's lifetime. Half a second keeps
// the test short.
TEST_F(ChallengeStateLifetimeTest, StateAnsweredAfterItsLifetimeIsRefused) {
    FreeRadiusServer upstream_server(upstream({user_with_email("alice"), user_with_email("bob")}));
    emulator().set_defaults({{"outcome", "none"}});
    auto korvel_authenticator = make_authenticator();
    // The same values as in source_entry(): 3 s and one retry, enough for a local server that is
    // meant to answer.
    RadiusClientSettings settings;
    settings.host = "127.0.0.1";
    settings.port = upstream_server.port();
    settings.secret = UPSTREAM_SECRET;
    settings.timeout = 3s;
    settings.retries = 1;
    auto dictionary = std::make_shared<const radius::Dictionary>(
        radius::Dictionary::load_file(test::source_root() / "packaging" / "radius_dictionary"));
    auto source = std::make_shared<RadiusAuthenticator>(dictionary, settings, false, korvel_authenticator, logger);
    // The last argument is the lifetime of a State: 500 ms, between the two waits tried below.
    auto handler =
        std::make_shared<ChallengeAuthHandler>(logger, AbstractAuthHandler::PrimaryAuthenticators{{"up", source}},
                                               korvel_authenticator, std::string("Enter your challenge code"), 500ms);

    // Does one request from start to end: hands it to the handler on the loop, runs the loop until
    // the replier has an answer and returns the replier. A missing answer is reported with EXPECT,
    // as ASSERT cannot be used in a function that returns a value; the callers check the answers
    // themselves.
    const auto request = [&](const std::string& username, const std::string& password,
                             std::optional<std::string> state = std::nullopt) {
        auto replier = test::RecordingReplier::make(username, password, std::move(state));
        on_loop([&] { handler->authenticate(replier); });
        EXPECT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
        return replier;
    };

    struct Row {
        std::string username;
        std::chrono::milliseconds wait;  ///< between the challenge and its answer
        bool accepted;
    };
    // With a lifetime of 500 ms, alice's answer without a wait is in time, and bob's after 1000 ms
    // is too late. Each row has its own user, so the log check at the end of one row does not pick
    // up a line of the other.
    for (const Row& row : {Row{"alice", 0ms, true}, Row{"bob", 1000ms, false}}) {
        SCOPED_TRACE(row.username);
        const auto challenge = request(row.username, "secret");
        // Has to hold before answers()[0] is read below.
        ASSERT_EQ(challenge->answer_count(), 1u);
        ASSERT_EQ(challenge->answers()[0].kind, test::RecordingReplier::Kind::CHALLENGE) << logger->dump();
        // Lets the loop run on during the wait instead of blocking the thread.
        run_for(row.wait);

        // The code is right in both rows, so the age of the State is what decides.
        const auto answer = request(row.username, MFA_CODE, challenge->answers()[0].state);
        if (row.accepted) {
            EXPECT_TRUE(answer->accepted_once()) << logger->dump();
        } else {
            EXPECT_TRUE(answer->rejected_once()) << logger->dump();
        }
        // Checks both ways: the warning has to be there for bob and must not be there for alice.
        EXPECT_EQ(
            has(LogLevel::WARNING, "Incorrect challenge state. User: " + row.username + " has been denied access."),
            !row.accepted);
    }
    // Neither way leaves a State behind: alice's was used, bob's had expired.
    EXPECT_EQ(handler->state_count(), 0u);
}

// --- request proxying --------------------------------------------------------------

/// An upstream sharing the front end's secret, and one service whose
/// servers forward the clients' requests to it.
class RequestProxyingTest : public RadiusPeersTest {
protected:
    // Not part of SetUp(), because a test chooses whether the upstream puts a
    // Message-Authenticator in its replies. Call it before send_to(). To call it twice in one
    // test, reset `service_` and `upstream_` in between.
    void start(bool reply_message_authenticator = true) {
        // The users carry what the tests look for: chuck gets a challenge, grace has several
        // attributes to pass on, and heidi has one the service cannot name. The others return just
        // an e-mail.
        auto options = upstream({challenge_user("chuck"), user_with_email("alice"), user_with_email("bob"),
                                 user_with_email("frank"), user_with_email("dave"),
                                 user("grace", {{"Korvel-Email", "grace@example.com"},
                                                {"Reply-Message", "Hello grace"},
                                                {"Class", "0x616263"},
                                                {"Session-Timeout", "3600"}}),
                                 // a vendor the service's dictionary does not define
                                 user("heidi", {{"Korvel-Email", "heidi@example.com"},
                                                {"Cisco-AVPair", "shell:priv-lvl=15"},
                                                {"Reply-Message", "Hello heidi"}})},
                                FRONT_SECRET);
        options.reply_message_authenticator = reply_message_authenticator;
        // Started first, since the source entries below need its port.
        upstream_ = std::make_unique<FreeRadiusServer>(options);
        const std::string proxied = ", proxy_requests: true";
        // Five sources point at the one upstream. "forced", "lax" and "nas" forward the client's
        // request; the two "plain" ones use the proxy's own exchange. Sources without
        // force_message_authenticator rely on its default, which the tests expect to be true. Each
        // proxy server has one source, so its name selects the case.
        service_ = std::make_unique<test::ServiceProcess>(
            service_config(
                source_entry("forced", upstream_->port(), FRONT_SECRET, proxied) +
                    source_entry("lax", upstream_->port(), FRONT_SECRET,
                                 proxied + ", force_message_authenticator: false") +
                    source_entry("nas", upstream_->port(), FRONT_SECRET, proxied + ", nas_ip_address: 192.0.2.10") +
                    source_entry("plain_forced", upstream_->port(), FRONT_SECRET) +
                    source_entry("plain_lax", upstream_->port(), FRONT_SECRET, ", force_message_authenticator: false"),
                server_entry("Proxy", port("Proxy"), "forced") + server_entry("ProxyLax", port("ProxyLax"), "lax") +
                    server_entry("ProxyAppend", port("ProxyAppend"), "nas", ", use_append_mode: true") +
                    server_entry("Plain", port("Plain"), "plain_forced") +
                    server_entry("PlainLax", port("PlainLax"), "plain_lax")),
            5);
    }

    // Picks a port at the first use of a name and remembers it, so the config and the later
    // requests agree. A second start() gets the same ports again.
    std::uint16_t port(const std::string& server) {
        auto it = ports_.find(server);
        if (it == ports_.end()) it = ports_.emplace(server, test::free_udp_port()).first;
        return it->second;
    }

    // `upstream_` serves here only for its dictionary directory; the request goes to the proxy
    // server of the given name.
    RadclientReply send_to(const std::string& server, const std::string& attributes,
                           std::chrono::seconds timeout = test::WAIT_LIMIT) {
        return send(*upstream_, port(server), attributes, timeout);
    }

    std::map<std::string, std::uint16_t> ports_;
    // Declared before the service, so it is destroyed after it, and the service does not outlive
    // its upstream.
    std::unique_ptr<FreeRadiusServer> upstream_;
    std::unique_ptr<test::ServiceProcess> service_;
};

// Here the upstream's challenge is passed on, where the plain exchange counts it as a refusal. The
// client's answer goes upstream too, and only the accept that follows starts the second factor.
TEST_F(RequestProxyingTest, UpstreamChallengeIsRelayedAndItsAnswerLeadsToTheSecondFactor) {
    start();
    auto reply = send_to("Proxy", pap("chuck", "secret"));
    ASSERT_EQ(reply.code, "Access-Challenge") << dump(reply) << service_->log();
    // The upstream's prompt and State arrive unchanged, not the texts of the proxy's own challenge
    // mode.
    EXPECT_EQ(reply.values("Reply-Message"), std::vector<std::string>{UPSTREAM_PROMPT});
    EXPECT_EQ(reply.first("State"), test::to_hex_octets(UPSTREAM_STATE));
    EXPECT_TRUE(reply.first("Message-Authenticator").has_value()) << dump(reply);
    // At this point the upstream has not accepted the user, so the MFA service must not have been
    // asked yet.
    EXPECT_TRUE(init_emails("chuck").empty());

    // The upstream knows this step by its State and checks the User-Password against UPSTREAM_CODE
    // instead of "secret".
    reply = send_to("Proxy", pap("chuck", UPSTREAM_CODE, ", State = " + *reply.first("State")));
    EXPECT_EQ(reply.code, "Access-Accept") << dump(reply) << service_->log();
    EXPECT_THAT(init_emails("chuck"), ElementsAre("chuck@example.com"));
    EXPECT_TRUE(service_->log_has("Proxy - User chuck successfully completed primary authentication."));
    // both steps reached the upstream
    EXPECT_EQ(received_from(*upstream_, "chuck").size(), 2u);
}

TEST_F(RequestProxyingTest, UpstreamRejectIsRelayed) {
    start();
    const auto reply = send_to("Proxy", pap("dave", "wrong"));
    EXPECT_EQ(reply.code, "Access-Reject") << dump(reply) << service_->log();
    EXPECT_TRUE(reply.first("Message-Authenticator").has_value()) << dump(reply);
    // The wording differs from that of the plain exchange: "tried to login" here, "tried to log
    // in" there. The two lines cannot be swapped between the tests.
    EXPECT_TRUE(service_->log_has("Proxy - User dave tried to login with incorrect credentials."));
    EXPECT_TRUE(init_emails("dave").empty());
}

TEST_F(RequestProxyingTest, WhatTheUpstreamReceives) {
    start();
    struct Row {
        std::string username;
        std::string attributes;
        std::vector<std::string> passwords;  ///< User-Password as the upstream got it
        std::vector<std::string> nas_ips;
        std::vector<std::string> codes;  ///< one-time codes sent to the MFA service
    };
    // Bob's row shows the other side: without a separator the password goes on whole, no code is
    // sent, and the push decides. The configured NAS-IP-Address is there even though his request
    // had none.
    const std::vector<Row> rows = {
        // the code goes to the second factor, the password alone upstream; the
        // configured NAS-IP-Address replaces the client's
        {"alice",
         pap("alice", std::string("secret,") + MFA_CODE, ", NAS-IP-Address = 10.9.9.9"),
         {"secret"},
         {"192.0.2.10"},
         {MFA_CODE}},
        {"bob", pap("bob", "secret"), {"secret"}, {"192.0.2.10"}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.username);
        const auto reply = send_to("ProxyAppend", row.attributes);
        EXPECT_EQ(reply.code, "Access-Accept") << dump(reply) << service_->log();
        const auto received = received_from(*upstream_, row.username);
        // One request per user, so that received[0] is the one this row caused.
        ASSERT_EQ(received.size(), 1u) << upstream_->output();
        EXPECT_EQ(received[0].values("User-Password"), row.passwords);
        EXPECT_EQ(received[0].values("NAS-IP-Address"), row.nas_ips);
        // An empty list is a real expectation for bob: no code may have been confirmed for him.
        EXPECT_EQ(confirmed_codes(row.username), row.codes);
    }
}

// CHAP has no readable password that could be split, so the request is forwarded as it came even
// with append mode on, and the second factor follows by push.
TEST_F(RequestProxyingTest, ChapRequestReachesTheUpstreamUntouched) {
    start();
    const auto reply = send_to("ProxyAppend",
                               "User-Name = \"frank\", CHAP-Password = \"secret\", "
                               "Message-Authenticator = 0x00");
    // the upstream could check the CHAP response only with the client's own
    // Request Authenticator
    EXPECT_EQ(reply.code, "Access-Accept") << dump(reply) << service_->log();
    const auto received = received_from(*upstream_, "frank");
    ASSERT_EQ(received.size(), 1u) << upstream_->output();
    // first_sent() gives the value radclient put in its request. The octets have to arrive
    // unchanged, as the upstream cannot check an altered hash.
    ASSERT_TRUE(reply.first_sent("CHAP-Password").has_value()) << dump(reply);
    EXPECT_EQ(received[0].values("CHAP-Password"), std::vector<std::string>{*reply.first_sent("CHAP-Password")});
    EXPECT_EQ(received[0].first("User-Password"), std::nullopt);
    EXPECT_TRUE(service_->log_has(
        "ProxyAppend - Korvel Authentication Proxy received non-PAP request. Unable to use AppendMode."));
    EXPECT_THAT(init_emails("frank"), ElementsAre("frank@example.com"));
}

// Proxy-State goes upstream and comes back in its reply. Copying that reply and also adding the
// client's own value would put it in the accept twice.
TEST_F(RequestProxyingTest, FinalAcceptCarriesTheUpstreamAttributesAndTheClientsProxyStateOnce) {
    start();
    const auto reply = send_to("Proxy", pap("grace", "secret", ", Proxy-State = 0x6b6f7276656c"));
    ASSERT_EQ(reply.code, "Access-Accept") << dump(reply) << service_->log();
    // Each value is compared as a whole list, so a doubled attribute fails as well as a lost one.
    EXPECT_EQ(reply.values("Reply-Message"), std::vector<std::string>{"Hello grace"});
    EXPECT_EQ(reply.values("Class"), std::vector<std::string>{"0x616263"});
    EXPECT_EQ(reply.values("Session-Timeout"), std::vector<std::string>{"3600"});
    EXPECT_EQ(reply.values("Proxy-State"), std::vector<std::string>{"0x6b6f7276656c"}) << dump(reply);
    // Proxy-State has to follow the attributes taken from the upstream.
    EXPECT_EQ(names_of(reply).back(), "Proxy-State") << dump(reply);
    // The upstream's reply had a Message-Authenticator too; the client must get exactly one.
    EXPECT_EQ(reply.values("Message-Authenticator").size(), 1u) << dump(reply);
    // the upstream saw the client's Proxy-State and echoed it
    const auto received = received_from(*upstream_, "grace");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].values("Proxy-State"), std::vector<std::string>{"0x6b6f7276656c"});
}

// An attribute the service cannot name does not spoil the login: it is left out and logged, and
// the known ones still get through.
TEST_F(RequestProxyingTest, UpstreamAttributeUnknownToTheDictionaryDoesNotReachTheFinalAccept) {
    start();
    const auto reply = send_to("Proxy", pap("heidi", "secret"));
    ASSERT_EQ(reply.code, "Access-Accept") << dump(reply) << service_->log();
    EXPECT_EQ(reply.values("Reply-Message"), std::vector<std::string>{"Hello heidi"});
    EXPECT_EQ(reply.values("Cisco-AVPair"), std::vector<std::string>{}) << dump(reply);
    // The pattern ends at the bracket, so the list of names after it is not checked here.
    EXPECT_TRUE(service_->log_has("Proxy - Got unrecognized RADIUS attributes while creating a response packet: ["))
        << service_->log();
}

// Four servers cover both settings in both ways of asking. With the check on, the plain exchange
// rejects the user, while the forwarding one drops the reply and the client hears nothing. With it
// off, both continue to the second factor.
TEST_F(RequestProxyingTest, UpstreamReplyWithoutMessageAuthenticator) {
    start(false);
    struct Row {
        std::string server;
        std::string username;
        std::string code;  ///< "": no answer at all
        std::string line;
    };
    // Each row has its own user, so that the init requests counted by name belong to that row
    // alone.
    const std::vector<Row> rows = {
        {"Plain", "alice", "Access-Reject",
         "Received no Message-Authenticator in the response from the RADIUS server. Rejecting access as "
         "`force_message_authenticator` is set to true."},
        {"Proxy", "bob", "",
         "Received no Message-Authenticator in the response from the RADIUS server. Dropping the packet, as "
         "force_message_authenticator is set to true."},
        {"PlainLax", "dave", "Access-Accept",
         "Received no Message-Authenticator in the response from the RADIUS server. Continuing as "
         "force_message_authenticator is set to false."},
        {"ProxyLax", "frank", "Access-Accept",
         "Received no Message-Authenticator in the response from the RADIUS server. Continuing as "
         "force_message_authenticator is set to false."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.server);
        // Where silence is expected, radclient has to run into its timeout, so 2 s keep the test
        // short. The other rows get the full wait.
        const auto reply = send_to(row.server, pap(row.username, "secret"), row.code.empty() ? 2s : test::WAIT_LIMIT);
        EXPECT_EQ(reply.code, row.code) << dump(reply) << service_->log();
        EXPECT_TRUE(service_->log_has(row.server + " - " + row.line)) << service_->log();
        // A reply that was refused or dropped must not lead to the second factor, even though the
        // password was right.
        EXPECT_EQ(init_emails(row.username).size(), row.code == "Access-Accept" ? 1u : 0u);
    }
}

// A relayed challenge or reject answers the client's request, so it needs a Message-Authenticator
// made for that exchange, whether or not the upstream's reply had one.
TEST_F(RequestProxyingTest, RelayedRepliesCarryAValidMessageAuthenticator) {
    for (const bool upstream_signs : {true, false}) {
        SCOPED_TRACE(upstream_signs ? "upstream reply with Message-Authenticator" : "upstream reply without");
        start(upstream_signs);
        // Without a Message-Authenticator from the upstream, "Proxy" would drop the reply and
        // leave nothing to look at, so the second round uses the server that goes on without it.
        const std::string server = upstream_signs ? "Proxy" : "ProxyLax";
        struct Row {
            std::string attributes;
            std::string code;
        };
        for (const Row& row :
             {Row{pap("chuck", "secret"), "Access-Challenge"}, Row{pap("dave", "wrong"), "Access-Reject"}}) {
            // radclient drops a reply whose Message-Authenticator does not verify
            const auto reply = send_to(server, row.attributes);
            EXPECT_EQ(reply.code, row.code) << dump(reply) << service_->log();
            // Exactly one: none may be missing when the upstream sent none, and the upstream's own
            // may not stand beside the new one.
            EXPECT_EQ(reply.values("Message-Authenticator").size(), 1u) << dump(reply);
        }
        // Needed before the next start(): port() hands out the same ports again, and assigning a
        // new process would start it while the old one still holds them. The service goes first,
        // as in the fixture's own destruction.
        service_.reset();
        upstream_.reset();
    }
}

}  // namespace
}  // namespace korvel
