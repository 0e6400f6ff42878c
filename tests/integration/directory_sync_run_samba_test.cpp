// A directory sync run against a real Active Directory domain controller
// (Samba) and the MFA service emulator: the account-disabled flag of
// userAccountControl (512 and 514) with and without exclude_disabled_users,
// memberOf groups kept by the configured group names, and a page whose
// users are all disabled. One domain controller for the whole table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/clients/korvel_client.hpp"
#include "directory_sync/directory_sync_runner.hpp"
#include "support/capturing_logger.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/samba_dc.hpp"

namespace korvel {
namespace {

using test::CapturingLogger;
using test::MfaEmulatorRunner;
using test::SambaDc;
using test::SambaDcOptions;
using test::SambaGroup;
using test::SambaUser;

// Starts one domain with four accounts and three groups, then runs a directory sync for each row
// and compares what the emulator received with what the row expects. Only the exclusion switch and
// the group DNs differ between the rows. The domain is left unchanged, while the emulator is reset
// and the configuration, client and logger are built anew each time, so the counts belong to one
// row.
constexpr const char* USERS = "CN=Users,DC=corp,DC=test";

SambaUser account(const std::string& name, bool enabled) {
    SambaUser user;
    user.name = name;
    user.password = "Passw0rd-" + name + "!";
    user.mail = name + "@corp.test";
    user.enabled = enabled;
    user.attributes = {{"displayName", name + " Example"}};
    return user;
}

SambaGroup group(const std::string& name, std::vector<std::string> members) {
    SambaGroup out;
    out.name = name;
    out.members = std::move(members);
    return out;
}

// One sync with its expected result. The uploads count is kept apart from the received users
// because a run can finish correctly without sending any.
struct Row {
    const char* name;
    bool exclude_disabled;
    std::vector<std::string> group_dns;
    /// username -> status and groups of what the service received
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> received;
    std::size_t uploads;
    const char* excluded_line;  ///< nullptr: none
};

TEST(DirectorySyncSambaTest, DisabledAccountsAndMemberOfGroups) {
    if (auto reason = SambaDc::unavailable_reason()) GTEST_SKIP() << *reason;
    SambaDcOptions options;
    // Samba refuses simple binds over an unencrypted connection by default; this setting lifts
    // that for the test's domain.
    options.require_strong_auth = false;
    // Bob and dave are disabled. That gives vpn-users one enabled and one disabled member, staff
    // two enabled ones, and retired nobody but a disabled one.
    options.users = {account("alice", true), account("bob", false), account("carol", true), account("dave", false)};
    options.groups = {group("vpn-users", {"alice", "bob"}), group("staff", {"alice", "carol"}),
                      group("retired", {"dave"})};
    SambaDc dc(options);
    MfaEmulatorRunner emulator;

    const std::string vpn = std::string("CN=vpn-users,") + USERS;
    const std::string retired = std::string("CN=retired,") + USERS;
    // In the first row alice is also in staff, but only the configured vpn-users is kept. In the
    // second, alice, bob and carol match and bob is dropped, hence one excluded user. In the
    // third, dave is the only match and is dropped, so nothing is left to upload.
    const std::vector<Row> rows{
        {"512 active, 514 denied; groups kept by name",
         false,
         {vpn},
         {{"alice", {"active", {"vpn-users"}}}, {"bob", {"denied", {"vpn-users"}}}},
         1,
         nullptr},
        {"disabled users excluded",
         true,
         {vpn, std::string("CN=staff,") + USERS},
         {{"alice", {"active", {"vpn-users", "staff"}}}, {"carol", {"active", {"staff"}}}},
         1,
         "Excluded 1 users from sync due to disabled status in Active Directory."},
        {"a page of disabled users only: no upload", true, {retired}, {}, 0,
         "Excluded 1 users from sync due to disabled status in Active Directory."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        emulator.reset();
        auto source = std::make_shared<LdapAuthSourceConfig>();
        source->name = "corp";
        source->host = dc.host();
        source->port = dc.port();
        source->search_dn = dc.base_dn();
        source->access_user_dn = dc.admin_dn();
        source->access_user_password = dc.admin_password();
        source->ca_certs_dir_path = "/nonexistent";
        DirectorySyncConfig config;  // Active Directory defaults
        config.auth_source = source;
        config.exclude_disabled_users = row.exclude_disabled;
        config.group_dns = row.group_dns;
        auto logger = std::make_shared<CapturingLogger>();
        auto client =
            std::make_shared<KorvelClient>(emulator.url(), MfaEmulatorRunner::TOKEN, MfaEmulatorRunner::SECRET, logger);
        ASSERT_TRUE(DirectorySyncRunner(config, client, logger).run()) << logger->dump();

        // Keyed by username, so the order in which the directory returns the entries does not
        // matter.
        std::map<std::string, std::pair<std::string, std::vector<std::string>>> received;
        for (const auto& user : emulator.uploaded_users()) {
            received[user["username"]] = {user["status"], user["groups"].get<std::vector<std::string>>()};
            EXPECT_EQ(user["name"], user["username"].get<std::string>() + " Example");
            EXPECT_EQ(user["email"], user["username"].get<std::string>() + "@corp.test");
        }
        // memberOf order is the directory's; compare the group sets
        for (auto& [name, state] : received) std::sort(state.second.begin(), state.second.end());
        // The row is const, so its groups are sorted in a copy.
        auto expected = row.received;
        for (auto& [name, state] : expected) std::sort(state.second.begin(), state.second.end());
        EXPECT_EQ(received, expected);
        EXPECT_EQ(emulator.sync_uploads().size(), row.uploads);
        // Finalising is expected once in each row, also in the last one, where no users are
        // uploaded.
        EXPECT_EQ(emulator.requests("/api/sync/finalize").size(), 1u);
        if (row.excluded_line) {
            EXPECT_TRUE(logger->has(LogLevel::INFO, row.excluded_line)) << logger->dump();
        } else {
            EXPECT_FALSE(logger->contains("Excluded "));
        }
        // The last row did find a user and then excluded it, so the message for an empty search
        // result would be wrong there.
        if (row.uploads == 0) EXPECT_EQ(logger->count("Found no users to sync."), 0u);
    }
}

}  // namespace
}  // namespace korvel
