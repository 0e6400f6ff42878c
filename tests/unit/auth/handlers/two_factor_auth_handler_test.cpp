/*
 * Checks how the handler chains password sources with the second factor, and what it does with a
 * repeated request of the same user. The fixture puts scripted sources and one authenticator
 * behind a handler and sends logins through a replier that records the answers. A test then turns
 * the loop until an answer or a method start shows up, and compares answers, source calls and log
 * lines. The call counters of the sources tell whether a request got as far as the password check.
 */
#include "auth/handlers/two_factor_auth_handler.hpp"

#include <gtest/gtest.h>

#include "unit/auth/handlers/fake_source.hpp"
#include "support/second_factor_fixture.hpp"

namespace korvel::test {
namespace {

using Verdict = FakeSource::Verdict;

class TwoFactorAuthHandlerTest : public SecondFactorTest {
protected:
    // Sources get their names by position, so the first is A and the second B, as the expected log
    // lines spell them. There are three names, so a test may pass at most three sources.
    std::shared_ptr<TwoFactorAuthHandler> make_handler(const std::vector<std::shared_ptr<FakeSource>>& sources,
                                                       bool use_append_mode = false) {
        AbstractAuthHandler::PrimaryAuthenticators named;
        const char* names[] = {"A", "B", "C"};
        for (std::size_t i = 0; i < sources.size(); ++i) named.emplace_back(names[i], sources[i]);
        return std::make_shared<TwoFactorAuthHandler>(logger, named, korvel, use_append_mode, ",");
    }

    std::shared_ptr<FakeSource> source(Verdict verdict, std::chrono::milliseconds delay = 0ms) {
        return std::make_shared<FakeSource>(korvel, verdict, delay);
    }

    // Returns the replier without waiting for an answer. Callers turn the loop with run_until or
    // run_for before they look at it.
    std::shared_ptr<RecordingReplier> login(AbstractAuthHandler& handler, const std::string& username,
                                            const std::string& password = "secret") {
        auto replier = RecordingReplier::make(username, password);
        on_loop([&] { handler.authenticate(replier); });
        return replier;
    }

    // GoogleTest builds a new fixture object for each test, so users in flight and blockers do not
    // carry over between tests. Rows of one table do share this authenticator, which is why they
    // use different usernames.
    std::shared_ptr<KorvelAuthenticator> korvel = make_authenticator();
};

TEST_F(TwoFactorAuthHandlerTest, SourcesAreTriedInOrderPastUnreachableOnes) {
    const std::string unreachable_a = "Cannot connect to: A. Radius: Connection failed due to exceeded timeout.";
    const std::string unreachable_b = "Cannot connect to: B. Radius: Connection failed due to exceeded timeout.";
    const std::string next_b = "Trying next authentication source: B";
    struct Row {
        std::string username;
        Verdict a;
        Verdict b;
        bool accepted;
        int b_calls;
        std::vector<std::pair<LogLevel, std::string>> lines;
    };
    // Only an unreachable source hands the login on to the next one. In fb-refused and
    // fb-unexpected B would accept, so a reject with b_calls 0 shows that the chain ended at A.
    const std::vector<Row> rows = {
        {"fb-next", Verdict::UNREACHABLE, Verdict::ACCEPT, true, 1,
         {{LogLevel::WARNING, unreachable_a}, {LogLevel::WARNING, next_b}}},
        {"fb-refused", Verdict::REFUSE, Verdict::ACCEPT, false, 0, {}},
        {"fb-both", Verdict::UNREACHABLE, Verdict::UNREACHABLE, false, 1,
         {{LogLevel::WARNING, unreachable_a}, {LogLevel::WARNING, unreachable_b}}},
        {"fb-unexpected", Verdict::UNEXPECTED, Verdict::ACCEPT, false, 0,
         {{LogLevel::ERROR, "Unexpected error during 1fa. TlsFailure:handshake failed"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.username);
        logger->clear();
        auto a = source(row.a, 20ms);
        auto b = source(row.b);
        auto handler = make_handler({a, b});
        auto replier = login(*handler, row.username);
        ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
        // Leaves time for a second answer or a late call of B, which the checks below would then
        // catch.
        run_for(100ms);
        EXPECT_EQ(replier->accepted_once(), row.accepted);
        EXPECT_EQ(replier->rejected_once(), !row.accepted);
        EXPECT_EQ(replier->only_message(), std::nullopt);
        EXPECT_EQ(a->calls, 1);
        EXPECT_EQ(b->calls, row.b_calls);
        for (const auto& [level, line] : row.lines) EXPECT_TRUE(has(level, line)) << line << "\n" << logger->dump();
        if (row.b_calls == 0) {
            EXPECT_FALSE(has(LogLevel::WARNING, next_b));
        }
    }
}

TEST_F(TwoFactorAuthHandlerTest, AppendedCodeIsCutFromThePasswordAndConfirmed) {
    emulator().set_user("coder", {{"outcome", "none"}});
    auto a = source(Verdict::ACCEPT);
    auto handler = make_handler({a}, true);
    // The cut is made at the last separator: "pass,word,123456" gives the password "pass,word" and
    // the code "123456", so a password may itself contain commas.
    auto replier = login(*handler, "coder", "pass,word,123456");
    ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
    EXPECT_TRUE(replier->accepted_once());
    EXPECT_EQ(a->passwords, std::vector<std::string>{"pass,word"});
}

TEST_F(TwoFactorAuthHandlerTest, RequestOfAUserInFlightAsksNoSource) {
    emulator().set_user("pending", {{"outcome", "none"}});
    auto a = source(Verdict::ACCEPT);
    auto handler = make_handler({a});
    auto first = login(*handler, "pending");
    // Waiting for the method start makes sure that the first login is past its password check, so
    // the one call counted below belongs to it.
    ASSERT_TRUE(run_until_method_started("pending"));
    auto second = login(*handler, "pending");
    run_for(200ms);
    EXPECT_FALSE(first->answered());
    EXPECT_FALSE(second->answered());
    EXPECT_EQ(a->calls, 1);
    EXPECT_TRUE(logger->has_containing(LogLevel::INFO, "User pending is currently undergoing authentication."));
}

TEST_F(TwoFactorAuthHandlerTest, RetransmissionDuringTheFirstFactorMeetsTheReentryRule) {
    // The first factor takes 300 ms and the approval comes 600 ms after that, so the second
    // request arrives long before the first one is answered.
    emulator().set_user("retry", {{"outcome", "approve"}, {"outcomeDelayMs", 600}});
    auto a = source(Verdict::ACCEPT, 300ms);
    auto handler = make_handler({a});
    std::shared_ptr<RecordingReplier> first, second;
    // Both requests go out in one callback, so the loop cannot finish the first password check
    // between them.
    on_loop([&] {
        first = RecordingReplier::make("retry", "secret");
        second = RecordingReplier::make("retry", "secret");
        handler->authenticate(first);
        handler->authenticate(second);  // arrives while the first factor of the first runs
    });
    ASSERT_TRUE(run_until([&] { return first->answered(); })) << logger->dump();
    run_for(200ms);
    EXPECT_TRUE(first->accepted_once());
    EXPECT_FALSE(second->answered());
    EXPECT_EQ(a->calls, 1);  // no second password check upstream
    EXPECT_TRUE(logger->has_containing(LogLevel::INFO, "User retry is currently undergoing authentication."));
}

TEST_F(TwoFactorAuthHandlerTest, RequestParkedBehindALoginAnsweredAtItsStartMeetsTheBlocker) {
    // The bypass answers the first login as soon as its transaction is opened, so the parked
    // request finds no login in flight when its turn comes, but a user who was answered a moment
    // ago.
    emulator().set_user("byp", {{"init", "bypass"}});
    auto a = source(Verdict::ACCEPT, 300ms);
    auto handler = make_handler({a});
    std::shared_ptr<RecordingReplier> first, second;
    on_loop([&] {
        first = RecordingReplier::make("byp", "secret");
        second = RecordingReplier::make("byp", "secret");
        handler->authenticate(first);
        handler->authenticate(second);
    });
    ASSERT_TRUE(run_until([&] { return first->answered() && second->answered(); })) << logger->dump();
    EXPECT_TRUE(first->accepted_once());
    EXPECT_TRUE(second->rejected_once());
    EXPECT_TRUE(has(LogLevel::INFO,
                    "Response has been sent to user: byp. The user has to wait 3 seconds before they can "
                    "re-authenticate."));
    // The parked request does run its own password check, unlike the retransmission above, and is
    // rejected after it.
    EXPECT_EQ(a->calls, 2);
}

TEST_F(TwoFactorAuthHandlerTest, ReplierOfAnotherFrontEndIsRejected) {
    // Implements just the abstract interface and is not a RecordingReplier, so the handler gets a
    // replier of a type it does not expect. Counters instead of flags would reveal a double
    // answer.
    class PlainReplier : public AbstractReplier {
    public:
        void send_accept_response(const std::optional<std::string>&) override { ++accepts; }
        void send_reject_response(const std::optional<std::string>&) override { ++rejects; }
        const std::string& username() const override { return name; }
        const std::string& client_ip() const override { return name; }
        std::string name = "ldapuser";
        int accepts = 0;
        int rejects = 0;
    };
    auto handler = make_handler({source(Verdict::ACCEPT)});
    auto replier = std::make_shared<PlainReplier>();
    on_loop([&] { handler->authenticate(replier); });
    // The loop is not turned again before this check, so the reject has to be sent within
    // authenticate itself.
    EXPECT_EQ(replier->rejects, 1);
    EXPECT_EQ(replier->accepts, 0);
    EXPECT_TRUE(logger->has_containing(LogLevel::ERROR, "Unexpected error during 1fa. UnexpectedStateException:"));
}

}  // namespace
}  // namespace korvel::test
