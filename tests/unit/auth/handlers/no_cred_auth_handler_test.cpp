/*
 * Checks that NoCredAuthHandler, which is given no first-factor source, reads the password field
 * as the choice of second-factor method and starts one transaction with it.
 */
#include "auth/handlers/no_cred_auth_handler.hpp"

#include <gtest/gtest.h>

#include "support/second_factor_fixture.hpp"

namespace korvel::test {
namespace {

using NoCredAuthHandlerTest = SecondFactorTest;

TEST_F(NoCredAuthHandlerTest, PasswordFieldChoosesTheMethod) {
    struct Row {
        std::string username;
        std::string typed;
        std::string method;
    };
    // "smslink" must match in spite of its case and although it is not among the configured
    // methods. "hello" names no method, so it falls back to email, the first configured one.
    const std::vector<Row> rows = {
        {"nc-push", "push", "push"},
        {"nc-sms", "smslink", "smsLink"},
        {"nc-word", "hello", "email"},
        {"nc-empty", "", "email"},
    };
    AuthenticatorSettings settings;
    settings.auth_methods = {AuthMethod::EMAIL, AuthMethod::PUSH};
    auto handler = std::make_shared<NoCredAuthHandler>(logger, make_authenticator(settings));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.username);
        auto replier = RecordingReplier::make(row.username, row.typed);
        on_loop([&] { handler->authenticate(replier); });
        ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
        EXPECT_TRUE(replier->accepted_once());
        const auto transactions = emulator().transactions(row.username);
        // Guards the index below and shows that each login started just one transaction.
        ASSERT_EQ(transactions.size(), 1u);
        EXPECT_EQ(transactions[0]["method"], row.method);
        EXPECT_EQ(transactions[0]["userEmail"], "");
    }
}

}  // namespace
}  // namespace korvel::test
