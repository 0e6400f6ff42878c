/*
 * Drives the second factor against an emulated service, from the opening of a transaction over the
 * event channel to the final answer. A typical test scripts the emulator for one username, starts
 * a login, turns the loop until the replier is answered, and then checks the answer, the log and
 * the transactions seen by the emulator. Users of one authenticator share its channel, its table
 * of logins in flight and the blocker that follows an answer, so tables use a fresh username in
 * each row. The emulator has to be scripted before the login that depends on it starts.
 */
#include "auth/korvel_authenticator.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/second_factor_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel::test {
namespace {

// Text sent along with the reject when the channel goes away under a waiting login. Denials and
// timeouts carry no message, so it also tells the two kinds of reject apart.
const std::string TERMINATED = "Connection with Korvel was terminated. Try again later.";

using KorvelAuthenticatorTest = SecondFactorTest;

TEST_F(KorvelAuthenticatorTest, ApprovedPushIsAcceptedOnce) {
    auto authenticator = make_authenticator();
    auto replier = start(*authenticator, "alice");
    ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
    // Keeps the loop turning after the answer, so that a second answer would be recorded and make
    // accepted_once fail.
    run_for(200ms);
    EXPECT_TRUE(replier->accepted_once());
    EXPECT_EQ(replier->only_message(), std::nullopt);
    EXPECT_TRUE(has(LogLevel::DEBUG, "User alice has 10 seconds left to finish 2FA."));
    EXPECT_TRUE(has(LogLevel::INFO, "User: alice started 2fa."));
    EXPECT_TRUE(logger->has_containing(LogLevel::INFO, "Transaction ID: "));
    EXPECT_TRUE(has(LogLevel::INFO, "User: alice has confirmed their identity using 2FA. Access granted."));
    // The entry of the login has to be gone once it is answered, or the user would still count as
    // being in flight.
    EXPECT_EQ(authenticator->in_flight_count(), 0u);
    // the channel is subscribed before the method starts, and only one transaction was opened
    EXPECT_EQ(emulator().transactions("alice").size(), 1u);
}

// Runs one login per outcome and checks the whole counter array, so an outcome counted under two
// labels fails as well as one that is not counted.
TEST_F(KorvelAuthenticatorTest, EveryOutcomeIsCountedOnceWithItsDuration) {
    struct Row {
        std::string username;
        nlohmann::json behaviour;
        AuthenticatorSettings settings;
        std::string typed;
        SecondFactorOutcome outcome;
    };
    const auto with = [](std::chrono::milliseconds timeout, FailMode fail_mode, std::string api) {
        AuthenticatorSettings settings;
        settings.auth_timeout = timeout;
        settings.fail_mode = fail_mode;
        settings.api_url = std::move(api);
        return settings;
    };
    const std::string down = test::closed_url();
    // The fail mode in a row is the opposite of the expected result wherever the service can be
    // reached: approvals and bypasses run with DENY, denials and timeouts with BYPASS. A fail mode
    // applied by mistake would therefore change the outcome. The last two rows take the API away,
    // and there the fail mode decides.
    const std::vector<Row> rows = {
        {"ann", {{"outcome", "approve"}}, with(10s, FailMode::DENY, ""), "", SecondFactorOutcome::APPROVED},
        {"dan", {{"outcome", "deny"}}, with(10s, FailMode::BYPASS, ""), "", SecondFactorOutcome::DENIED},
        {"eve", {{"outcome", "expire"}}, with(10s, FailMode::BYPASS, ""), "", SecondFactorOutcome::TIMED_OUT},
        {"tim", {{"outcome", "none"}}, with(300ms, FailMode::BYPASS, ""), "", SecondFactorOutcome::TIMED_OUT},
        {"cod", {}, with(10s, FailMode::BYPASS, ""), "654321", SecondFactorOutcome::DENIED},
        {"byp", {{"init", "bypass"}}, with(10s, FailMode::DENY, ""), "", SecondFactorOutcome::BYPASSED},
        {"fob", {}, with(10s, FailMode::BYPASS, down), "", SecondFactorOutcome::FAIL_MODE_BYPASS},
        {"fod", {}, with(10s, FailMode::DENY, down), "", SecondFactorOutcome::FAIL_MODE_DENY},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.username);
        // Rows with {} hold a JSON null, for which empty() is true. Such a user keeps the default
        // behaviour of the emulator.
        if (!row.behaviour.empty()) emulator().set_user(row.username, row.behaviour);
        AuthenticatorSettings settings = row.settings;
        // Fresh metrics for each row start at zero, which is why the checks can ask for exactly 1
        // and 0 instead of differences. They must be set before the authenticator is made from
        // these settings.
        settings.metrics = std::make_shared<ServerMetrics>("s");
        auto authenticator = make_authenticator(settings);
        auto replier = start(*authenticator, row.username, row.typed);
        ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
        run_for(50ms);
        // Uses the enum value as the index of the counter, so the outcomes have to be numbered
        // from 0 without gaps and in the order of the array.
        for (std::size_t i = 0; i < SECOND_FACTOR_OUTCOME_COUNT; ++i) {
            const auto outcome = static_cast<SecondFactorOutcome>(i);
            EXPECT_EQ(settings.metrics->second_factor[i], outcome == row.outcome ? 1u : 0u) << label_of(outcome);
        }
        // One login leaves one duration sample, whichever way it ended, including the fail mode
        // rows that never got a transaction.
        EXPECT_EQ(settings.metrics->second_factor_seconds.count(), 1u);
    }
}

TEST_F(KorvelAuthenticatorTest, DenialExpiryAndTimeoutReject) {
    struct Row {
        std::string username;
        std::string outcome;
        std::chrono::milliseconds auth_timeout;
        std::string line;
    };
    // The first two rows end through an event of the service well within 10 s, the third through
    // the local timeout of 300 ms because nobody answers. The two spaces before "eve" belong to
    // the expected log line.
    const std::vector<Row> rows = {
        {"dan", "deny", 10s, "User dan denied 2FA. Access denied."},
        {"eve", "expire", 10s, "Transaction expired for user  eve, ending reject response back to the user."},
        {"tim", "none", 300ms, "User tim did not manage to perform 2FA in time. Denying access."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.username);
        emulator().set_user(row.username, {{"outcome", row.outcome}});
        AuthenticatorSettings settings;
        settings.auth_timeout = row.auth_timeout;
        auto authenticator = make_authenticator(settings);
        auto replier = start(*authenticator, row.username);
        ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
        run_for(100ms);
        EXPECT_TRUE(replier->rejected_once());
        EXPECT_EQ(replier->only_message(), std::nullopt);
        EXPECT_TRUE(has(LogLevel::INFO, row.line)) << logger->dump();
    }
}

// A reject by timeout leaves the channel open, so a late approval still arrives. It must be
// recognised as late and dropped, because the front end already has its answer.
TEST_F(KorvelAuthenticatorTest, ConfirmationAfterTheTimeoutIsIgnored) {
    emulator().set_user("late", {{"outcome", "none"}});
    AuthenticatorSettings settings;
    settings.auth_timeout = 300ms;
    auto authenticator = make_authenticator(settings);
    auto replier = start(*authenticator, "late");
    ASSERT_TRUE(run_until([&] { return replier->answered(); }));
    emulator().outcome("late", "approve");
    const std::string ignored = "Detected a user accepting 2FA after authentication timeout. Ignoring the request.";
    // The event travels over the socket, so the test waits for the log line. Checking the replier
    // before that would prove nothing.
    ASSERT_TRUE(run_until([&] { return logger->count(ignored) == 1; })) << logger->dump();
    EXPECT_TRUE(replier->rejected_once());
}

TEST_F(KorvelAuthenticatorTest, AppendedCodesAreConfirmedOrRefused) {
    const std::string right_otp = emulator().control("GET", "/defaults")["otp"];
    std::string wrong_otp = right_otp;
    // Changes just the last character, to 'b' if it was 'c' and to 'c' otherwise. An OTP ending in
    // "k" then ends in "c": it keeps its length and is still taken for a Yubikey OTP, but it no
    // longer matches.
    wrong_otp.back() = wrong_otp.back() == 'c' ? 'b' : 'c';
    struct Row {
        std::string username;
        std::string typed;
        bool accepted;
        std::string line;
    };
    // The typed text alone selects the method: six digits are handled as totp and the long text as
    // yotp, as the two lines checked after the loop show. The reject line names the kind of code
    // that failed.
    const std::vector<Row> rows = {
        {"code-ok", "123456", true, "User: code-ok has confirmed their identity using 2FA. Access granted."},
        {"code-bad", "654321", false, "User code-bad provided an incorrect Mobile Passcode."},
        {"otp-ok", right_otp, true, "User: otp-ok has confirmed their identity using 2FA. Access granted."},
        {"otp-bad", wrong_otp, false, "User otp-bad provided an incorrect Yubikey OTP."},
    };
    // nobody approves anything: an accept can only come from the confirmed code
    emulator().set_defaults({{"outcome", "none"}});
    // One authenticator serves the four rows. Each has its own username, since the blocker left by
    // one answer would reject the next attempt of the same user.
    auto authenticator = make_authenticator();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.username);
        auto replier = start(*authenticator, row.username, row.typed);
        ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
        run_for(100ms);
        EXPECT_EQ(replier->accepted_once(), row.accepted);
        EXPECT_EQ(replier->rejected_once(), !row.accepted);
        EXPECT_TRUE(has(LogLevel::INFO, row.line)) << logger->dump();
    }
    EXPECT_TRUE(has(LogLevel::INFO, "Append mode with method: totp detected."));
    EXPECT_TRUE(has(LogLevel::INFO, "Append mode with method: yotp detected."));
}

TEST_F(KorvelAuthenticatorTest, AnswersOfTheTransactionInit) {
    struct Row {
        std::string init;
        bool accepted;
        LogLevel level;
        std::string line;
    };
    // In these rows the init response itself decides the login, so no method is started. A user
    // who still waits for approval is rejected through an exception, hence the ERROR level and the
    // line in the form Name('text').
    const std::vector<Row> rows = {
        {"bypass", true, LogLevel::INFO, "User init-bypass bypassed."},
        {"denied", false, LogLevel::INFO, "Access denied for user: init-denied"},
        {"waiting", false, LogLevel::ERROR, "KorvelUserNotApprovedException('User not approved by admin.')"},
    };
    auto authenticator = make_authenticator();
    for (const auto& row : rows) {
        // The username is built from the init value, "init-" and "bypass" giving "init-bypass",
        // which is the name the expected lines contain.
        const std::string username = "init-" + row.init;
        SCOPED_TRACE(username);
        emulator().set_user(username, {{"init", row.init}});
        auto replier = start(*authenticator, username);
        ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
        EXPECT_EQ(replier->accepted_once(), row.accepted);
        EXPECT_EQ(replier->rejected_once(), !row.accepted);
        EXPECT_TRUE(has(row.level, row.line)) << logger->dump();
    }
}

TEST_F(KorvelAuthenticatorTest, NextMethodIsTriedWhenThePushCannotBeSent) {
    emulator().set_user("nopush", {{"pushFails", true}});
    AuthenticatorSettings settings;
    // The order of the list is the order of the attempts: push comes first and fails, then email
    // is tried. With push alone there would be nothing to fall back to.
    settings.auth_methods = {AuthMethod::PUSH, AuthMethod::EMAIL};
    auto authenticator = make_authenticator(settings);
    auto replier = start(*authenticator, "nopush");
    ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
    EXPECT_TRUE(replier->accepted_once());
    EXPECT_TRUE(has(LogLevel::WARNING,
                    "Korvel: Error occurred while authenticating user nopush with method: push. Trying next method: "
                    "email"));
    // The first transaction of the user carries the email method, so the fallback stays within the
    // transaction that was already opened.
    EXPECT_EQ(emulator().transactions("nopush").at(0)["method"], "email");
}

TEST_F(KorvelAuthenticatorTest, MethodsTheServiceDoesNotOfferReject) {
    // The service offers email while the authenticator is set up for push, as the list in the log
    // line shows. No configured method is left, and the login is rejected instead of being
    // switched to a method that nobody configured.
    emulator().set_user("mailonly", {{"methods", {"email"}}});
    auto authenticator = make_authenticator();
    auto replier = start(*authenticator, "mailonly");
    ASSERT_TRUE(run_until([&] { return replier->answered(); }));
    EXPECT_TRUE(replier->rejected_once());
    EXPECT_TRUE(has(LogLevel::ERROR,
                    "KorvelAuthenticationMethodNotAllowedException('Korvel: User mailonly is not able to perform 2FA. "
                    "Auth method(s) ['push'] not allowed.')"))
        << logger->dump();
}

TEST_F(KorvelAuthenticatorTest, FailModeAppliesToAnUnusableService) {
    // A 503 with a JSON body. The body matters: the same status with a body that is not JSON is
    // handled as an API error and does not reach the fail mode, as the test after this one checks.
    const nlohmann::json init_503 = {
        {"paths", {{"/api/transaction/init", {{"status", 503}, {"body", {{"message", "down"}}}}}}}};
    struct Row {
        std::string name;
        FailMode fail_mode;
        bool channel_down;
        bool api_down;
        nlohmann::json behaviour;
        std::string reason;
        std::string cause_line;  ///< part of the line written before the fail mode
    };
    // Three ways to be unusable, each with both fail modes: the event channel refuses, the API
    // refuses, or the API answers 503. The reason in the fail mode line differs for each, so a
    // failure reported at the wrong stage is noticed.
    const std::vector<Row> rows = {
        {"chan-bypass", FailMode::BYPASS, true, false, {}, "Connection error with the socket",
         "Error occurred while connecting to the Korvel socket. ConnectionFailure('"},
        {"chan-deny", FailMode::DENY, true, false, {}, "Connection error with the socket",
         "Error occurred while connecting to the Korvel socket. ConnectionFailure('"},
        {"api-bypass", FailMode::BYPASS, false, true, {}, "Connection error",
         "Connection error occurred while connecting to Korvel API: "},
        {"api-deny", FailMode::DENY, false, true, {}, "Connection error",
         "Connection error occurred while connecting to Korvel API: "},
        {"json503-bypass", FailMode::BYPASS, false, false, init_503, "503 status code.",
         "Received a 503 status code from the Korvel API."},
        {"json503-deny", FailMode::DENY, false, false, init_503, "503 status code.",
         "Received a 503 status code from the Korvel API."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The {} in a row is a JSON null, and set_user is skipped for it. Only the 503 rows script
        // the emulator.
        if (!row.behaviour.is_null()) emulator().set_user(row.name, row.behaviour);
        AuthenticatorSettings settings;
        settings.fail_mode = row.fail_mode;
        // Just one of the two addresses is replaced. The other keeps pointing at a working
        // service, so the row tests a single failure.
        if (row.channel_down) settings.socket_url = closed_url();
        if (row.api_down) settings.api_url = closed_url();
        auto authenticator = make_authenticator(settings);
        auto replier = start(*authenticator, row.name);
        ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
        const bool bypass = row.fail_mode == FailMode::BYPASS;
        EXPECT_EQ(replier->accepted_once(), bypass);
        EXPECT_EQ(replier->rejected_once(), !bypass);
        const std::string line = bypass ? "Fail mode triggered. Bypassing user " + row.name + ". Reason: " + row.reason
                                        : "Fail mode triggered. Denying access for user " + row.name +
                                              ". Reason: " + row.reason;
        EXPECT_TRUE(has(LogLevel::WARNING, line)) << logger->dump();
        // The 503 line is logged as a warning and the connection failures as errors. The start of
        // the expected text picks the level.
        EXPECT_TRUE(logger->has_containing(row.cause_line.starts_with("Received") ? LogLevel::WARNING : LogLevel::ERROR,
                                           row.cause_line))
            << logger->dump();
    }
}

TEST_F(KorvelAuthenticatorTest, ServerErrorWithoutJsonRejectsWithoutFailMode) {
    emulator().set_user("html", {{"paths",
                                  {{"/api/transaction/init",
                                    {{"status", 503}, {"bodyText", "<html>down</html>"}}}}}});
    // With bypass, a fail mode that took effect would accept the login. The reject checked below
    // therefore shows that it was not applied.
    auto authenticator = make_authenticator();  // fail mode bypass
    auto replier = start(*authenticator, "html");
    ASSERT_TRUE(run_until([&] { return replier->answered(); }));
    EXPECT_TRUE(replier->rejected_once());
    EXPECT_TRUE(has(LogLevel::ERROR,
                    "KorvelApiException('Cannot decode the response from the Korvel API. Response status: 503')"))
        << logger->dump();
    EXPECT_FALSE(logger->has_containing(LogLevel::WARNING, "Fail mode triggered."));
}

TEST_F(KorvelAuthenticatorTest, SecondRequestOfAUserInFlightGetsNoAnswer) {
    emulator().set_user("busy", {{"outcome", "none"}});
    AuthenticatorSettings settings;
    // Long enough that the 5.5 seconds added to the clock below do not bring the first login to
    // its timeout.
    settings.auth_timeout = 90s;
    auto authenticator = make_authenticator(settings);
    auto first = start(*authenticator, "busy");
    // The first login must have its method started before the second comes, so that the single
    // transaction counted at the end is surely its own.
    ASSERT_TRUE(run_until_method_started("busy"));
    // Of the 90 seconds 84.5 are left after this. With the 3 seconds of the blocker that makes
    // 87.5, reported as 87. The half second keeps the result at 87 even though a little real time
    // passes too.
    advance_clock(5500ms);
    auto second = start(*authenticator, "busy");
    run_for(300ms);
    EXPECT_FALSE(first->answered());
    EXPECT_FALSE(second->answered());
    EXPECT_TRUE(has(LogLevel::INFO,
                    "User busy is currently undergoing authentication. They need to wait 87 seconds for their "
                    "initial login to be rejected so that they can re-authenticate."))
        << logger->dump();
    EXPECT_EQ(emulator().transactions("busy").size(), 1u);
    // The authenticator is asked on the loop, where its state also changes. A user without a login
    // in flight or a blocker gets 0, which means that a start is possible now.
    on_loop([&] { EXPECT_EQ(authenticator->can_start_2fa_in("busy"), 87); });
    on_loop([&] { EXPECT_EQ(authenticator->can_start_2fa_in("nobody"), 0); });
}

TEST_F(KorvelAuthenticatorTest, AttemptsRightAfterAnAnswerAreRejectedAtOnce) {
    auto authenticator = make_authenticator();
    auto first = start(*authenticator, "quick");
    ASSERT_TRUE(run_until([&] { return first->answered(); }));
    ASSERT_TRUE(first->accepted_once());

    // Puts the retry inside the blocker that the answer left behind. The log still names 3
    // seconds, the same text that an attempt directly after an answer gets.
    advance_clock(1s);
    auto retry = start(*authenticator, "quick");
    run_for(50ms);
    EXPECT_TRUE(retry->rejected_once());
    EXPECT_TRUE(has(LogLevel::INFO,
                    "Response has been sent to user: quick. The user has to wait 3 seconds before they can "
                    "re-authenticate."));
    // Still one transaction, so the retry was rejected without asking the service.
    EXPECT_EQ(emulator().transactions("quick").size(), 1u);

    // the reject did not renew the blocker: 4 seconds after the answer a new login starts
    advance_clock(3s);
    // If the retry had renewed the blocker, it would have been set 1 second after the first answer
    // and would still hold now, 3 seconds later, with little to spare. The new login gets a
    // transaction of its own, the second one.
    auto later = start(*authenticator, "quick");
    ASSERT_TRUE(run_until([&] { return later->answered(); }));
    EXPECT_TRUE(later->accepted_once());
    EXPECT_EQ(emulator().transactions("quick").size(), 2u);
}

TEST_F(KorvelAuthenticatorTest, DroppedChannelRejectsEveryWaitingLoginOnce) {
    emulator().set_defaults({{"outcome", "none"}});
    auto authenticator = make_authenticator();
    std::vector<std::shared_ptr<RecordingReplier>> repliers;
    for (const std::string user : {"u1", "u2", "u3"}) repliers.push_back(start(*authenticator, user));
    // All three logins have to wait on the channel before it is dropped. One that is still
    // starting would take a different path.
    for (const std::string user : {"u1", "u2", "u3"}) ASSERT_TRUE(run_until_method_started(user));
    run_for(100ms);

    emulator().drop_sockets("close");
    ASSERT_TRUE(run_until([&] {
        return std::all_of(repliers.begin(), repliers.end(), [](const auto& r) { return r->answered(); });
    })) << logger->dump();
    // A login rejected by the drop must not be answered again by anything that arrives later.
    run_for(200ms);
    for (const auto& replier : repliers) {
        EXPECT_TRUE(replier->rejected_once());
        EXPECT_EQ(replier->only_message(), TERMINATED);
    }
    EXPECT_TRUE(has(LogLevel::DEBUG, "Connection with the Korvel API closed."));

    // no blocker: the user may start again at once, on a new connection
    emulator().set_defaults({{"outcome", "approve"}});
    // Reuses u1, who was rejected a moment ago. Unlike a final answer, the loss of the channel
    // says nothing about the user, so it must not lock them out.
    auto again = start(*authenticator, "u1");
    ASSERT_TRUE(run_until([&] { return again->answered(); })) << logger->dump();
    EXPECT_TRUE(again->accepted_once());
}

// Covers both states a login can be in when the loop stops: s1 waits for the user, s2 waits for
// the reply to its init call.
TEST_F(KorvelAuthenticatorTest, StopRejectsEveryWaitingLoginOnce) {
    emulator().set_defaults({{"outcome", "none"}});
    auto authenticator = make_authenticator();
    auto waiting = start(*authenticator, "s1");
    ASSERT_TRUE(run_until_method_started("s1"));
    // this one is still opening its transaction when the stop comes
    emulator().set_user("s2", {{"paths", {{"/api/transaction/init", {{"delayMs", 2000}}}}}});
    auto starting = start(*authenticator, "s2");
    // Much shorter than the 2000 ms delay of the init call, so s2 is still in the middle of it
    // when the stop comes.
    run_for(100ms);

    // The stop is requested first and run() then carries it out. The loop is not turned
    // afterwards, so both rejects have to be sent before run() returns.
    loop.stop();
    loop.run();
    for (const auto& replier : {waiting, starting}) {
        EXPECT_TRUE(replier->rejected_once());
        EXPECT_EQ(replier->only_message(), TERMINATED);
    }
    EXPECT_EQ(authenticator->in_flight_count(), 0u);
    EXPECT_FALSE(authenticator->connected());
}

TEST_F(KorvelAuthenticatorTest, ChannelClosesAfterItsLifetime) {
    emulator().set_user("idle", {{"outcome", "none"}});
    AuthenticatorSettings settings;
    // Short enough to expire while the login waits, but long enough for the method to start first,
    // which the checks before the expiry rely on.
    settings.socket_lifetime = 600ms;
    auto authenticator = make_authenticator(settings);
    auto replier = start(*authenticator, "idle");
    ASSERT_TRUE(run_until_method_started("idle"));
    EXPECT_FALSE(replier->answered());
    EXPECT_EQ(emulator().socket_count(), 1);

    // the lifetime is shorter than the authentication timeout: the waiting login is rejected
    ASSERT_TRUE(run_until([&] { return replier->answered(); }));
    EXPECT_TRUE(replier->rejected_once());
    EXPECT_EQ(replier->only_message(), TERMINATED);
    EXPECT_FALSE(authenticator->connected());
    // The emulator notices the closed socket a little later than the client, so the test waits for
    // the count instead of reading it once.
    EXPECT_TRUE(run_until([&] { return emulator().socket_count() == 0; }));
}

TEST_F(KorvelAuthenticatorTest, OneConnectServesEveryStartThatWaitsForIt) {
    emulator().set_defaults({{"outcome", "none"}});
    auto authenticator = make_authenticator();
    std::vector<std::shared_ptr<RecordingReplier>> repliers;
    // The three starts are made in one callback, so the loop cannot complete the connect between
    // them. The second and third have to join the connect that the first began.
    on_loop([&] {
        for (const std::string user : {"c1", "c2", "c3"}) {
            repliers.push_back(RecordingReplier::make(user));
            authenticator->authenticate(user + "@example.com", repliers.back(), AppendMode::from_method_str(""));
        }
    });
    for (const std::string user : {"c1", "c2", "c3"}) ASSERT_TRUE(run_until_method_started(user));
    // One log line and one socket for three logins. A connect per login would show up in both
    // numbers.
    EXPECT_EQ(logger->count("Connecting to the socket..."), 1u);
    EXPECT_EQ(emulator().socket_count(), 1);
}

TEST_F(KorvelAuthenticatorTest, EveryStartWaitingForAFailedConnectAppliesTheFailMode) {
    AuthenticatorSettings settings;
    settings.socket_url = closed_url();
    settings.fail_mode = FailMode::DENY;
    auto authenticator = make_authenticator(settings);
    std::vector<std::shared_ptr<RecordingReplier>> repliers;
    // Both starts are made before the failure can be delivered, so the single connect attempt has
    // two logins to answer.
    on_loop([&] {
        for (const std::string user : {"f1", "f2"}) {
            repliers.push_back(RecordingReplier::make(user));
            authenticator->authenticate("", repliers.back(), AppendMode::from_method_str(""));
        }
    });
    ASSERT_TRUE(run_until([&] { return repliers[0]->answered() && repliers[1]->answered(); }));
    EXPECT_EQ(logger->count("Connecting to the socket..."), 1u);
    // The connect is shared but the fail mode is applied per login, so each user has a line of
    // their own.
    for (const std::string user : {"f1", "f2"}) {
        EXPECT_TRUE(has(LogLevel::WARNING,
                        "Fail mode triggered. Denying access for user " + user +
                            ". Reason: Connection error with the socket"));
    }
    EXPECT_TRUE(repliers[0]->rejected_once());
    EXPECT_TRUE(repliers[1]->rejected_once());
}

TEST_F(KorvelAuthenticatorTest, EveryStartWaitingForAChannelFailingTlsIsRejectedWhateverTheFailMode) {
    // a certificate from a CA that nobody trusts
    const TestPki pki = make_test_pki("DNS:localhost");
    // Declared before the emulator that uses its files. Locals are destroyed in reverse order, so
    // the directory outlives the emulator.
    TempDir dir;
    MfaEmulatorRunner untrusted({"--tls-cert", dir.write("server.pem", pki.server_cert).string(), "--tls-key",
                                 dir.write("server.key", pki.server_key).string()});
    AuthenticatorSettings settings;
    settings.socket_url = "https://localhost:" + std::to_string(untrusted.https_port());
    // Bypass would let both users in if a TLS failure were treated like an unreachable service.
    // The rejects below prove the difference.
    settings.fail_mode = FailMode::BYPASS;
    auto authenticator = make_authenticator(settings);
    std::vector<std::shared_ptr<RecordingReplier>> repliers;
    on_loop([&] {
        for (const std::string user : {"t1", "t2"}) {
            repliers.push_back(RecordingReplier::make(user));
            authenticator->authenticate("", repliers.back(), AppendMode::from_method_str(""));
        }
    });
    ASSERT_TRUE(run_until([&] { return repliers[0]->answered() && repliers[1]->answered(); })) << logger->dump();
    run_for(100ms);
    EXPECT_EQ(logger->count("Connecting to the socket..."), 1u);
    // Compared as a prefix, since the text after "certificate verify failed: " comes from the TLS
    // library and may vary.
    const std::string tls_error = "Error occurred while connecting to the Korvel socket. TlsFailure('Cannot connect to " +
                                  settings.socket_url + "/ws/socket.io/: TLS handshake with localhost:" +
                                  std::to_string(untrusted.https_port()) + " failed: certificate verify failed: ";
    const auto lines = logger->lines();
    // Two error lines against one connect: the failure of the shared attempt is reported once for
    // each login that waited for it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto& line) {
                                return line.level == LogLevel::ERROR && line.message.starts_with(tls_error);
                            }),
              2)
        << logger->dump();
    for (std::size_t i = 0; i < repliers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(repliers[i]->rejected_once());
        EXPECT_EQ(repliers[i]->only_message(), std::nullopt);
        // The repliers were added in the order t1, t2, so index 0 belongs to user t1.
        EXPECT_TRUE(has(LogLevel::WARNING, "Denying access for user t" + std::to_string(i + 1) +
                                               ": the fail mode does not apply to a TLS failure."));
    }
    EXPECT_FALSE(logger->has_containing(LogLevel::WARNING, "Fail mode triggered")) << logger->dump();
    EXPECT_EQ(authenticator->in_flight_count(), 0u);
    EXPECT_TRUE(untrusted.all_transactions().empty());
    // a final reject: the blocker holds the next attempt
    auto again = start(*authenticator, "t1");
    // Checked without turning the loop again, because a blocked attempt is rejected directly in
    // the start.
    EXPECT_TRUE(again->rejected_once());
    EXPECT_TRUE(has(LogLevel::INFO,
                    "Response has been sent to user: t1. The user has to wait 3 seconds before they can re-authenticate."));
}

TEST_F(KorvelAuthenticatorTest, TimeoutThatFallsDueDuringASlowStartIsAppliedAfterIt) {
    // the method start answers after the timeout
    emulator().set_user("slow", {{"outcome", "none"},
                                 {"paths", {{"/api/transaction/methodSSH", {{"delayMs", 800}}}}}});
    // the start ends in an answer of its own: no timeout after it
    emulator().set_user("slowbypass", {{"init", "bypass"},
                                       {"paths", {{"/api/transaction/init", {{"delayMs", 800}}}}}});
    AuthenticatorSettings settings;
    // Falls due at 200 ms, while both users are still in calls that take 800 ms.
    settings.auth_timeout = 200ms;
    auto authenticator = make_authenticator(settings);
    auto slow = start(*authenticator, "slow");
    auto bypassed = start(*authenticator, "slowbypass");
    run_for(500ms);
    // At 500 ms the timeout is past and the calls are still running. Neither login may be answered
    // yet: the result of the start is awaited first, and then decides whether the timeout still
    // matters.
    EXPECT_FALSE(slow->answered());
    EXPECT_FALSE(bypassed->answered());

    ASSERT_TRUE(run_until([&] { return slow->answered() && bypassed->answered(); })) << logger->dump();
    run_for(100ms);
    EXPECT_TRUE(slow->rejected_once());
    EXPECT_TRUE(has(LogLevel::INFO, "User slow did not manage to perform 2FA in time. Denying access."));
    EXPECT_TRUE(bypassed->accepted_once());
    // The bypass accepted the login although it came after the 200 ms. A timeout applied as well
    // would have meant a second answer.
    EXPECT_FALSE(has(LogLevel::INFO, "User slowbypass did not manage to perform 2FA in time. Denying access."));
}

// Feeds broken events to a waiting login and checks after each that it still waits. Ending it on
// such an event would let a garbled message deny a user.
TEST_F(KorvelAuthenticatorTest, MalformedEventsAreIgnored) {
    emulator().set_user("odd", {{"outcome", "none"}});
    auto authenticator = make_authenticator();
    auto replier = start(*authenticator, "odd");
    ASSERT_TRUE(run_until_method_started("odd"));
    const std::string tid = emulator().transactions("odd").at(0)["tid"];
    // Channel names consist of a prefix, a dot and the transaction id. The rows vary these parts,
    // and the rows about the data keep the valid channel so that the data alone is at fault.
    const std::string channel = "transactionConfirmation." + tid;
    using nlohmann::json;
    struct Row {
        std::string what;
        std::string name;
        json args;
    };
    // The nested row holds 100000 opening brackets followed by as many closing ones, so the
    // brackets match and the depth is the problem. The last row is well formed but names a
    // transaction that does not belong to this login.
    const std::vector<Row> rows = {
        {"no arguments", "transactionDenied", json::array()},
        {"channel not text", "transactionDenied", json::array({42, json::object()})},
        {"event not an object", "transactionDenied", json::array({channel, "x"})},
        {"channel without a dot", "transactionDenied", json::array({"transactionConfirmation", json::object()})},
        {"empty transaction id", "transactionExpired", json::array({"transactionConfirmation.", json::object()})},
        {"data not JSON", "transactionConfirmed", json::array({channel, {{"data", "{not json"}}})},
        {"data JSON not an object", "transactionConfirmed", json::array({channel, {{"data", "[1, 2]"}}})},
        {"data not text", "transactionConfirmed", json::array({channel, {{"data", {{"token", "t"}}}}})},
        {"token not text", "transactionConfirmed", json::array({channel, {{"data", "{\"token\": 5}"}}})},
        {"data nested too deep", "transactionConfirmed",
         json::array({channel, {{"data", std::string(100000, '[') + std::string(100000, ']')}}})},
        {"another transaction", "transactionDenied", json::array({"transactionConfirmation.other", json::object()})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Calls the handler directly instead of going through the socket, so the event has been
        // handled when the checks below run.
        on_loop([&] { authenticator->on_event(row.name, row.args); });
        EXPECT_FALSE(replier->answered());
        EXPECT_EQ(authenticator->in_flight_count(), 1u);
    }

    // a well-formed confirmation without a token ends the login
    on_loop([&] { authenticator->on_event("transactionConfirmed", json::array({channel, json::object()})); });
    EXPECT_TRUE(replier->rejected_once());
    EXPECT_TRUE(has(LogLevel::ERROR, "Received no access token for transaction with id: " + tid +
                                         ". This is an unexpected state, please contact support. Access denied."));
}

TEST_F(KorvelAuthenticatorTest, CredentialsThatAreNotConfirmedReject) {
    // The user approves in each row, and the step after that fails: an empty object, a status
    // other than OK, a 404 and a redirect. They end in the same log line, so the redirect does not
    // lead to a confirmation either.
    const std::vector<std::pair<std::string, nlohmann::json>> rows = {
        {"cred-empty", {{"credentials", nlohmann::json::object()}}},
        {"cred-error", {{"credentials", {{"status", "ERROR"}}}}},
        {"cred-404", {{"paths", {{"/api/transaction/credentials", {{"status", 404}, {"body", {{"message", "no"}}}}}}}}},
        {"cred-302", {{"paths", {{"/api/transaction/credentials", {{"redirect", "http://elsewhere/"}}}}}}},
    };
    auto authenticator = make_authenticator();
    for (const auto& [username, behaviour] : rows) {
        SCOPED_TRACE(username);
        emulator().set_user(username, behaviour);
        auto replier = start(*authenticator, username);
        ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
        EXPECT_TRUE(replier->rejected_once());
        EXPECT_TRUE(has(LogLevel::ERROR, "Cannot finalize transaction for user: " + username +
                                             ". Error was: The Korvel API did not confirm the credentials (status "
                                             "is not OK)."))
            << logger->dump();
    }
}

TEST_F(KorvelAuthenticatorTest, LoginAnsweredWhileItsCredentialsAreFetchedIsNotAnsweredAgain) {
    // The delay opens a gap between the approval and the confirmed credentials, and the channel is
    // dropped inside it.
    emulator().set_user("fetch", {{"paths", {{"/api/transaction/credentials", {{"delayMs", 1000}}}}}});
    auto authenticator = make_authenticator();
    auto replier = start(*authenticator, "fetch");
    // Waits until the emulator has seen the credentials request. Dropping the channel earlier
    // would test an ordinary waiting login instead.
    ASSERT_TRUE(run_until([&] { return !emulator().requests("/api/transaction/credentials").empty(); }))
        << logger->dump();
    emulator().drop_sockets("close");
    ASSERT_TRUE(run_until([&] { return replier->answered(); }));
    // Longer than the 1000 ms delay, so the credentials do come back after the reject. Their
    // success must not lead to an accept or to the "Access granted." line.
    run_for(1500ms);
    EXPECT_TRUE(replier->rejected_once());
    EXPECT_EQ(replier->only_message(), TERMINATED);
    EXPECT_FALSE(logger->has_containing(LogLevel::INFO, "Access granted."));
}

}  // namespace
}  // namespace korvel::test

namespace korvel::test {
namespace {

// Discards the log, so hundreds of logins do not fill the recording logger. Since it reports every
// level as disabled, callers that ask first can skip building their messages.
class NullLogger : public AbstractLogger {
public:
    void log(LogLevel, std::string_view) override {}
    void log_with_trace(LogLevel, std::string_view, const std::exception_ptr&) override {}
    bool is_enabled_for(LogLevel) const override { return false; }
};

// Thousands at once, and the memory each waiting login costs, are measured by
// bench_nocred_logins: with thousands, the MFA calls queue for longer than
// their time limit on a loaded machine, and the logins are rightly rejected.
TEST_F(KorvelAuthenticatorTest, HundredsOfLoginsWaitAtOnceWithoutAnAnswer) {
    constexpr int LOGINS = 300;
    emulator().set_defaults({{"outcome", "none"}});
    auto quiet = std::make_shared<NullLogger>();
    auto client = std::make_shared<KorvelClient>(emulator().url(), MfaEmulatorRunner::TOKEN,
                                                 MfaEmulatorRunner::SECRET, quiet);
    auto authenticator = KorvelAuthenticator::create(loop, emulator().url(), client, 300s, 600s, FailMode::DENY,
                                                     {AuthMethod::PUSH}, quiet, false);
    // Opens the channel before the crowd arrives. This login stays in flight like the others,
    // which is why the totals below are LOGINS + 1, that is 301.
    auto first = start(*authenticator, "warm-up");
    ASSERT_TRUE(run_until_method_started("warm-up"));

    std::vector<std::shared_ptr<RecordingReplier>> repliers;
    repliers.reserve(LOGINS);
    for (int i = 0; i < LOGINS; ++i) repliers.push_back(RecordingReplier::make("user-" + std::to_string(i)));
    // Starts the 300 logins in one callback, so they are all pending before the loop handles the
    // first reply.
    on_loop([&] {
        for (const auto& replier : repliers)
            authenticator->authenticate("", replier, AppendMode::from_method_str(""));
    });
    // every login waits once the emulator has started all the methods; on a
    // loaded machine that takes as long as it takes, so the wait ends only
    // when the count stops moving for a minute. The loop stands still while
    // the emulator is asked, so it is asked seldom.
    const auto started = [&] {
        const auto transactions = emulator().all_transactions();
        // The method of a transaction becomes a string once it is started. Transactions that are
        // merely opened are not counted.
        return std::count_if(transactions.begin(), transactions.end(),
                             [](const auto& tx) { return tx["method"].is_string(); });
    };
    long count = 0;
    // Each round takes 2 seconds, so 30 rounds without progress end the wait after about a minute.
    // Any change of the count sets the rounds back, and reaching 301 ends the loop at once.
    for (int idle_rounds = 0; count != LOGINS + 1 && idle_rounds < 30; ++idle_rounds) {
        run_for(2s);
        const long now = started();
        if (now != count) idle_rounds = 0;
        count = now;
    }
    ASSERT_EQ(count, LOGINS + 1);
    // The emulator and the authenticator must agree: as many logins in flight as methods started,
    // so none was dropped or rejected along the way.
    EXPECT_EQ(authenticator->in_flight_count(), static_cast<std::size_t>(LOGINS + 1));
    EXPECT_TRUE(std::none_of(repliers.begin(), repliers.end(), [](const auto& r) { return r->answered(); }));
}

}  // namespace
}  // namespace korvel::test
