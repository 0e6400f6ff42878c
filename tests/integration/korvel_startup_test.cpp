// The real service announcing itself to the MFA service (the emulator) at
// start-up, and carrying on when the announcement fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using test::MfaEmulatorRunner;
using test::read_file;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

/// A service whose only work is a directory synchronisation (its directory
/// is a closed loopback port), pointed at the emulator over plain HTTP.
class AnnouncingService {
public:
    // Writes the configuration and starts the real binary on it. No proxy_servers are configured,
    // which is why the announced summary has an empty list. The constructor does not wait for the
    // service to be ready, so callers poll for the effect they need.
    explicit AnnouncingService(const MfaEmulatorRunner& emulator) {
        config_.write("config.yaml",
                      "korvel:\n"
                      "  api_server: " + emulator.url() + "\n"
                      "  system_token: " + MfaEmulatorRunner::TOKEN + "\n"
                      "  secret_key: " + MfaEmulatorRunner::SECRET + "\n"
                      "auth_sources:\n"
                      "  - {type: LDAP, ip: 127.0.0.1, port: " + std::to_string(test::free_tcp_port()) +
                      ", name: ad, access_user_dn: 'cn=svc,dc=corp,dc=example', access_user_password: pw,"
                      " search_dn: 'dc=corp,dc=example'}\n"
                      "directory_sync:\n"
                      "  enabled: true\n"
                      "  auth_source: ad\n"
                      "  group_dns: ['cn=vpn,dc=corp,dc=example']\n");
        test::ProcessOptions options;
        // Also the cause of the KORVEL_VERIFY_SSL warning that the first test looks for.
        options.env["KORVEL_VERIFY_SSL"] = "false";
        // Inherited proxy settings could send the loopback calls elsewhere, and the other variable
        // could alter the log, so the child gets none of them.
        options.unset_env = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "KORVEL_SHOW_STACK_TRACE"};
        process_ = std::make_unique<test::BackgroundProcess>(
            std::vector<std::string>{(test::build_root() / "bin" / "korvelauthproxy").string(), "--config-dir-path",
                                     config_.path().string(), "--logs-dir-path", logs_.path().string()},
            options);
    }

    // Reads the file again on each call, so polling with log_has sees lines written since the last
    // look.
    std::string log() const { return read_file(logs_.path() / "korvel-authproxy.log"); }
    bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
    // A wait of zero only polls: no exit status yet means the process is still alive.
    bool running() { return !process_->wait(std::chrono::milliseconds(0)); }
    /// Stops the service as the service manager does; its exit status.
    std::optional<int> stop() {
        // The result is empty if the process has not ended within the limit, so comparing it with
        // 0 fails for a hang as well as for a bad exit status.
        process_->signal(SIGTERM);
        return process_->wait(test::WAIT_LIMIT);
    }

private:
    // Members are destroyed in reverse order, so the process handle goes before the directories
    // the service reads and writes. Keep process_ last.
    TempDir config_;
    TempDir logs_;
    std::unique_ptr<test::BackgroundProcess> process_;
};

TEST(KorvelStartup, ServiceAnnouncesItselfWithItsConfigurationSummary) {
    MfaEmulatorRunner emulator;
    AnnouncingService service(emulator);
    // ASSERT, because calls[0] below needs at least one recorded request.
    ASSERT_TRUE(test::wait_until([&] { return !emulator.requests("/api/app/init").empty(); }))
        << "no check-application call; log:\n"
        << service.log();

    const auto calls = emulator.requests("/api/app/init");
    ASSERT_EQ(calls.size(), 1u);
    const auto& body = calls[0].at("body");
    EXPECT_TRUE(calls[0].at("signatureValid").get<bool>());
    EXPECT_EQ(body.at("systemToken"), MfaEmulatorRunner::TOKEN);
    EXPECT_EQ(body.at("appVer"), "3.12.0");
    EXPECT_EQ(body.at("type"), "KVX");
    EXPECT_FALSE(body.at("params").at("os").get<std::string>().empty());
    // Compares the whole object, so the directory source and synchronisation settings, including
    // the access password, must not appear in the summary.
    EXPECT_EQ(body.at("params").at("config"), nlohmann::json::parse(R"({"proxy_servers": []})"));

    EXPECT_TRUE(service.running());
    const std::string log = service.log();
    EXPECT_THAT(log, HasSubstr(" - WARNING - KORVEL_VERIFY_SSL is set to false"));
    const auto bundle = test::build_root() / "config" / "ca-bundle.pem";
    // The bundle depends on the build tree, so the warning is expected only where the file is
    // absent.
    if (!std::filesystem::exists(bundle)) {
        EXPECT_THAT(log, HasSubstr(" - WARNING - CA certs bundle is missing at: " + bundle.string() + ". "));
    }
    EXPECT_THAT(log, Not(HasSubstr("Error occurred while initiating the app")));
    EXPECT_EQ(service.stop(), std::optional<int>(0));
}

TEST(KorvelStartup, FailedAnnouncementIsLoggedAndTheServiceKeepsRunning) {
    MfaEmulatorRunner emulator;
    // Set before the service starts, because the announcement goes out at start-up. The status and
    // the "down" message both come back in the error line checked below.
    emulator.set_defaults({{"paths", {{"/api/app/init", {{"status", 503}, {"body", {{"message", "down"}}}}}}}});
    AnnouncingService service(emulator);
    // The test waits for this line and then checks the error line without polling, so it relies on
    // the error being logged before the retry is scheduled.
    const std::string retry_line =
        " - INFO    - Scheduling check_application retry for section korvel in 5 minutes.";
    ASSERT_TRUE(test::wait_until([&] { return service.log_has(retry_line); })) << service.log();
    EXPECT_THAT(service.log(),
                HasSubstr(" - ERROR   - Error occurred while initiating the app in Korvel API for section korvel: "
                          "KorvelApiServerError('Korvel responded with 503 status code. Error message: down')"));
    // A failed announcement must not end the process, and SIGTERM must still give status 0 while
    // the retry is pending.
    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvel
