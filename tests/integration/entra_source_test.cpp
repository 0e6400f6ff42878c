// The Entra ID first-factor source against the Entra emulator: the password
// grant as it goes on the wire, the failure table, append-domain rules, and a
// token endpoint that does not answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/authenticators/entra_authenticator.hpp"
#include "exceptions/base_error.hpp"
#include "support/entra_emulator_runner.hpp"
#include "support/second_factor_fixture.hpp"

namespace korvel::test {
namespace {

// Runs password logins through an EntraAuthenticator against one emulator, which is built on first
// use and shared by the tests in this program. Each test starts from source(), adjusts the config
// or the emulator, and calls login(), which blocks until the callback has reported. It then checks
// the outcome, the captured log and, in some tests, the requests the emulator recorded. Because
// faults, modes and recorded requests live in that shared object, it has to be reset between
// tests.
EntraEmulatorRunner& entra() {
    static EntraEmulatorRunner emulator;
    return emulator;
}

constexpr const char* TENANT = "3f6a2c1e-8b4d-4e2a-9c7f-0a1b2c3d4e5f";
constexpr const char* CLIENT_ID = "6d1e0b7a-2c3f-4a5b-8c9d-0e1f2a3b4c5d";
constexpr const char* CLIENT_SECRET = "emulator-client-secret";

class EntraSourceTest : public SecondFactorTest {
protected:
    // What the callback delivered. kind() is "" when there is no error, which is also true before
    // the callback has run, so done is what tells a success from a login that never finished.
    struct Outcome {
        bool done = false;
        std::exception_ptr error;
        std::string email;
        std::string kind() const { return error ? error_kind(error) : ""; }
        std::string message() const { return error ? error_message(error) : ""; }
    };

    void SetUp() override {
        SecondFactorTest::SetUp();
        // The exact request counts asserted below hold only if the shared emulator starts each
        // test without earlier requests, faults or modes.
        entra().reset();
    }

    EntraAuthSourceConfig source() const {
        EntraAuthSourceConfig config;
        config.name = "entra";
        config.tenant_id = TENANT;
        config.client_id = CLIENT_ID;
        config.client_secret = CLIENT_SECRET;
        config.base_dn = "dc=corp,dc=example";
        // Both endpoints point at the emulator, so neither the token request nor a graph call
        // leaves the machine.
        config.login_endpoint = entra().base_url();
        config.graph_root = entra().graph_root();
        // Kept short because the silent endpoint row has to wait for this timeout to expire before
        // it gets its error.
        config.http_timeout_seconds = 2;
        return config;
    }

    Outcome login(const EntraAuthSourceConfig& config, const std::string& username, const std::string& password) {
        auto authenticator = std::make_shared<EntraAuthenticator>(config, korvel(), logger);
        // Held by shared_ptr and captured by value, so a callback that comes after run_until has
        // given up still writes to live memory.
        auto outcome = std::make_shared<Outcome>();
        on_loop([&] {
            authenticator->authenticate(username, password, [outcome](std::exception_ptr error, std::string email) {
                outcome->done = true;
                outcome->error = std::move(error);
                outcome->email = std::move(email);
            });
        });
        // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. After a
        // failure here the default outcome is returned.
        EXPECT_TRUE(run_until([&] { return outcome->done; }));
        return *outcome;
    }

    std::shared_ptr<KorvelAuthenticator> korvel() {
        // Built on first use, after SetUp, and then kept, so every login within one test shares
        // the same KorvelAuthenticator.
        if (!korvel_) korvel_ = make_authenticator();
        return korvel_;
    }

    std::shared_ptr<KorvelAuthenticator> korvel_;
};

TEST_F(EntraSourceTest, ThePasswordGrantGoesFormEncodedWithTheSecretInTheBody) {
    // The password is made of characters that form encoding must escape: a raw & would end the
    // field, and a raw + would be read back as a space.
    const Outcome outcome = login(source(), "alice@corp.example", "P@ss w0rd&=+%!");
    ASSERT_EQ(outcome.kind(), "") << outcome.message();
    EXPECT_EQ(outcome.email, "alice@corp.example");
    const auto log = entra().request_log();
    ASSERT_EQ(log.size(), 1u) << log.dump();
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], std::string("/") + TENANT + "/oauth2/v2.0/token");
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(log[0]["headers"].count("authorization"), 0u);
    const std::string scope = "http%3A%2F%2F127.0.0.1%3A" + entra().base_url().substr(entra().base_url().rfind(':') + 1) +
                              "%2F.default";
    // Compares the whole body, so field order counts as well as escaping. The space must arrive as
    // %20, not as +.
    EXPECT_EQ(log[0]["body"],
              std::string("grant_type=password&client_id=") + CLIENT_ID + "&client_secret=" + CLIENT_SECRET +
                  "&username=alice%40corp.example&password=P%40ss%20w0rd%26%3D%2B%25%21&scope=" + scope);
    EXPECT_TRUE(logger->has(LogLevel::INFO, "User alice@corp.example started Entra ID authentication."));
    EXPECT_TRUE(logger->has(LogLevel::INFO, "User alice@corp.example successfully completed primary authentication."));
    // Looks for the start of the password only, so a log line that cut off or changed the symbols
    // at its end would still be caught.
    EXPECT_FALSE(logger->contains("P@ss w0rd")) << logger->dump();
}

TEST_F(EntraSourceTest, TheFailureTable) {
    struct Row {
        const char* name;
        std::string username;
        std::string password;
        std::string secret;
        const char* kind;
        // An empty start matches any message, so the InvalidCredentialsException rows check only
        // the kind and the log line.
        const char* message_start;
        const char* log_line;
    };
    // The rows split in two: refusals blamed on the user's credentials, and answers reported as
    // ConnectionFailure with the AADSTS code in the message.
    const std::vector<Row> rows = {
        {"wrong password", "alice@corp.example", "wrong", CLIENT_SECRET, "InvalidCredentialsException", "",
         "User alice@corp.example tried to log in with incorrect credentials."},
        {"unknown user", "nobody@corp.example", "x", CLIENT_SECRET, "InvalidCredentialsException", "",
         "User nobody@corp.example tried to log in with incorrect credentials."},
        {"MFA required counts as wrong credentials", "carol@corp.example", "carol-password", CLIENT_SECRET,
         "InvalidCredentialsException", "", "User carol@corp.example tried to log in with incorrect credentials."},
        {"interaction required", "dave@corp.example", "dave-password", CLIENT_SECRET, "ConnectionFailure",
         "Entra ID: AADSTS50158", "Entra ID error for dave@corp.example: interaction_required - AADSTS50158"},
        {"wrong client secret", "alice@corp.example", "P@ss w0rd&=+%!", "wrong-secret", "ConnectionFailure",
         "Entra ID: AADSTS7000215", "Entra ID error for alice@corp.example: invalid_client - AADSTS7000215"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared before each login so that a row cannot pass on an earlier row's line. The debug
        // check after the loop therefore sees only the last row, which must stay the wrong client
        // secret one.
        logger->clear();
        EntraAuthSourceConfig config = source();
        config.client_secret = row.secret;
        const Outcome outcome = login(config, row.username, row.password);
        EXPECT_EQ(outcome.kind(), row.kind);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(outcome.message().rfind(row.message_start, 0), 0u) << outcome.message();
        EXPECT_TRUE(logger->contains(row.log_line)) << logger->dump();
    }
    // the debug line carries the error and its description
    EXPECT_TRUE(logger->has_containing(LogLevel::DEBUG, "Entra ID auth failed for alice@corp.example: invalid_client - AADSTS7000215"));
}

TEST_F(EntraSourceTest, AppendDomainOnlyForNamesWithoutOne) {
    EntraAuthSourceConfig config = source();
    config.append_domain = "corp.example";
    const Outcome short_name = login(config, "bob", "bob-password");
    EXPECT_EQ(short_name.kind(), "") << short_name.message();
    EXPECT_EQ(short_name.email, "bob@corp.example");
    EXPECT_TRUE(logger->has(LogLevel::INFO, "User bob@corp.example started Entra ID authentication."));

    const Outcome full_name = login(config, "alice@corp.example", "P@ss w0rd&=+%!");
    EXPECT_EQ(full_name.email, "alice@corp.example");
    // login() returns only after its callback, so the requests are recorded in call order: bob
    // first, then alice.
    const auto log = entra().request_log();
    ASSERT_EQ(log.size(), 2u);
    // The & on both sides pins the complete value; a domain appended twice would not match.
    EXPECT_NE(log[0]["body"].get<std::string>().find("&username=bob%40corp.example&"), std::string::npos);
    EXPECT_NE(log[1]["body"].get<std::string>().find("&username=alice%40corp.example&"), std::string::npos);
}

TEST_F(EntraSourceTest, AShortNameThatEntraAcceptsIsAPlainError) {
    // The fault makes the token endpoint hand out a token, so the error comes from the name and
    // not from a refused login. "opaque" is not a JWT and holds no claims that could supply an
    // address.
    entra().add_fault({{"path", std::string("/") + TENANT + "/oauth2/v2.0/token"},
                       {"json", {{"token_type", "Bearer"}, {"access_token", "opaque"}}}});
    const Outcome outcome = login(source(), "bob", "bob-password");
    EXPECT_EQ(outcome.kind(), "EntraUsernameFormatError");
    EXPECT_EQ(outcome.message(),
              "Username 'bob' is not in email format. Entra authentication requires email-formatted usernames or "
              "append_domain on the Entra auth source.");
}

TEST_F(EntraSourceTest, TransportFailuresAreConnectionFailures) {
    struct Row {
        const char* name;
        // Puts the emulator into the failing state; it runs inside the loop, just before the
        // login.
        std::function<void()> arrange;
        const char* message_start;
    };
    const std::string token_path = std::string("/") + TENANT + "/oauth2/v2.0/token";
    const std::vector<Row> rows = {
        {"silent endpoint", [] { entra().set_mode("silent"); }, "Entra ID: transport error: Timeout: "},
        {"answer that is not JSON",
         [&] { entra().add_fault({{"path", token_path}, {"status", 502}, {"body", "<html>bad gateway</html>"}}); },
         "Entra ID: transport error: The token endpoint answered HTTP 502 without a JSON object"},
        {"closed connection", [] { entra().set_mode("drop"); }, "Entra ID: transport error: ConnectionFailure: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Must come before arrange(): it removes the previous row's mode or fault, and if it ran
        // later it would undo this row's.
        entra().reset();
        logger->clear();
        row.arrange();
        const Outcome outcome = login(source(), "alice@corp.example", "P@ss w0rd&=+%!");
        EXPECT_EQ(outcome.kind(), "ConnectionFailure");
        EXPECT_EQ(outcome.message().rfind(row.message_start, 0), 0u) << outcome.message();
        EXPECT_TRUE(logger->has_containing(LogLevel::WARNING, "Entra ID transport error for user alice@corp.example: "))
            << logger->dump();
    }
    // The last row leaves the emulator in drop mode, and the emulator outlives this test.
    entra().reset();
}

}  // namespace
}  // namespace korvel::test
