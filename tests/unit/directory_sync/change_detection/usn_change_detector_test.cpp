// USN change detection against a scripted Active Directory over real
// loopback sockets: what each poll asks on the wire, how its answers are
// read, and which failures end a poll.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "directory_sync/change_detection/usn_change_detector.hpp"
#include "exceptions/connection_failure.hpp"
#include "exceptions/ldap_result_error.hpp"
#include "proto/ldap/filter.hpp"
#include "support/capturing_logger.hpp"
#include "support/scripted_ldap_server.hpp"

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CapturingLogger;
using test::ScriptedLdapServer;
using test::ScriptedReply;

constexpr const char* SEARCH_DN = "ou=staff, o=main";
constexpr const char* DELETED_OBJECTS = "CN=Deleted Objects,DC=corp,DC=test";

/// A directory whose answers each test sets.
struct FakeAd {
    std::int32_t bind_code = 0;
    std::optional<std::string> highest_committed_usn = "5200";
    std::string naming_context = "DC=corp,DC=test";
    std::int32_t root_dse_code = 0;
    std::vector<ldap::SearchResultEntry> users;
    std::int32_t users_code = 0;
    std::vector<ldap::SearchResultEntry> tombstones;
    std::int32_t tombstones_code = 0;
    /// The user search is never answered.
    bool users_silent = false;

    ScriptedReply answer(const ldap::LdapMessage& request) const {
        const auto id = request.message_id;
        if (request.is<ldap::BindRequest>()) {
            return reply({{id, ldap::BindResponse{{bind_code, "", bind_code ? "80090308: data 52e" : "", {}}, {}}, {}}});
        }
        if (!request.is<ldap::SearchRequest>()) return {};
        const auto& search = request.as<ldap::SearchRequest>();
        std::vector<ldap::LdapMessage> messages;
        std::int32_t code = 0;
        if (search.base_object.empty()) {
            ldap::SearchResultEntry root{"", {}};
            for (const auto& name : search.attributes) {
                if (name == "highestCommittedUSN" && highest_committed_usn) {
                    root.attributes.push_back({"highestCommittedUSN", {*highest_committed_usn}});
                }
                // the directory writes the name in its own case
                if (name == "defaultNamingContext" && !naming_context.empty()) {
                    root.attributes.push_back({"defaultnamingcontext", {naming_context}});
                }
            }
            if (root_dse_code == 0) messages.push_back({id, root, {}});
            code = root_dse_code;
        } else if (search.base_object == DELETED_OBJECTS) {
            for (const auto& entry : tombstones) messages.push_back({id, entry, {}});
            code = tombstones_code;
        } else {
            if (users_silent) return {};
            for (const auto& entry : users) messages.push_back({id, entry, {}});
            code = users_code;
        }
        messages.push_back({id, ldap::SearchResultDone{{code, "", code ? "refused by the test" : "", {}}}, {}});
        return reply(messages);
    }

    static ScriptedReply reply(const std::vector<ldap::LdapMessage>& messages) {
        ScriptedReply scripted;
        for (const auto& message : messages) scripted.pieces.push_back(test::encoded(message));
        return scripted;
    }
};

class UsnChangeDetectorTest : public ::testing::Test {
protected:
    UsnChangeDetectorTest() {
        server_ = std::make_unique<ScriptedLdapServer>(
            server_io_, [this](const ldap::LdapMessage& request, std::size_t) { return ad.answer(request); });
        directory_ = std::thread([this] {
            while (!stop_) server_io_.run_for(10ms);
        });
        auto source = std::make_shared<LdapAuthSourceConfig>();
        source->name = "ad";
        source->host = "127.0.0.1";
        source->port = server_->port();
        source->access_user_dn = "CN=svc,CN=Users,DC=corp,DC=test";
        source->access_user_password = "secret";
        source->search_dn = SEARCH_DN;
        source->timeout = 5;
        config.auth_source = source;
        config.timeout = 5;
        config.change_detection.enabled = true;
    }

    ~UsnChangeDetectorTest() override { stop_directory(); }

    /// Ends the directory's thread; the requests it received may be read then.
    const std::vector<ScriptedLdapServer::Received>& received() {
        stop_directory();
        return server_->received();
    }

    /// The searches received, in order.
    std::vector<ldap::LdapMessage> searches() {
        std::vector<ldap::LdapMessage> out;
        for (const auto& item : received()) {
            if (item.message.is<ldap::SearchRequest>()) out.push_back(item.message);
        }
        return out;
    }

    std::shared_ptr<UsnChangeDetector> detector() { return std::make_shared<UsnChangeDetector>(config, logger); }

    static ldap::SearchResultEntry user(const std::string& dn) { return {dn, {{"uSNChanged", {"5100"}}}}; }
    static ldap::SearchResultEntry tombstone(const std::string& parent) {
        return {"CN=gone\\0ADEL:1234," + std::string(DELETED_OBJECTS),
                {{"uSNChanged", {"5150"}}, {"lastKnownParent", {parent}}}};
    }

    FakeAd ad;
    DirectorySyncConfig config;
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();

private:
    void stop_directory() {
        stop_ = true;
        if (directory_.joinable()) directory_.join();
    }

    asio::io_context server_io_;
    std::unique_ptr<ScriptedLdapServer> server_;
    std::atomic<bool> stop_{false};
    std::thread directory_;
};

TEST_F(UsnChangeDetectorTest, AChangedHostOrNoWatermarkIsAChangeWithoutConnecting) {
    EXPECT_EQ(detector()->check_for_changes(5000, std::string("old-dc.corp.test")),
              (ChangeCheckResult{true, "host_changed", std::nullopt, false}));
    EXPECT_EQ(detector()->check_for_changes(std::nullopt, std::string("127.0.0.1")),
              (ChangeCheckResult{true, "baseline", std::nullopt, false}));
    EXPECT_EQ(detector()->check_for_changes(std::nullopt, std::nullopt),
              (ChangeCheckResult{true, "baseline", std::nullopt, false}));
    EXPECT_TRUE(received().empty());
}

TEST_F(UsnChangeDetectorTest, AnUnmovedWatermarkEndsThePollAfterTheRootDse) {
    ad.highest_committed_usn = "5000";
    EXPECT_EQ(detector()->check_for_changes(5000, std::string("127.0.0.1")),
              (ChangeCheckResult{false, std::nullopt, 5000, false}));
    const auto& requests = received();
    ASSERT_EQ(requests.size(), 3u);
    const auto& bind = requests[0].message.as<ldap::BindRequest>();
    EXPECT_EQ(bind.name, "CN=svc,CN=Users,DC=corp,DC=test");
    const auto& root = requests[1].message.as<ldap::SearchRequest>();
    EXPECT_EQ(root.base_object, "");
    EXPECT_EQ(root.scope, ldap::SearchScope::BaseObject);
    EXPECT_EQ(ldap::to_string(root.filter), "(objectClass=*)");
    EXPECT_EQ(root.attributes, std::vector<std::string>{"highestCommittedUSN"});
    EXPECT_TRUE(requests[2].message.is<ldap::UnbindRequest>());
}

TEST_F(UsnChangeDetectorTest, AChangedUserInScopeIsAModification) {
    config.group_dns = {"CN=Sales (EU),OU=Groups,DC=corp,DC=test", "CN=VPN,OU=Groups,DC=corp,DC=test"};
    ad.users = {user("CN=alice,OU=Staff,O=Main")};
    EXPECT_EQ(detector()->check_for_changes(5000, std::nullopt), (ChangeCheckResult{true, "modify", 5200, false}));
    const auto found = searches();
    ASSERT_EQ(found.size(), 2u);
    const auto& users = found[1].as<ldap::SearchRequest>();
    EXPECT_EQ(users.base_object, SEARCH_DN);
    EXPECT_EQ(users.scope, ldap::SearchScope::WholeSubtree);
    EXPECT_EQ(users.size_limit, 1);
    EXPECT_EQ(users.attributes, std::vector<std::string>{"uSNChanged"});
    EXPECT_EQ(ldap::to_string(users.filter),
              "(&(objectclass=person)(uSNChanged>=5001)(|(memberof=CN=Sales \\28EU\\29,OU=Groups,DC=corp,DC=test)"
              "(memberof=CN=VPN,OU=Groups,DC=corp,DC=test)))");
}

TEST_F(UsnChangeDetectorTest, ATombstoneWhoseLastParentIsUnderTheSearchBaseIsADeletion) {
    ad.tombstones = {tombstone("OU=Elsewhere,O=Main"), tombstone("OU=Staff,O=Main")};
    EXPECT_EQ(detector()->check_for_changes(5000, std::nullopt), (ChangeCheckResult{true, "delete", 5200, false}));
    const auto found = searches();
    ASSERT_EQ(found.size(), 4u);  // watermark, users, naming context, tombstones
    EXPECT_EQ(found[2].as<ldap::SearchRequest>().attributes, std::vector<std::string>{"defaultNamingContext"});
    const auto& tombstones = found[3].as<ldap::SearchRequest>();
    EXPECT_EQ(tombstones.base_object, DELETED_OBJECTS);
    EXPECT_EQ(tombstones.scope, ldap::SearchScope::WholeSubtree);
    EXPECT_EQ(tombstones.size_limit, 50);
    EXPECT_EQ(ldap::to_string(tombstones.filter), "(&(isDeleted=TRUE)(objectclass=person)(uSNChanged>=5001))");
    EXPECT_EQ(tombstones.attributes,
              (std::vector<std::string>{"uSNChanged", "lastKnownParent", "distinguishedName"}));
    ASSERT_EQ(found[3].controls.size(), 1u);
    EXPECT_EQ(found[3].controls[0], (ldap::Control{"1.2.840.113556.1.4.417", true, std::nullopt}));
}

TEST_F(UsnChangeDetectorTest, NoChangeInScopeIsNoChange) {
    ad.tombstones = {tombstone("OU=Elsewhere,O=Main")};
    EXPECT_EQ(detector()->check_for_changes(5000, std::nullopt), (ChangeCheckResult{false, std::nullopt, 5200, false}));
    config.change_detection.detect_deletes = false;
    ad.tombstones = {tombstone("OU=Staff,O=Main")};
    EXPECT_EQ(detector()->check_for_changes(5000, std::nullopt), (ChangeCheckResult{false, std::nullopt, 5200, false}));
    EXPECT_EQ(searches().size(), 4u + 2u);  // the second poll makes no delete check
}

TEST_F(UsnChangeDetectorTest, TombstonesBeyondTheSizeLimitAreStillLookedAt) {
    ad.tombstones = {tombstone("OU=Staff,O=Main")};
    ad.tombstones_code = ldap::result_code::SIZE_LIMIT_EXCEEDED;
    EXPECT_EQ(detector()->check_for_changes(5000, std::nullopt), (ChangeCheckResult{true, "delete", 5200, false}));
}

TEST_F(UsnChangeDetectorTest, AnUnavailableDeleteCheckIsNotedAndWarnedOncePerDetector) {
    ad.tombstones_code = 50;  // insufficientAccessRights
    const auto shared = detector();
    const ChangeCheckResult unavailable{false, std::nullopt, 5200, true};
    EXPECT_EQ(shared->check_for_changes(5000, std::nullopt), unavailable);
    EXPECT_EQ(shared->check_for_changes(5000, std::nullopt), unavailable);
    ad.naming_context.clear();
    EXPECT_EQ(shared->check_for_changes(5000, std::nullopt), unavailable);
    EXPECT_EQ(logger->lines(),
              (std::vector<CapturingLogger::Line>{
                  {LogLevel::WARNING,
                   "AD delete detection is unavailable (result code 50 (insufficientAccessRights): refused by the "
                   "test). Modifications will still be detected; deletions will rely on the scheduled full sync. "
                   "Grant the sync account read/list rights on CN=Deleted Objects if delete polling is required."}}));

    const auto fresh = detector();
    EXPECT_EQ(fresh->check_for_changes(5000, std::nullopt), unavailable);
    EXPECT_TRUE(logger->has(
        LogLevel::WARNING,
        "AD delete detection is unavailable (Could not read defaultNamingContext from rootDSE.). Modifications will "
        "still be detected; deletions will rely on the scheduled full sync. Grant the sync account read/list rights "
        "on CN=Deleted Objects if delete polling is required."));
}

TEST_F(UsnChangeDetectorTest, AnErrorAnswerToAPollSearchFailsThePoll) {
    ad.users_code = 1;  // operationsError
    try {
        detector()->check_for_changes(5000, std::nullopt);
        FAIL() << "no error";
    } catch (const LdapResultError& e) {
        EXPECT_STREQ(e.what(),
                     "The search for changed users below ou=staff, o=main failed with result code 1 "
                     "(operationsError): refused by the test");
    }
    ad.users_code = ldap::result_code::SIZE_LIMIT_EXCEEDED;
    ad.users = {user("CN=alice,OU=Staff,O=Main")};
    EXPECT_EQ(detector()->check_for_changes(5000, std::nullopt).reason, "modify");

    ad.root_dse_code = 1;
    EXPECT_THROW(detector()->check_for_changes(5000, std::nullopt), LdapResultError);
    EXPECT_THROW(detector()->read_highest_committed_usn(), LdapResultError);
    ad.root_dse_code = 0;
    ad.highest_committed_usn = "12a";
    EXPECT_THROW(detector()->read_highest_committed_usn(), ChangeDetectionError);
}

TEST_F(UsnChangeDetectorTest, ARefusedBindFailsWithTheBindResult) {
    ad.bind_code = 49;
    try {
        detector()->read_highest_committed_usn();
        FAIL() << "no error";
    } catch (const LdapResultError& e) {
        EXPECT_STREQ(e.what(),
                     "Could not bind to the host: 127.0.0.1. Error was: result code 49 (invalidCredentials): "
                     "80090308: data 52e");
    }
    // the connection is still closed with an Unbind
    EXPECT_TRUE(received().back().message.is<ldap::UnbindRequest>());
}

TEST_F(UsnChangeDetectorTest, TheWatermarkReadGivesNothingWhenTheDirectoryHasNone) {
    ad.highest_committed_usn.reset();
    EXPECT_EQ(detector()->read_highest_committed_usn(), std::nullopt);
    ad.highest_committed_usn = "123456789012";
    EXPECT_EQ(detector()->read_highest_committed_usn(), 123456789012);
}

TEST_F(UsnChangeDetectorTest, AnUnreachableDirectoryFailsThePoll) {
    auto source = std::make_shared<LdapAuthSourceConfig>(*config.auth_source);
    source->port = 1;  // nothing listens there
    config.auth_source = source;
    EXPECT_THROW(detector()->check_for_changes(5000, std::nullopt), ConnectionFailure);
    EXPECT_THROW(detector()->read_highest_committed_usn(), ConnectionFailure);
}

TEST_F(UsnChangeDetectorTest, ASearchPastTheSectionTimeoutFailsThePoll) {
    config.timeout = 1;
    ad.users_silent = true;
    EXPECT_THROW(detector()->check_for_changes(5000, std::nullopt), LdapTimeoutError);
}

TEST(UsnChangeDetectorDn, IsUnderBaseIgnoresCaseAndSpaces) {
    struct Case {
        const char* dn;
        const char* base;
        bool under;
    };
    for (const Case& c : {
             Case{"OU=Staff,O=Main", "ou=staff, o=main", true},
             Case{"CN=a,OU=Staff,O=Main", "ou=staff,o=main", true},
             Case{"ou=staff,o=main", "OU=Staff,O=Main", true},
             Case{"OU=Staff2,O=Main", "ou=staff,o=main", false},
             Case{"OU=XStaff,O=Main", "ou=staff,o=main", false},
             Case{"O=Main", "ou=staff,o=main", false},
             Case{"", "o=main", false},
             Case{"o=main", "", false},
         }) {
        EXPECT_EQ(UsnChangeDetector::is_dn_under_base(c.dn, c.base), c.under) << c.dn << " / " << c.base;
    }
}

}  // namespace
}  // namespace korvel
