// End to end: radclient -> korvelauthproxy (nocred RADIUS server) -> the MFA
// service emulator, over real sockets on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/radclient.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Goes into both the proxy's radius_secret and every radclient call, so the two ends agree on one
// value.
constexpr const char* SECRET = "testing123";

using RadiusAnswer = test::RadclientReply;

// Blocks until radclient is done, which is why tests that need a second action during a login run
// it in a thread. A request that gets no answer comes back with an empty code, as the 1s call in
// ReentryAndBlocker expects.
RadiusAnswer radclient(std::uint16_t port, const std::string& user, const std::string& password,
                       std::chrono::seconds wait = test::WAIT_LIMIT) {
    return test::radclient_login(port, SECRET, user, password, wait);
}

/// The emulator and one proxy process with a nocred RADIUS server.
class SecondFactorEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::radclient_installed()) {
            GTEST_SKIP() << "radclient is not installed";
        }
    }

    // Writes a configuration with one RADIUS server and starts the proxy on it. server_extra is
    // appended to that server's list entry, so it needs four spaces of indent and a closing
    // newline, as in "    auth_timeout: 2\n". An empty api selects the fixture's own emulator.
    // Tests call this before radclient, log() or log_has(), since it sets both port_ and proxy_.
    void start_proxy(const std::string& server_extra = "", const std::string& api = "",
                     const std::map<std::string, std::string>& env = {}) {
        port_ = test::free_udp_port();
        const std::string api_server = api.empty() ? emulator_.url() : api;
        const std::string config =
            "korvel:\n  api_server: " + api_server + "\n  system_token: emulator-token\n"
            "  secret_key: emulator-secret\n"
            "proxy_servers:\n  - type: RADIUS\n    name: Radius-1\n    ip: 127.0.0.1\n    port: " +
            std::to_string(port_) + "\n    radius_secret: " + SECRET + "\n    mode: nocred\n    auth_method: push\n" +
            server_extra;
        proxy_ = std::make_unique<test::ServiceProcess>(config, 1, env);
    }

    // A snapshot of the log at this moment. Checks that a line is absent use it only after
    // log_has() has found another line of the same login, so that the log has got far enough to
    // judge.
    std::string log() const { return proxy_->log(); }
    bool log_has(const std::string& text, std::chrono::milliseconds limit = test::WAIT_LIMIT) const {
        return proxy_->log_has(text, limit);
    }

    // Declared before proxy_ and therefore destroyed after it: the proxy object goes first, while
    // the emulator it talks to still exists.
    test::MfaEmulatorRunner emulator_;
    std::uint16_t port_ = 0;
    // Null until start_proxy() has run; log() and log_has() dereference it without a check.
    std::unique_ptr<test::ServiceProcess> proxy_;
};

TEST_F(SecondFactorEndToEnd, OutcomesOfThePush) {
    // The defaults cover users without settings of their own, here alice, whose push is approved
    // after 200 ms.
    emulator_.set_defaults({{"outcomeDelayMs", 200}});
    emulator_.set_user("denier", {{"outcome", "deny"}});
    emulator_.set_user("expirer", {{"outcome", "expire"}});
    // The bypass is given in the reply to init, before any push outcome could matter, so this user
    // is accepted through another path than alice.
    emulator_.set_user("bypassed", {{"init", "bypass"}});
    start_proxy();

    EXPECT_EQ(radclient(port_, "alice", "push").code, "Access-Accept");
    EXPECT_TRUE(log_has("Radius-1 - User: alice has confirmed their identity using 2FA. Access granted."));

    EXPECT_EQ(radclient(port_, "denier", "push").code, "Access-Reject");
    EXPECT_TRUE(log_has("Radius-1 - User denier denied 2FA. Access denied."));

    EXPECT_EQ(radclient(port_, "expirer", "push").code, "Access-Reject");
    // The text is matched character by character, including the two spaces before the name.
    EXPECT_TRUE(log_has("Radius-1 - Transaction expired for user  expirer, ending reject response back to the user."));

    EXPECT_EQ(radclient(port_, "bypassed", "push").code, "Access-Accept");
    EXPECT_TRUE(log_has("Radius-1 - User bypassed bypassed."));
}

TEST_F(SecondFactorEndToEnd, TimeoutRejects) {
    // With the outcome "none" the emulator never decides, so only the proxy's own auth_timeout of
    // 2 seconds can end this login.
    emulator_.set_user("slowpoke", {{"outcome", "none"}});
    start_proxy("    auth_timeout: 2\n");
    EXPECT_EQ(radclient(port_, "slowpoke", "push").code, "Access-Reject");
    EXPECT_TRUE(log_has("User slowpoke did not manage to perform 2FA in time. Denying access."));
}

TEST_F(SecondFactorEndToEnd, OneTimeCodes) {
    start_proxy();
    // The password carries the code itself, although the server is configured for push. The
    // emulator's defaults take 123456 and refuse 654321, with no setup for either user.
    EXPECT_EQ(radclient(port_, "carol", "123456").code, "Access-Accept");
    EXPECT_EQ(radclient(port_, "dave", "654321").code, "Access-Reject");
    EXPECT_TRUE(log_has("User dave provided an incorrect Mobile Passcode."));
}

TEST_F(SecondFactorEndToEnd, MethodFallbackAfterPushFailure) {
    // Only the push fails; the email that follows is approved by default, after 100 ms.
    emulator_.set_user("erin", {{"pushFails", true}, {"outcomeDelayMs", 100}});
    // This repeats the auth_method key that start_proxy() has already written as push; the test
    // relies on the later value being the one used.
    start_proxy("    auth_method: push,email\n");
    // The password names no method, so the order seen in the log, push and then email, comes from
    // the configured list.
    EXPECT_EQ(radclient(port_, "erin", "anything").code, "Access-Accept");
    EXPECT_TRUE(log_has("Korvel: Error occurred while authenticating user erin with method: push. Trying next method: email"));
    EXPECT_TRUE(log_has("Authenticating user erin with method: email."));
}

TEST_F(SecondFactorEndToEnd, FailModeWithTheServiceDown) {
    // Nothing listens on this port, so the proxy's connection attempt fails at once instead of
    // running into a timeout. The fixture's emulator stays idle in this test.
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_tcp_port());
    start_proxy("    fail_mode: bypass\n", closed);
    EXPECT_EQ(radclient(port_, "frank", "push").code, "Access-Accept");
    EXPECT_TRUE(log_has("Fail mode triggered. Bypassing user frank."));
}

TEST_F(SecondFactorEndToEnd, FailModeDenyWith503Json) {
    // Both users get status 503 from init and differ only in the body: JSON for gina, HTML for
    // hank. The body therefore decides whether the fail mode applies.
    emulator_.set_user("gina", {{"paths", {{"/api/transaction/init", {{"status", 503}, {"body", {{"message", "down"}}}}}}}});
    emulator_.set_user("hank", {{"paths", {{"/api/transaction/init", {{"status", 503}, {"bodyText", "<html>down</html>"}}}}}});
    start_proxy("    fail_mode: deny\n");
    EXPECT_EQ(radclient(port_, "gina", "push").code, "Access-Reject");
    EXPECT_TRUE(log_has("Fail mode triggered. Denying access for user gina. Reason: 503 status code."));
    // an HTML 5xx is no fail-mode case: a plain reject
    EXPECT_EQ(radclient(port_, "hank", "push").code, "Access-Reject");
    EXPECT_TRUE(log_has("Cannot decode the response from the Korvel API. Response status: 503"));
    // Both logins end in Access-Reject because the fail mode is deny, so the answer code cannot
    // tell the two cases apart. Only the log shows that hank's reject did not come from the fail
    // mode.
    EXPECT_THAT(log(), Not(HasSubstr("Fail mode triggered. Denying access for user hank")));
}

TEST_F(SecondFactorEndToEnd, ReentryAndBlocker) {
    // The delay has to outlast the second request, which gives up after 1 second: with 2500 ms the
    // first login is still pending for about another 1.5 seconds.
    emulator_.set_user("ivan", {{"outcomeDelayMs", 2500}});
    start_proxy();
    RadiusAnswer first;
    std::thread login([&] { first = radclient(port_, "ivan", "push"); });
    // Without this wait the second request could reach the proxy first and become the login that
    // is served.
    ASSERT_TRUE(log_has("User: ivan started 2fa."));
    // a second request while the first waits gets no answer
    EXPECT_EQ(radclient(port_, "ivan", "push", 1s).code, "");
    EXPECT_TRUE(log_has("User ivan is currently undergoing authentication. They need to wait"));
    // first is written by the thread, so it may be read only after the join.
    login.join();
    EXPECT_EQ(first.code, "Access-Accept");
    // within 3 seconds after the answer: rejected at once
    EXPECT_EQ(radclient(port_, "ivan", "push").code, "Access-Reject");
    EXPECT_TRUE(log_has("Response has been sent to user: ivan. The user has to wait 3 seconds before they can re-authenticate."));
}

TEST_F(SecondFactorEndToEnd, DroppedChannelRejectsEveryWaitingLogin) {
    // No outcome ever arrives, so the dropped sockets are what ends both logins.
    emulator_.set_defaults({{"outcome", "none"}});
    start_proxy();
    RadiusAnswer a, b;
    std::thread one([&] { a = radclient(port_, "judy", "push"); });
    std::thread two([&] { b = radclient(port_, "kate", "push"); });
    // The two logins run in parallel and may be logged in either order, so both lines are looked
    // for in one copy of the log.
    ASSERT_TRUE(test::wait_until([&] {
        const auto l = log();
        return l.find("Authenticating user judy with method: push.") != std::string::npos &&
               l.find("Authenticating user kate with method: push.") != std::string::npos;
    }));
    // Each login holds a channel of its own. Dropping the sockets before both have subscribed
    // would miss one of the logins.
    ASSERT_TRUE(test::wait_until([&] { return emulator_.subscribed_channels() == 2; }));
    emulator_.drop_sockets("close");
    one.join();
    two.join();
    for (const auto* answer : {&a, &b}) {
        EXPECT_EQ(answer->code, "Access-Reject");
        EXPECT_THAT(answer->output, HasSubstr("Connection with Korvel was terminated. Try again later."));
    }
    // no blocker after this reject: the user may try again at once
    emulator_.set_defaults({{"outcome", "approve"}, {"outcomeDelayMs", 100}});
    EXPECT_EQ(radclient(port_, "judy", "push").code, "Access-Accept");
}

TEST_F(SecondFactorEndToEnd, StopRejectsWaitingLoginsOnceAndExitsZero) {
    emulator_.set_defaults({{"outcome", "none"}});
    start_proxy();
    RadiusAnswer answer;
    std::thread login([&] { answer = radclient(port_, "leo", "push"); });
    ASSERT_TRUE(log_has("Authenticating user leo with method: push."));
    // The log line alone does not show that the login already waits on its channel. Waiting for
    // the subscription makes sure SIGTERM meets a login that is really pending.
    ASSERT_TRUE(test::wait_until([&] { return emulator_.subscribed_channels() == 1; }));
    proxy_->process().signal(SIGTERM);
    login.join();
    EXPECT_EQ(answer.code, "Access-Reject");
    auto status = proxy_->process().wait(test::WAIT_LIMIT);
    // An empty status means the process was still running at the limit; stopping here keeps the
    // next line from dereferencing nothing.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST_F(SecondFactorEndToEnd, ChannelClosesAfterItsLifetime) {
    emulator_.set_defaults({{"outcomeDelayMs", 100}});
    // The login takes about 100 ms, so its channel outlives it and is closed by the 2 second
    // lifetime, not by the end of the login.
    start_proxy("    socket_lifetime: 2\n");
    EXPECT_EQ(radclient(port_, "mia", "push").code, "Access-Accept");
    // the channel the login used (it may have closed already on a slow machine)
    EXPECT_THAT(emulator_.out(), HasSubstr("socket connected: "));
    // A count of 0 would also hold if no channel had ever opened; the "socket connected" check
    // above rules that out.
    EXPECT_TRUE(test::wait_until([&] { return emulator_.socket_count() == 0; }));
    EXPECT_THAT(emulator_.out(), HasSubstr("socket disconnected: "));
}

TEST_F(SecondFactorEndToEnd, TlsFailureOfTheChannelRejectsWhateverTheFailMode) {
    // the channel trusts only this CA, through OpenSSL's default verify paths
    const test::TestPki trusted = test::make_test_pki("DNS:localhost");
    test::TempDir dir;
    // Handed to the proxy process only, so the test's own environment stays as it is. OpenSSL
    // reads the variable as the file of its default CA certificates.
    const std::map<std::string, std::string> env = {{"SSL_CERT_FILE", dir.write("ca.pem", trusted.ca_cert).string()}};
    struct Row {
        std::string user;
        std::optional<test::TestPki> server;  ///< none: nothing listens
        std::string code;
        std::string tls_problem;  ///< what the error line says went wrong; empty: no TLS failure
    };
    // Each refused row has a single thing wrong. unknown-ca has the right host name but a CA of
    // its own, while expired and other-host are reissued from the trusted PKI. That is why each
    // one gives a different verify error.
    const std::vector<Row> rows = {
        {"trusted", trusted, "Access-Accept", ""},
        {"unknown-ca", test::make_test_pki("DNS:localhost"), "Access-Reject",
         "certificate verify failed: unable to get local issuer certificate"},
        {"expired", test::reissue_server_cert(trusted, "DNS:localhost", true), "Access-Reject",
         "certificate verify failed: certificate has expired"},
        {"other-host", test::reissue_server_cert(trusted, "DNS:mfa.elsewhere.test"), "Access-Reject",
         "certificate verify failed: hostname mismatch"},
        {"down", std::nullopt, "Access-Accept", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user);
        std::unique_ptr<test::MfaEmulatorRunner> emulator;
        // Stays a port without a listener for the "down" row; the other rows replace it with their
        // emulator's HTTPS port.
        std::uint16_t port = test::free_tcp_port();
        if (row.server) {
            emulator = std::make_unique<test::MfaEmulatorRunner>(std::vector<std::string>{
                "--tls-cert", dir.write(row.user + ".pem", row.server->server_cert).string(), "--tls-key",
                dir.write(row.user + ".key", row.server->server_key).string()});
            emulator->set_defaults({{"outcomeDelayMs", 100}});
            port = emulator->https_port();
        }
        // The bypass makes the rows tell the failures apart: "down" is accepted through the fail
        // mode, while a TLS failure is rejected in spite of it. The URL says localhost because
        // that is the name the certificates are checked against.
        start_proxy("    fail_mode: bypass\n", "https://localhost:" + std::to_string(port), env);

        EXPECT_EQ(radclient(port_, row.user, "push").code, row.code);
        const std::string socket_error = "Radius-1 - Error occurred while connecting to the Korvel socket. ";
        // Only the "trusted" row has a server and no expected problem, which is why its name can
        // stand literally in the log line.
        if (row.server && row.tls_problem.empty()) {
            EXPECT_TRUE(log_has("User: trusted has confirmed their identity using 2FA. Access granted.")) << log();
            EXPECT_THAT(log(), Not(HasSubstr(socket_error)));
        } else if (!row.server) {
            EXPECT_TRUE(log_has(socket_error + "ConnectionFailure('")) << log();
            EXPECT_TRUE(log_has("Fail mode triggered. Bypassing user down. Reason: Connection error with the socket"));
        } else {
            EXPECT_TRUE(log_has(socket_error + "TlsFailure('Cannot connect to https://localhost:" +
                                std::to_string(port) + "/ws/socket.io/: TLS handshake with localhost:" +
                                std::to_string(port) + " failed: " + row.tls_problem + "')"))
                << log();
            EXPECT_TRUE(log_has("Radius-1 - Denying access for user " + row.user +
                                ": the fail mode does not apply to a TLS failure."));
            EXPECT_THAT(log(), Not(HasSubstr("Fail mode triggered")));
            // no transaction was opened: the channel comes first
            EXPECT_TRUE(emulator->transactions(row.user).empty());
        }
        // The row's emulator is destroyed at the end of this pass, so the proxy has to go before
        // it. It also keeps two proxies from overlapping, since the assignment in start_proxy()
        // builds the new process before it releases the old one.
        proxy_.reset();
    }
}

}  // namespace
}  // namespace korvel
