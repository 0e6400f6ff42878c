// End to end: radclient -> korvelauthproxy (nocred RADIUS server) -> the MFA
// service emulator, over real sockets on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/radclient.hpp"
#include "support/service_process.hpp"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* SECRET = "testing123";

using RadiusAnswer = test::RadclientReply;

RadiusAnswer radclient(std::uint16_t port, const std::string& user, const std::string& password,
                       std::chrono::seconds wait = 15s) {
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

    void start_proxy(const std::string& server_extra = "", const std::string& api = "") {
        port_ = test::free_udp_port();
        const std::string api_server = api.empty() ? emulator_.url() : api;
        const std::string config =
            "korvel:\n  api_server: " + api_server + "\n  system_token: emulator-token\n"
            "  secret_key: emulator-secret\n"
            "proxy_servers:\n  - type: RADIUS\n    name: Radius-1\n    ip: 127.0.0.1\n    port: " +
            std::to_string(port_) + "\n    radius_secret: " + SECRET + "\n    mode: nocred\n    auth_method: push\n" +
            server_extra;
        proxy_ = std::make_unique<test::ServiceProcess>(config);
    }

    std::string log() const { return proxy_->log(); }
    bool log_has(const std::string& text, std::chrono::milliseconds limit = 10s) const {
        return proxy_->log_has(text, limit);
    }

    test::MfaEmulatorRunner emulator_;
    std::uint16_t port_ = 0;
    std::unique_ptr<test::ServiceProcess> proxy_;
};

TEST_F(SecondFactorEndToEnd, OutcomesOfThePush) {
    emulator_.set_defaults({{"outcomeDelayMs", 200}});
    emulator_.set_user("denier", {{"outcome", "deny"}});
    emulator_.set_user("expirer", {{"outcome", "expire"}});
    emulator_.set_user("bypassed", {{"init", "bypass"}});
    start_proxy();

    EXPECT_EQ(radclient(port_, "alice", "push").code, "Access-Accept");
    EXPECT_TRUE(log_has("Radius-1 - User: alice has confirmed their identity using 2FA. Access granted."));

    EXPECT_EQ(radclient(port_, "denier", "push").code, "Access-Reject");
    EXPECT_TRUE(log_has("Radius-1 - User denier denied 2FA. Access denied."));

    EXPECT_EQ(radclient(port_, "expirer", "push").code, "Access-Reject");
    EXPECT_TRUE(log_has("Radius-1 - Transaction expired for user  expirer, ending reject response back to the user."));

    EXPECT_EQ(radclient(port_, "bypassed", "push").code, "Access-Accept");
    EXPECT_TRUE(log_has("Radius-1 - User bypassed bypassed."));
}

TEST_F(SecondFactorEndToEnd, TimeoutRejects) {
    emulator_.set_user("slowpoke", {{"outcome", "none"}});
    start_proxy("    auth_timeout: 2\n");
    EXPECT_EQ(radclient(port_, "slowpoke", "push").code, "Access-Reject");
    EXPECT_TRUE(log_has("User slowpoke did not manage to perform 2FA in time. Denying access."));
}

TEST_F(SecondFactorEndToEnd, OneTimeCodes) {
    start_proxy();
    EXPECT_EQ(radclient(port_, "carol", "123456").code, "Access-Accept");
    EXPECT_EQ(radclient(port_, "dave", "654321").code, "Access-Reject");
    EXPECT_TRUE(log_has("User dave provided an incorrect Mobile Passcode."));
}

TEST_F(SecondFactorEndToEnd, MethodFallbackAfterPushFailure) {
    emulator_.set_user("erin", {{"pushFails", true}, {"outcomeDelayMs", 100}});
    start_proxy("    auth_method: push,email\n");
    EXPECT_EQ(radclient(port_, "erin", "anything").code, "Access-Accept");
    EXPECT_TRUE(log_has("Korvel: Error occurred while authenticating user erin with method: push. Trying next method: email"));
    EXPECT_TRUE(log_has("Authenticating user erin with method: email."));
}

TEST_F(SecondFactorEndToEnd, FailModeWithTheServiceDown) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_tcp_port());
    start_proxy("    fail_mode: bypass\n", closed);
    EXPECT_EQ(radclient(port_, "frank", "push").code, "Access-Accept");
    EXPECT_TRUE(log_has("Fail mode triggered. Bypassing user frank."));
}

TEST_F(SecondFactorEndToEnd, FailModeDenyWith503Json) {
    emulator_.set_user("gina", {{"paths", {{"/api/transaction/init", {{"status", 503}, {"body", {{"message", "down"}}}}}}}});
    emulator_.set_user("hank", {{"paths", {{"/api/transaction/init", {{"status", 503}, {"bodyText", "<html>down</html>"}}}}}});
    start_proxy("    fail_mode: deny\n");
    EXPECT_EQ(radclient(port_, "gina", "push").code, "Access-Reject");
    EXPECT_TRUE(log_has("Fail mode triggered. Denying access for user gina. Reason: 503 status code."));
    // an HTML 5xx is no fail-mode case: a plain reject
    EXPECT_EQ(radclient(port_, "hank", "push").code, "Access-Reject");
    EXPECT_TRUE(log_has("Cannot decode the response from the Korvel API. Response status: 503"));
    EXPECT_THAT(log(), Not(HasSubstr("Fail mode triggered. Denying access for user hank")));
}

TEST_F(SecondFactorEndToEnd, ReentryAndBlocker) {
    emulator_.set_user("ivan", {{"outcomeDelayMs", 2500}});
    start_proxy();
    RadiusAnswer first;
    std::thread login([&] { first = radclient(port_, "ivan", "push"); });
    ASSERT_TRUE(log_has("User: ivan started 2fa."));
    // a second request while the first waits gets no answer
    EXPECT_EQ(radclient(port_, "ivan", "push", 1s).code, "");
    EXPECT_TRUE(log_has("User ivan is currently undergoing authentication. They need to wait"));
    login.join();
    EXPECT_EQ(first.code, "Access-Accept");
    // within 3 seconds after the answer: rejected at once
    EXPECT_EQ(radclient(port_, "ivan", "push").code, "Access-Reject");
    EXPECT_TRUE(log_has("Response has been sent to user: ivan. The user has to wait 3 seconds before they can re-authenticate."));
}

TEST_F(SecondFactorEndToEnd, DroppedChannelRejectsEveryWaitingLogin) {
    emulator_.set_defaults({{"outcome", "none"}});
    start_proxy();
    RadiusAnswer a, b;
    std::thread one([&] { a = radclient(port_, "judy", "push"); });
    std::thread two([&] { b = radclient(port_, "kate", "push"); });
    ASSERT_TRUE(test::wait_until([&] {
        const auto l = log();
        return l.find("Authenticating user judy with method: push.") != std::string::npos &&
               l.find("Authenticating user kate with method: push.") != std::string::npos;
    }));
    std::this_thread::sleep_for(300ms);  // let both subscriptions reach the emulator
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
    std::this_thread::sleep_for(300ms);
    proxy_->process().signal(SIGTERM);
    login.join();
    EXPECT_EQ(answer.code, "Access-Reject");
    auto status = proxy_->process().wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST_F(SecondFactorEndToEnd, ChannelClosesAfterItsLifetime) {
    emulator_.set_defaults({{"outcomeDelayMs", 100}});
    start_proxy("    socket_lifetime: 2\n");
    EXPECT_EQ(radclient(port_, "mia", "push").code, "Access-Accept");
    EXPECT_GE(emulator_.socket_count(), 1);
    EXPECT_TRUE(test::wait_until([&] { return emulator_.socket_count() == 0; }, 6s));
}

}  // namespace
}  // namespace korvel
