// SIGHUP (a closed terminal, a reload asked of the service manager) is logged
// and ignored: the service keeps serving, a login in flight is answered, and
// SIGTERM still stops it with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/radclient.hpp"
#include "support/service_process.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr const char* SECRET = "testing123";
const std::string HANGUP_LINE = " - INFO    - Received SIGHUP; there is no configuration reload, ignoring it.";

TEST(ServiceHangup, IsLoggedAndIgnoredWhileLoginsGoOn) {
    if (!test::radclient_installed()) GTEST_SKIP() << "radclient is not installed";
    test::MfaEmulatorRunner emulator;
    // the push waits for the test's word, so the login is in flight when the signal comes
    emulator.set_user("waiting", {{"outcome", "none"}});
    const auto port = test::free_udp_port();
    test::ServiceProcess service("korvel:\n  api_server: " + emulator.url() +
                                 "\n  system_token: emulator-token\n  secret_key: emulator-secret\n"
                                 "proxy_servers:\n  - type: RADIUS\n    name: Radius-1\n    ip: 127.0.0.1\n"
                                 "    port: " + std::to_string(port) + "\n    radius_secret: " + SECRET +
                                 "\n    mode: nocred\n    auth_method: push\n");

    auto in_flight = std::async(std::launch::async, [&] { return test::radclient_login(port, SECRET, "waiting", "push", 30s); });
    ASSERT_TRUE(test::wait_until([&] { return !emulator.transactions("waiting").empty(); }))
        << "the login never reached the MFA service:\n" << service.log();

    service.process().signal(SIGHUP);
    ASSERT_TRUE(service.log_has(HANGUP_LINE)) << service.log();
    EXPECT_FALSE(service.process().wait(0ms).has_value()) << "the service ended on SIGHUP";

    emulator.outcome("waiting", "approve");
    EXPECT_EQ(in_flight.get().code, "Access-Accept") << service.log();

    // a second hangup is handled the same way, and a new login is served after it
    service.process().signal(SIGHUP);
    ASSERT_TRUE(test::wait_until([&] { return service.log_count(HANGUP_LINE) == 2; })) << service.log();
    EXPECT_EQ(test::radclient_login(port, SECRET, "alice", "push").code, "Access-Accept") << service.log();

    service.process().signal(SIGTERM);
    EXPECT_EQ(service.process().wait(test::WAIT_LIMIT), std::optional<int>(0)) << service.log();
    EXPECT_THAT(service.log(), ::testing::HasSubstr("Radius-1 - Stopped listening."));
}

}  // namespace
}  // namespace korvel
