// Start-up of the MFA API clients: the CA bundle, one client per section,
// and the check-application call with its retries on the loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/korvel_clients.hpp"
#include "environment.hpp"
#include "support/capturing_logger.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace korvel {
namespace {

using test::CapturingLogger;
using test::MfaEmulatorRunner;
using test::run_until;
using Line = CapturingLogger::Line;
using ::testing::StartsWith;

class KorvelClientsTest : public ::testing::Test {
protected:
    // The switches live outside the fixture, so an override left in place would leak into later
    // tests.
    void TearDown() override { override_environment_switches(saved_switches_); }
    void set_verify_ssl(bool on) {
        // Starting from the saved copy, not the current switches, changes verify_ssl alone however
        // often this is called.
        auto switches = saved_switches_;
        switches.verify_ssl = on;
        override_environment_switches(switches);
    }

    // Read while the fixture is being constructed, before a test body can override anything.
    EnvironmentSwitches saved_switches_ = environment_switches();
    std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

TEST_F(KorvelClientsTest, CaBundleIsFoundOrItsAbsenceIsReported) {
    test::TempDir config_dir;
    EXPECT_EQ(find_ca_bundle(*logger_, config_dir.path()), std::nullopt);
    const auto expected_path = config_dir.path() / "ca-bundle.pem";
    // The message names the full path that was tried, so the expected text is built from the
    // temporary directory. Comparing the whole list also proves that nothing else was logged.
    const std::vector<Line> warning = {
        {LogLevel::WARNING,
         "CA certs bundle is missing at: " + expected_path.string() +
             ". This is not a critical security issue, but will cause the Korvel Authentication Proxy trust a broader "
             "range of Certificate Authorities. The file should be located in the config/ directory by default after "
             "installation. If the file is missing, reinstall the Korvel Authentication Proxy or contact support at " +
             support_url() + "."}};
    EXPECT_EQ(logger_->lines(), warning);

    logger_->clear();
    // A lone PEM header line is enough here: the lookup returns the path although the file holds
    // no complete certificate.
    config_dir.write("ca-bundle.pem", "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(find_ca_bundle(*logger_, config_dir.path()), expected_path);
    EXPECT_TRUE(logger_->lines().empty());
}

TEST_F(KorvelClientsTest, OneClientPerSectionInSectionOrder) {
    Config config;
    config.korvel_configs = {{"korvel", {"https://a.example.com", "token-a", "secret-a"}},
                             {"korvel2", {"https://b.example.com:8443", "token-b", "secret-b"}}};
    const std::filesystem::path bundle = "/opt/korvel/config/ca-bundle.pem";
    // Both settings build from the same configuration. Clearing the log at the start of each round
    // makes the line count below belong to a single build.
    for (const bool verify : {true, false}) {
        logger_->clear();
        set_verify_ssl(verify);
        const KorvelClients clients = build_korvel_clients(config, bundle, logger_);
        ASSERT_EQ(clients.size(), 2u);
        std::vector<std::string> names;
        for (const auto& [name, client] : clients) names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"korvel", "korvel2"}));

        // The second section is the one inspected, since its host carries a port and its values
        // differ from the first; a mix-up between sections would show here. An unknown section
        // name gives a null pointer.
        const auto second = clients.find("korvel2");
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->api_host(), "https://b.example.com:8443");
        EXPECT_EQ(second->system_token(), "token-b");
        EXPECT_EQ(second->secret_key(), "secret-b");
        EXPECT_EQ(second->ca_certs_bundle(), bundle);
        EXPECT_EQ(second->logger(), logger_);
        EXPECT_EQ(clients.find("korvel3"), nullptr);

        const auto lines = logger_->lines();
        if (verify) {
            EXPECT_TRUE(lines.empty());
        } else {
            // Two clients are built but one line is expected, so the warning belongs to the build
            // and not to each client.
            ASSERT_EQ(lines.size(), 1u) << "one warning when certificate checks are off";
            EXPECT_EQ(lines[0].level, LogLevel::WARNING);
            EXPECT_THAT(lines[0].message, StartsWith("KORVEL_VERIFY_SSL is set to false"));
        }
    }
}

/// The log lines that name `section`.
std::vector<Line> lines_for(const CapturingLogger& logger, const std::string& section) {
    // The character after the name matters: "section korvel:" does not occur in "section
    // korvel2:", so the shorter name does not pick up the other section's lines. Error lines have
    // the colon after the name, retry lines have " in".
    std::vector<Line> out;
    for (const auto& line : logger.lines()) {
        if (line.message.find("section " + section + ":") != std::string::npos ||
            line.message.find("section " + section + " in") != std::string::npos)
            out.push_back(line);
    }
    return out;
}

// Two sections fail in different ways, one with an HTTP 503 and the other with a refused
// connection. The first is then repaired while the second stays broken, which shows that each
// section is retried on its own.
TEST_F(KorvelClientsTest, FailedCheckIsLoggedAndRetriedUntilItSucceeds) {
    MfaEmulatorRunner emulator;
    emulator.set_defaults({{"paths", {{"/api/app/init", {{"status", 503}, {"body", {{"message", "down"}}}}}}}});
    boost::asio::io_context io;
    // A port with no listener, so calls to the second section fail at the connection and never get
    // an HTTP status.
    const std::uint16_t closed = test::free_tcp_port();

    Config config;
    config.korvel_configs = {{"korvel", {emulator.url(), MfaEmulatorRunner::TOKEN, MfaEmulatorRunner::SECRET}},
                             {"korvel2", {"http://127.0.0.1:" + std::to_string(closed), "t", "s"}}};
    const KorvelClients clients = build_korvel_clients(config, std::nullopt, logger_);
    const nlohmann::ordered_json summary = {{"proxy_servers", {{{"name", "vpn"}}}}};

    // The 100 ms interval keeps the test short. The retry line still says "5 minutes", because its
    // text does not follow the interval passed here.
    run_check_applications(clients, summary, logger_, io.get_executor(), std::chrono::milliseconds(100));
    // The io_context has not been run yet, so a line at this point could come only from work done
    // inside the call itself.
    EXPECT_TRUE(logger_->lines().empty()) << "the calls run on the loop, not inside the start";

    // the first round goes section by section
    run_until(io, [&] { return logger_->lines().size() >= 4; });
    const auto first_round = logger_->lines();
    // Each failed attempt logs two lines, the error and the retry notice, so one round over two
    // sections gives four. The assertion guards the indexing below.
    ASSERT_GE(first_round.size(), 4u);
    const Line korvel_error{LogLevel::ERROR,
                            "Error occurred while initiating the app in Korvel API for section korvel: "
                            "KorvelApiServerError('Korvel responded with 503 status code. Error message: down')",
                            true};
    const Line korvel_retry{LogLevel::INFO, "Scheduling check_application retry for section korvel in 5 minutes."};
    EXPECT_EQ(first_round[0], korvel_error);
    EXPECT_EQ(first_round[1], korvel_retry);
    EXPECT_EQ(first_round[2].level, LogLevel::ERROR);
    EXPECT_TRUE(first_round[2].with_trace);
    // Just the start of the message is compared, as the rest is the detail of the connection
    // failure.
    EXPECT_THAT(first_round[2].message,
                StartsWith("Error occurred while initiating the app in Korvel API for section korvel2: "
                           "ConnectionFailure('Unable to contact the Korvel API server. "));
    EXPECT_EQ(first_round[3],
              (Line{LogLevel::INFO, "Scheduling check_application retry for section korvel2 in 5 minutes."}));

    // a second failure of the first section, then the service recovers
    run_until(io, [&] { return lines_for(*logger_, "korvel").size() >= 4; });
    // Four lines are two failed attempts, each an error followed by its retry notice. The third
    // attempt is still waiting on its timer.
    EXPECT_EQ(lines_for(*logger_, "korvel"), (std::vector<Line>{korvel_error, korvel_retry, korvel_error, korvel_retry}));
    // Done while the loop is not being run, so the next attempt for the first section already
    // meets the repaired path.
    emulator.set_defaults({{"paths", {{"/api/app/init", nullptr}}}});

    // the broken section keeps being retried; the recovered one is not
    run_until(io, [&] { return lines_for(*logger_, "korvel2").size() >= 10; });
    // Ten lines are five failed attempts. That leaves the first section time for its successful
    // third attempt and for further ones, had they been scheduled, so its unchanged four lines and
    // the three recorded calls show that success ends the retries.
    EXPECT_EQ(lines_for(*logger_, "korvel2").size(), 10u);
    EXPECT_EQ(lines_for(*logger_, "korvel").size(), 4u) << "success is not logged";
    const auto calls = emulator.requests("/api/app/init");
    ASSERT_EQ(calls.size(), 3u) << "two failures and one success, then no more calls";
    for (const auto& call : calls) {
        // The summary keeps its key order while the recorded body is plain json, so it is dumped
        // and parsed again to compare both as the same type, without regard to key order.
        EXPECT_EQ(call.at("body").at("params").at("config"), nlohmann::json::parse(summary.dump()));
        EXPECT_EQ(call.at("body").at("appVer"), std::string(VERSION));
    }
}

}  // namespace
}  // namespace korvel
