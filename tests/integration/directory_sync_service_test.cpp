// The service's scheduled directory sync end to end: start-up schedules it,
// the first poll asks for a baseline run, the state file appears in the
// program data directory, and a run that waits on its directory does not
// keep the service from stopping.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "paths.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/process.hpp"
#include "support/scripted_ldap_server.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using test::MfaEmulatorRunner;
using test::read_file;
using test::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

/// A directory that accepts the bind and answers the root DSE without a
/// watermark, but never answers a search below it: a run stays in its
/// first page until the section's timeout (60 s).
class StuckDirectory {
public:
    StuckDirectory()
        : server_(io_, [this](const ldap::LdapMessage& request, std::size_t) { return answer(request); }),
          thread_([this] {
              while (!stop_) io_.run_for(10ms);
          }) {}
    ~StuckDirectory() {
        stop_ = true;
        thread_.join();
    }
    StuckDirectory(const StuckDirectory&) = delete;
    StuckDirectory& operator=(const StuckDirectory&) = delete;

    std::uint16_t port() const { return server_.port(); }
    /// Whether a run's search has arrived (and is left unanswered).
    bool search_waiting() const { return search_waiting_; }

private:
    test::ScriptedReply answer(const ldap::LdapMessage& request) {
        const auto id = request.message_id;
        test::ScriptedReply reply;
        if (request.is<ldap::BindRequest>()) {
            reply.pieces.push_back(test::encoded({id, ldap::BindResponse{{0, "", "", {}}, {}}, {}}));
        } else if (request.is<ldap::SearchRequest>() && request.as<ldap::SearchRequest>().base_object.empty()) {
            reply.pieces.push_back(test::encoded({id, ldap::SearchResultEntry{"", {}}, {}}));
            reply.pieces.push_back(test::encoded({id, ldap::SearchResultDone{{0, "", "", {}}}, {}}));
        } else if (request.is<ldap::SearchRequest>()) {
            search_waiting_ = true;
        }
        return reply;
    }

    boost::asio::io_context io_;
    test::ScriptedLdapServer server_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> search_waiting_{false};
    std::thread thread_;
};

/// An installation of its own (the service program copied into a fresh
/// tree), so that its state file is the test's alone.
class Installation {
public:
    Installation() {
        std::filesystem::create_directories(root_.path() / "bin");
        std::filesystem::create_directories(root_.path() / "config");
        program_ = root_.path() / "bin" / "korvelauthproxy";
        std::filesystem::copy_file(test::build_root() / "bin" / "korvelauthproxy", program_);
        paths_ = InstallationPaths::from_executable(program_);
        std::filesystem::create_directories(paths_.data_dir);
    }

    const InstallationPaths& paths() const { return paths_; }
    std::filesystem::path state_file() const { return paths_.data_dir / "directory_sync_state.json"; }
    std::string log() const { return read_file(root_.path() / "logs" / "korvel-authproxy.log"); }
    std::string sync_log() const { return read_file(root_.path() / "logs" / "korvel-directorysync.log"); }

    std::unique_ptr<test::BackgroundProcess> start(const std::string& config_yaml) const {
        std::ofstream(root_.path() / "config" / "config.yaml") << config_yaml;
        test::ProcessOptions options;
        options.env["KORVEL_VERIFY_SSL"] = "false";
        options.unset_env = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "KORVEL_SHOW_STACK_TRACE"};
        return std::make_unique<test::BackgroundProcess>(std::vector<std::string>{program_.string()}, options);
    }

private:
    TempDir root_;
    std::filesystem::path program_;
    InstallationPaths paths_;
};

TEST(DirectorySyncService, ABaselineRunStartsAtOnceAndAWaitingRunDoesNotHoldTheStop) {
    MfaEmulatorRunner emulator;
    StuckDirectory directory;
    Installation installation;
    auto service = installation.start(
        "korvel:\n"
        "  api_server: " + emulator.url() + "\n"
        "  system_token: " + MfaEmulatorRunner::TOKEN + "\n"
        "  secret_key: " + MfaEmulatorRunner::SECRET + "\n"
        "auth_sources:\n"
        "  - {type: LDAP, ip: 127.0.0.1, port: " + std::to_string(directory.port()) +
        ", name: ad, access_user_dn: 'cn=svc,dc=corp,dc=example', access_user_password: pw,"
        " search_dn: 'dc=corp,dc=example'}\n"
        "directory_sync:\n"
        "  enabled: true\n"
        "  auth_source: ad\n"
        "  change_detection: true\n"
        "  group_dns: ['cn=vpn,dc=corp,dc=example']\n");

    // the run has opened its sync at the MFA service and now waits for its first page
    ASSERT_TRUE(test::wait_until([&] { return directory.search_waiting(); }))
        << installation.log() << installation.sync_log();
    EXPECT_EQ(emulator.requests("/api/sync/init").size(), 1u);
    const std::string log = installation.log();
    EXPECT_THAT(log, HasSubstr(" - INFO    - AD change detection is enabled. Polling every 60s; full sync at most "
                               "once every 600s.\n"));
    EXPECT_THAT(log, HasSubstr(" - INFO    - Your random, scheduled time for AD Sync is: "));
    EXPECT_THAT(log, HasSubstr(" - INFO    - AD change detected (reason=baseline).\n"));
    EXPECT_THAT(log, HasSubstr(" - INFO    - Starting full AD sync (reason=baseline).\n"));
    EXPECT_THAT(installation.sync_log(), HasSubstr("Directory Sync - Starting the AD synchronization process."));

    // the schedule is in the installation's own state file
    const auto state = nlohmann::json::parse(read_file(installation.state_file()));
    EXPECT_TRUE(state.at("schedule").at("start_hour").is_number_integer());
    EXPECT_TRUE(state.at("change_detection").at("highest_committed_usn").is_null());

    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(test::WAIT_LIMIT), std::optional<int>(0)) << installation.log();
    EXPECT_THAT(installation.log(), HasSubstr(" - WARNING - A directory sync poll or run is still in progress; the "
                                              "service stops without waiting for it.\n"));
    // the run never finished, so nothing of it was recorded
    EXPECT_TRUE(nlohmann::json::parse(read_file(installation.state_file()))
                    .at("change_detection")
                    .at("last_sync_at")
                    .is_null());
}

}  // namespace
}  // namespace korvel
