// Change detection and change-triggered runs against a real Active
// Directory domain controller (Samba): users modified and deleted in scope
// found through uSNChanged and the tombstones of CN=Deleted Objects, changes
// outside the scope passed over, runs of the real sync (to the MFA service
// emulator) started by polls, and the watermark kept across a restart of the
// scheduler. The DC requires strong authentication, so every bind here goes
// over a real StartTLS upgrade.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auth/clients/korvel_client.hpp"
#include "directory_sync/change_detection/directory_sync_orchestrator.hpp"
#include "directory_sync/change_detection/usn_change_detector.hpp"
#include "directory_sync/directory_sync_runner.hpp"
#include "support/capturing_logger.hpp"
#include "support/manual_sync_clock.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/run_until.hpp"
#include "support/samba_dc.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using test::CapturingLogger;
using test::MfaEmulatorRunner;
using test::SambaDc;
using test::SambaDcOptions;
using test::SambaUser;
using test::TempDir;
using namespace std::chrono_literals;

constexpr const char* STAFF_DN = "OU=Staff,DC=corp,DC=test";
constexpr const char* PASSWORD = "Us3r-Passw0rd";

SambaUser user(const std::string& name, const std::string& parent_dn = "") {
    SambaUser out;
    out.name = name;
    out.password = PASSWORD;
    out.parent_dn = parent_dn;
    return out;
}

std::string modify_description(const std::string& dn, const std::string& text) {
    return "dn: " + dn + "\nchangetype: modify\nreplace: description\ndescription: " + text + "\n";
}

class ChangeDetectionSambaTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = SambaDc::unavailable_reason()) GTEST_SKIP() << *reason;
    }

    /// The section as an operator writes it for this DC: StartTLS on the
    /// plain port, the DC's CA and name checked, the Staff OU as the scope.
    DirectorySyncConfig section(const SambaDc& dc, const std::string& access_dn, const std::string& password) {
        std::filesystem::copy_file(dc.ca_cert_path(), ca_dir.path() / "ca.pem",
                                   std::filesystem::copy_options::overwrite_existing);
        auto source = std::make_shared<LdapAuthSourceConfig>();
        source->name = "ad";
        source->host = dc.host();
        source->port = dc.port();
        source->transport_type = TransportType::START_TLS;
        source->ca_certs_dir_path = ca_dir.path().string();
        source->tls_verify_hostname = dc.tls_host_name();
        source->access_user_dn = access_dn;
        source->access_user_password = password;
        source->search_dn = STAFF_DN;
        source->timeout = 10;
        DirectorySyncConfig config;
        config.enabled = true;
        config.auth_source = source;
        config.timeout = 30;
        config.change_detection.enabled = true;
        config.change_detection.poll_interval_seconds = 300;
        config.change_detection.min_sync_interval_seconds = 300;
        return config;
    }

    TempDir ca_dir;
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
};

TEST_F(ChangeDetectionSambaTest, ChangesInScopeAreFoundAndStartARunAndTheWatermarkOutlivesARestart) {
    SambaDcOptions options;
    options.tls_subject_alt_names = {"DNS:dc1.corp.test", "IP:127.0.0.2"};
    SambaDc dc(options);
    dc.apply_ldif(std::string("dn: ") + STAFF_DN + "\nobjectClass: organizationalUnit\nou: Staff\n");
    dc.add({user("alice", STAFF_DN), user("bob", STAFF_DN), user("carol")});
    const std::string alice = std::string("CN=alice,") + STAFF_DN;
    const std::string bob = std::string("CN=bob,") + STAFF_DN;

    // --- the detector on its own ---
    const DirectorySyncConfig admin = section(dc, dc.admin_dn(), dc.admin_password());
    UsnChangeDetector detector(admin, logger);
    const auto start_usn = detector.read_highest_committed_usn();
    ASSERT_TRUE(start_usn.has_value());
    EXPECT_EQ(detector.check_for_changes(start_usn, dc.host()),
              (ChangeCheckResult{false, std::nullopt, start_usn, false}));

    // a user outside the scope: the watermark moves, nothing in scope changed
    dc.apply_ldif(modify_description(SambaDc::user_dn("carol"), "elsewhere"));
    const auto outside = detector.check_for_changes(start_usn, dc.host());
    EXPECT_FALSE(outside.changed);
    ASSERT_TRUE(outside.current_usn.has_value());
    EXPECT_GT(*outside.current_usn, *start_usn);

    dc.apply_ldif(modify_description(alice, "changed"));
    const auto modified = detector.check_for_changes(outside.current_usn, dc.host());
    EXPECT_EQ(modified.reason, "modify");

    dc.apply_ldif("dn: " + bob + "\nchangetype: delete\n");
    const auto deleted = detector.check_for_changes(modified.current_usn, dc.host());
    EXPECT_EQ(deleted.reason, "delete") << logger->dump();
    EXPECT_FALSE(deleted.delete_detection_unavailable);
    EXPECT_TRUE(logger->lines().empty()) << logger->dump();


    // --- the scheduler with that detector: a poll that finds a change starts a run ---
    TempDir state_dir;
    boost::asio::io_context io;
    // the loop waits for the workers' results instead of running out of work
    const auto work = boost::asio::make_work_guard(io);
    auto clock = std::make_shared<test::ManualSyncClock>(test::local_date_time(2024, 5, 1, 2, 0));
    auto shared_detector = std::make_shared<UsnChangeDetector>(admin, logger);
    MfaEmulatorRunner emulator;
    auto sync_logger = std::make_shared<CapturingLogger>();
    auto runner = std::make_shared<DirectorySyncRunner>(
        admin,
        std::make_shared<KorvelClient>(emulator.url(), MfaEmulatorRunner::TOKEN, MfaEmulatorRunner::SECRET,
                                       sync_logger),
        sync_logger);
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto make = [&] {
        DirectorySyncOrchestrator::Parts parts;
        parts.loop = io.get_executor();
        parts.run = [runs, runner] {
            ++*runs;
            return runner->run();
        };
        parts.stop_run = [runner] { runner->request_stop(); };
        parts.config = std::make_shared<const DirectorySyncConfig>(admin);
        parts.logger = logger;
        parts.clock = clock;
        parts.detector = shared_detector;
        parts.state_directory = state_dir.path();
        parts.generate_schedule_time = [](std::span<const int>) { return std::pair<int, int>(15, 30); };
        auto orchestrator = DirectorySyncOrchestrator::create(std::move(parts));
        orchestrator->start();
        return orchestrator;
    };
    auto orchestrator = make();
    auto advance = [&](std::chrono::microseconds step) {
        clock->advance(step, [&] {
            test::run_until(io, [&] { return !orchestrator->polling() && !orchestrator->syncing(); });
        });
    };

    advance(0s);  // the first poll has no watermark: a baseline run
    ASSERT_EQ(runs->load(), 1) << logger->dump();
    EXPECT_TRUE(logger->has(LogLevel::INFO, "Full AD sync finished successfully.")) << sync_logger->dump();
    const auto baseline = orchestrator->state().change_detection.highest_committed_usn;
    ASSERT_TRUE(baseline.has_value());
    EXPECT_EQ(orchestrator->state().change_detection.ldap_host, "127.0.0.2");

    dc.apply_ldif(modify_description(alice, "changed again"));
    advance(5min);
    EXPECT_TRUE(logger->has(LogLevel::INFO, "AD change detected (reason=modify).")) << logger->dump();
    EXPECT_TRUE(logger->has(LogLevel::INFO, "Starting full AD sync (reason=modify)."));
    ASSERT_EQ(runs->load(), 2);
    EXPECT_EQ(logger->count("Full AD sync finished successfully."), 2u) << sync_logger->dump();
    // both runs uploaded the one user left in scope
    const auto uploaded = emulator.uploaded_users();
    ASSERT_EQ(uploaded.size(), 2u);
    EXPECT_EQ(uploaded[1]["username"], "alice");
    const auto after_change = orchestrator->state().change_detection.highest_committed_usn;
    ASSERT_TRUE(after_change.has_value());
    EXPECT_GT(*after_change, *baseline);

    // --- a restart: the stored watermark is read back, and a quiet directory starts nothing ---
    ASSERT_TRUE(orchestrator->wait_for_workers(60s));
    orchestrator.reset();
    logger->clear();
    orchestrator = make();
    EXPECT_EQ(orchestrator->state().change_detection.highest_committed_usn, after_change);
    advance(0s);
    EXPECT_EQ(runs->load(), 2) << logger->dump();
    EXPECT_FALSE(logger->contains("AD change detected")) << logger->dump();

    dc.apply_ldif("dn: " + alice + "\nchangetype: delete\n");
    advance(5min);
    EXPECT_TRUE(logger->has(LogLevel::INFO, "AD change detected (reason=delete).")) << logger->dump();
    EXPECT_EQ(runs->load(), 3);
    // nobody is left in scope: the run finalises without an upload, and the service removes alice
    EXPECT_EQ(emulator.uploaded_users().size(), 2u);
    EXPECT_EQ(emulator.requests("/api/sync/finalize").size(), 3u);
    EXPECT_TRUE(orchestrator->wait_for_workers(60s));
}

}  // namespace
}  // namespace korvel
