/*
 * Drives ChallengeAuthHandler through its two-step login on the fixture's loop, with a FakeSource
 * as first factor and an emulator behind the second. A request without a State runs the first step
 * and normally ends in a challenge that carries a new State. A second request with that State and
 * a code in the password field finishes the login. The tests pin the life of a State: it belongs
 * to one user, works once, expires, and is not created when the first step already settles the
 * login.
 */
#include "auth/handlers/challenge_auth_handler.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "unit/auth/handlers/fake_source.hpp"
#include "support/second_factor_fixture.hpp"

namespace korvel::test {
namespace {

using Verdict = FakeSource::Verdict;

// Adds the two request steps to SecondFactorTest, so each test reads as a sequence of logins.
class ChallengeAuthHandlerTest : public SecondFactorTest {
protected:
    // The source and the handler get the same authenticator, so the login started by the source in
    // step one can be completed by the handler in step two. The default lifetime of 300s is long
    // enough that only a test passing a shorter one sees a State expire.
    std::shared_ptr<ChallengeAuthHandler> make_handler(std::shared_ptr<KorvelAuthenticator> authenticator,
                                                       Verdict verdict = Verdict::ACCEPT,
                                                       std::chrono::milliseconds state_lifetime = 300s,
                                                       std::chrono::milliseconds source_delay = 0ms) {
        source = std::make_shared<FakeSource>(authenticator, verdict, source_delay);
        return std::make_shared<ChallengeAuthHandler>(
            logger, AbstractAuthHandler::PrimaryAuthenticators{{"A", source}}, authenticator,
            std::string("Enter your challenge code"), state_lifetime);
    }

    // Sends one request and returns its replier, which may not be answered yet; callers wait with
    // run_until() when a source or the API is involved. The lambda refers to locals, so on_loop()
    // has to finish it before this returns. Tests that check a refusal straight away rely on the
    // handler answering inside authenticate().
    std::shared_ptr<RecordingReplier> request(AbstractAuthHandler& handler, const std::string& username,
                                              const std::string& password,
                                              std::optional<std::string> state = std::nullopt) {
        auto replier = RecordingReplier::make(username, password, std::move(state));
        on_loop([&] { handler.authenticate(replier); });
        return replier;
    }

    /// The first step of a login: its challenge State.
    std::string challenge(AbstractAuthHandler& handler, const std::string& username) {
        auto replier = request(handler, username, "secret");
        EXPECT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
        EXPECT_EQ(replier->answer_count(), 1u);
        // ASSERT macros need a function returning void, so any other outcome is reported as an
        // empty State, which callers check before they go on.
        if (replier->answer_count() != 1 || replier->answers()[0].kind != RecordingReplier::Kind::CHALLENGE)
            return {};
        EXPECT_EQ(replier->answers()[0].message, "Enter your challenge code");
        return replier->answers()[0].state;
    }

    // The source of the latest make_handler() call, kept so that tests can see which passwords
    // reached it.
    std::shared_ptr<FakeSource> source;
};

TEST_F(ChallengeAuthHandlerTest, StateIdsAreTwentyBase64CharactersAndDiffer) {
    // Twenty characters of six bits make 120 bits, exactly 15 bytes, so base64 needs no '='
    // padding and the pattern allows none.
    const std::regex base64("[A-Za-z0-9+/]{20}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = ChallengeAuthHandler::make_state_id();
        EXPECT_TRUE(std::regex_match(id, base64)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a single repeated id would leave fewer than 1000.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(ChallengeAuthHandlerTest, AnsweredChallengeConfirmsTheCodeAndTheStateIsGoodOnce) {
    emulator().set_defaults({{"outcome", "none"}});
    auto handler = make_handler(make_authenticator());
    const auto state = challenge(*handler, "chris");
    ASSERT_EQ(state.size(), 20u);
    EXPECT_TRUE(has(LogLevel::DEBUG, "Sending challenge response back to user: chris"));
    EXPECT_EQ(source->passwords, std::vector<std::string>{"secret"});

    auto answer = request(*handler, "chris", "123456", state);
    ASSERT_TRUE(run_until([&] { return answer->answered(); })) << logger->dump();
    EXPECT_TRUE(answer->accepted_once());
    // the answer used the transaction of the first step
    EXPECT_EQ(emulator().transactions("chris").size(), 1u);

    advance_clock(10s);  // past the blocker
    // The same user, code and State as before, now refused. Only 10s of the 300s lifetime were
    // added, so the cause is that the first answer used up the State, not expiry.
    auto repeat = request(*handler, "chris", "123456", state);
    EXPECT_TRUE(repeat->rejected_once());
    EXPECT_TRUE(has(LogLevel::WARNING, "Incorrect challenge state. User: chris has been denied access."));
}

TEST_F(ChallengeAuthHandlerTest, StateAnsweredByAnotherUserIsRefusedAndKept) {
    emulator().set_defaults({{"outcome", "none"}});
    auto handler = make_handler(make_authenticator());
    const auto state = challenge(*handler, "owner");
    ASSERT_FALSE(state.empty());

    auto intruder = request(*handler, "intruder", "123456", state);
    EXPECT_TRUE(intruder->rejected_once());
    EXPECT_TRUE(has(LogLevel::WARNING, "Incorrect challenge state. User: intruder has been denied access."));
    // The refusal comes before the second factor is involved, so no transaction exists for this
    // user.
    EXPECT_TRUE(emulator().transactions("intruder").empty());

    // A wrong user must not use up the State, or anyone presenting it could spoil the owner's
    // login.
    auto owner = request(*handler, "owner", "123456", state);
    ASSERT_TRUE(run_until([&] { return owner->answered(); })) << logger->dump();
    EXPECT_TRUE(owner->accepted_once());
}

TEST_F(ChallengeAuthHandlerTest, StateExpiresAfterItsLifetime) {
    auto handler = make_handler(make_authenticator(), Verdict::ACCEPT, 200ms);
    const auto state = challenge(*handler, "slowpoke");
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(handler->state_count(), 1u);
    // Twice the 200ms lifetime. The count drops from 1 to 0 with no further request, so abandoned
    // challenges do not pile up.
    run_for(400ms);
    EXPECT_EQ(handler->state_count(), 0u);
    auto answer = request(*handler, "slowpoke", "push", state);
    EXPECT_TRUE(answer->rejected_once());
    // An expired State gives the same warning as a used or foreign one.
    EXPECT_TRUE(has(LogLevel::WARNING, "Incorrect challenge state. User: slowpoke has been denied access."));
}

// Covers first steps that end in a direct accept or reject. Each row has its own user name and
// handler, so no State or user behaviour carries over.
TEST_F(ChallengeAuthHandlerTest, FirstStepOutcomesWithoutChallenge) {
    struct Row {
        std::string username;
        Verdict verdict;
        bool api_down;
        nlohmann::json behaviour;
        bool accepted;
        LogLevel level;
        std::string line;  ///< start of the line
    };
    // A null behaviour leaves the emulator's defaults in place, and an empty line skips the log
    // check, which makes the level of that row irrelevant.
    const std::vector<Row> rows = {
        {"ch-bypass", Verdict::ACCEPT, false, {{"init", "bypass"}}, true, LogLevel::INFO,
         "User ch-bypass bypassed. Sending accept response without challenge."},
        {"ch-refused", Verdict::REFUSE, false, nullptr, false, LogLevel::INFO, ""},
        {"ch-unexpected", Verdict::UNEXPECTED, false, nullptr, false, LogLevel::ERROR,
         "Unexpected error during 1fa. TlsFailure: handshake failed"},
        {"ch-down", Verdict::ACCEPT, true, nullptr, false, LogLevel::ERROR,
         "Unexpected error occurred during authentication. ConnectionFailure: Unable to contact the Korvel API "
         "server."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.username);
        if (!row.behaviour.is_null()) emulator().set_user(row.username, row.behaviour);
        AuthenticatorSettings settings;
        // The source still accepts in this row, so the error comes from contacting the API after
        // the first factor.
        if (row.api_down) settings.api_url = closed_url();
        auto handler = make_handler(make_authenticator(settings), row.verdict);
        auto replier = request(*handler, row.username, "secret");
        ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
        // Checking both sides also catches a login that is answered twice or in both ways.
        EXPECT_EQ(replier->accepted_once(), row.accepted);
        EXPECT_EQ(replier->rejected_once(), !row.accepted);
        if (!row.line.empty()) {
            EXPECT_TRUE(logger->has_containing(row.level, row.line)) << logger->dump();
        }
        EXPECT_EQ(handler->state_count(), 0u);
    }
    // the fail mode does not apply to the first step
    EXPECT_FALSE(logger->has_containing(LogLevel::WARNING, "Fail mode triggered."));
}

}  // namespace
}  // namespace korvel::test
