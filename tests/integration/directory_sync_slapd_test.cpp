// A directory sync run against a real OpenLDAP server (paged results on
// back-mdb) and the MFA service emulator: pages of 100 and their log lines,
// one upload for a small directory, an empty scope, the group condition with
// escaped DNs, aliases and import switches record by record, per-user errors
// and warnings from the service, and the three transports.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/clients/korvel_client.hpp"
#include "directory_sync/directory_sync_runner.hpp"
#include "support/capturing_logger.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/slapd_server.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using test::CapturingLogger;
using test::MfaEmulatorRunner;
using test::SlapdOptions;
using test::SlapdPerson;
using test::SlapdServer;

// Runs directory syncs against one seeded OpenLDAP server and one emulator, both shared by the
// whole suite. Each test picks a subtree through section(), adjusts the configuration, calls
// run(), and then compares the captured log lines and the requests the emulator recorded. No test
// writes to the directory, so the seeded numbers hold in any test order. The emulator does collect
// state: it is reset before each test, and a test that runs several syncs decides itself what to
// clear between them.
constexpr const char* SUFFIX = "dc=example,dc=test";
constexpr const char* BIG = "ou=big,dc=example,dc=test";
constexpr const char* SMALL = "ou=small,dc=example,dc=test";
constexpr const char* EMPTY = "ou=empty,dc=example,dc=test";
constexpr const char* PEOPLE = "ou=people,dc=example,dc=test";
constexpr const char* GROUPS = "ou=groups,dc=example,dc=test";

// Pads to three digits, so 7 becomes big007 and alphabetical order equals numerical order. The
// number must lie between 0 and 999: with four digits the unsigned subtraction would wrap round to
// a huge length.
std::string numbered(const char* prefix, int i) {
    std::string digits = std::to_string(i);
    return prefix + std::string(3 - digits.size(), '0') + digits;
}

// The units are written before the entries below them, because an LDAP entry can only be added
// under an existing parent. The tree holds 290 people: 250 in big, 37 in small and three in
// people.
std::string seed() {
    std::string ldif;
    for (const char* ou : {"big", "small", "empty", "people", "groups"})
        ldif += SlapdServer::organizational_unit_ldif(ou, SUFFIX);
    // With pages of 100, 250 users give two full pages and one of 50, so both the full and the
    // partly filled last page occur.
    for (int i = 0; i < 250; ++i) {
        const auto uid = numbered("big", i);
        ldif += SlapdServer::person_ldif(BIG, {uid, "", "", "", uid + "@example.test", {}, {}});
    }
    for (int i = 0; i < 37; ++i) {
        const auto uid = numbered("small", i);
        ldif += SlapdServer::person_ldif(SMALL, {uid, "", "", "", uid + "@example.test", {}, {}});
    }
    // Alice carries every attribute the record test reads, including telephoneNumber twice, which
    // has to arrive as a list of two.
    ldif += SlapdServer::person_ldif(
        PEOPLE, {"alice", "", "Alice Liddell", "Liddell", "alice@example.test", {},
                 {{"telephoneNumber", "+44 1865 000"}, {"telephoneNumber", "+44 1865 001"},
                  {"description", "Looking glass"}, {"employeeNumber", "E-7"}, {"title", "Explorer"}}});
    ldif += SlapdServer::person_ldif(PEOPLE, {"bob", "", "Bob", "", "bob@example.test", {}, {}});
    // Carol has no mail address. That produces the null e-mail, the null alias and the service's
    // warning in the record test.
    ldif += SlapdServer::person_ldif(PEOPLE, {"carol", "", "Carol", "", "", {}, {{"employeeNumber", "E-9"}}});
    // The member values of the groups must equal the DNs of the people written above.
    const std::string alice = std::string("uid=alice,") + PEOPLE;
    const std::string bob = std::string("uid=bob,") + PEOPLE;
    const std::string carol = std::string("uid=carol,") + PEOPLE;
    // Alice is in VPN Users and Staff, bob in VPN Users and the group with the special characters,
    // carol in Sales (EU). The overlap lets the group test tell a selected group from one the user
    // merely belongs to.
    ldif += SlapdServer::group_ldif("VPN Users", GROUPS, {alice, bob});
    ldif += SlapdServer::group_ldif("Staff", GROUPS, {alice});
    ldif += SlapdServer::group_ldif("Sales (EU)", GROUPS, {carol});
    // a name with filter characters: the RDN escapes the backslash
    ldif += std::string("dn: cn=a*b\\5c,") + GROUPS + "\nobjectClass: groupOfNames\ncn: a*b\\\nmember: " + bob + "\n\n";
    return ldif;
}

class DirectorySyncSlapdTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Both pointers stay null when slapd is missing, and SetUp() takes the null directory as
        // its sign to skip.
        if (!SlapdServer::installed()) return;
        SlapdOptions options;
        options.seed_ldif = seed();
        directory_ = new SlapdServer(options);
        emulator_ = new MfaEmulatorRunner();
    }
    // The suite owns both objects. Deleting null is harmless when nothing was started, and the
    // pointers are cleared so that no later use can reach a deleted object.
    static void TearDownTestSuite() {
        delete directory_;
        delete emulator_;
        directory_ = nullptr;
        emulator_ = nullptr;
    }
    void SetUp() override {
        // The skip returns from SetUp() at once, which matters because emulator_ is null as well
        // in that case.
        if (directory_ == nullptr) GTEST_SKIP() << "slapd is not installed";
        emulator_->reset();
    }

    // Starts from the defaults and replaces the attribute names with those the seeded entries use:
    // uid, cn and description. Each call creates its own source object, so a test can change one
    // without affecting the next. The groups attribute is set only by the tests that look at
    // memberOf groups.
    static DirectorySyncConfig section(const std::string& search_dn) {
        auto source = std::make_shared<LdapAuthSourceConfig>();
        source->name = "openldap";
        source->host = "127.0.0.1";
        source->port = directory_->port();
        source->search_dn = search_dn;
        source->access_user_dn = directory_->root_dn();
        source->access_user_password = directory_->root_password();
        source->ca_certs_dir_path = "/nonexistent";
        DirectorySyncConfig config;
        config.auth_source = source;
        config.source_type = DirectorySyncSourceType::OPEN_LDAP;
        config.username_attribute = "uid";
        config.fullname_attribute = "cn";
        config.notes_attribute = "description";
        return config;
    }

    static LdapAuthSourceConfig& source_of(DirectorySyncConfig& config) {
        // Casting const away is allowed here because section() created the object as non-const. It
        // must not be used on a source that was defined const.
        return const_cast<LdapAuthSourceConfig&>(*config.auth_source);
    }

    // Client and runner are new for each call, but the logger is the fixture's, so the lines of
    // several runs add up until the test clears it.
    bool run(const DirectorySyncConfig& config) {
        auto client = std::make_shared<KorvelClient>(emulator_->url(), MfaEmulatorRunner::TOKEN,
                                                     MfaEmulatorRunner::SECRET, logger_);
        return DirectorySyncRunner(config, client, logger_).run();
    }

    /// The info and warning lines, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& line : logger_->lines()) {
            // Lower levels are dropped and anything above INFO is kept, so an unexpected warning
            // breaks the tests that compare the whole list.
            if (line.level >= LogLevel::INFO) out.push_back(line.message);
        }
        return out;
    }

    std::vector<std::string> uploaded_usernames() const {
        std::vector<std::string> out;
        for (const auto& user : emulator_->uploaded_users()) out.push_back(user.at("username").get<std::string>());
        return out;
    }

    // Counts what the emulator has recorded since its last reset or since its request list was
    // emptied.
    std::size_t calls(const std::string& path) const { return emulator_->requests(path).size(); }

    static SlapdServer* directory_;
    static MfaEmulatorRunner* emulator_;
    // Not static, unlike the servers: googletest creates a new fixture object for each test, so
    // each begins with an empty log.
    std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

SlapdServer* DirectorySyncSlapdTest::directory_ = nullptr;
MfaEmulatorRunner* DirectorySyncSlapdTest::emulator_ = nullptr;

// The lines a run logs before it reads the first page. They are the same for each subtree, so the
// tests with exact lists state only what follows.
const std::vector<std::string> START_LINES{
    "Starting the AD synchronization process.",
    "Initiating the sync process in the Korvel API.",
    "Binding to the LDAP server using access user credentials.",
    "Successfully bound to the LDAP server.",
};

std::vector<std::string> with_start(std::vector<std::string> rest) {
    std::vector<std::string> all = START_LINES;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

TEST_F(DirectorySyncSlapdTest, TwoHundredFiftyUsersInThreePages) {
    ASSERT_TRUE(run(section(BIG))) << logger_->dump();
    EXPECT_EQ(lines(), with_start({
                           "Found more than 100 users. Users will be synced in batches.",
                           "Batch no. 1",
                           "Syncing 100 users with the Korvel API.",
                           "Batch no. 2",
                           "Syncing 100 users with the Korvel API.",
                           "Batch no. 3",
                           "Syncing 50 users with the Korvel API.",
                           "Finalizing the sync process in the Korvel API.",
                           "Users created: 250, updated: 0, failed: 0, removed: 0. Groups created: 0, updated: 0, "
                           "removed: 0.",
                           "Synchronization finished successfully.",
                       }))
        << logger_->dump();
    const auto uploads = emulator_->sync_uploads();
    // Asserted rather than expected, because the next lines index into the three uploads.
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0]["users"].size(), 100u);
    EXPECT_EQ(uploads[1]["users"].size(), 100u);
    EXPECT_EQ(uploads[2]["users"].size(), 50u);
    const auto names = uploaded_usernames();
    // A set drops duplicates, so 250 distinct names show that no page was sent twice in place of
    // another. The first and last names then pin both ends of the range, which works because the
    // numbers are padded.
    const std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), 250u);
    EXPECT_EQ(*distinct.begin(), "big000");
    EXPECT_EQ(*distinct.rbegin(), "big249");
    EXPECT_EQ(calls("/api/sync/finalize"), 1u);

    // a second run updates the same users
    logger_->clear();
    // The emulator is deliberately not reset here: it has to remember the 250 users of the first
    // run to count them as updated.
    ASSERT_TRUE(run(section(BIG)));
    EXPECT_TRUE(logger_->has(LogLevel::INFO,
                             "Users created: 0, updated: 250, failed: 0, removed: 0. Groups created: 0, updated: 0, "
                             "removed: 0."))
        << logger_->dump();
}

TEST_F(DirectorySyncSlapdTest, ThirtySevenUsersInOneUploadAndAnEmptyScope) {
    ASSERT_TRUE(run(section(SMALL))) << logger_->dump();
    EXPECT_EQ(lines(), with_start({
                           "Syncing 37 users with the Korvel API.",
                           "Finalizing the sync process in the Korvel API.",
                           "Users created: 37, updated: 0, failed: 0, removed: 0. Groups created: 0, updated: 0, "
                           "removed: 0.",
                           "Synchronization finished successfully.",
                       }));
    EXPECT_EQ(emulator_->sync_uploads().size(), 1u);

    // nobody in scope: finalised all the same, so the service removes the source's users
    emulator_->control("DELETE", "/requests");
    logger_->clear();
    auto config = section(EMPTY);
    // The source name has to equal that of the first run, since the service removes the users of
    // the source being finalised.
    source_of(config).name = "openldap";
    ASSERT_TRUE(run(config)) << logger_->dump();
    EXPECT_EQ(lines(), with_start({
                           "Found no users to sync.",
                           "Finalizing the sync process in the Korvel API.",
                           "Users created: 0, updated: 0, failed: 0, removed: 37. Groups created: 0, updated: 0, "
                           "removed: 0.",
                           "Synchronization finished successfully.",
                       }));
    EXPECT_TRUE(logger_->has(LogLevel::WARNING, "Found no users to sync."));
    // An empty scope skips the upload call altogether, yet the sync is finalised once.
    EXPECT_EQ(calls("/api/sync/users"), 0u);
    EXPECT_EQ(calls("/api/sync/finalize"), 1u);
}

TEST_F(DirectorySyncSlapdTest, WhatTheServiceReceivesRecordByRecord) {
    auto config = section(PEOPLE);
    config.groups_attribute = "memberOf";
    config.import_phones = true;
    config.import_notes = true;
    // The index counts from 0 and the number sent counts from 1: index 0 arrives as alias 1 and
    // index 2 as alias 3. Index 1 is left unset and is missing from the record instead of being
    // sent as null.
    config.user_aliases[0] = "mail";
    config.user_aliases[2] = "employeeNumber";
    ASSERT_TRUE(run(config)) << logger_->dump();

    const auto init = emulator_->requests("/api/sync/init");
    ASSERT_EQ(init.size(), 1u);
    // Compares the text as sent, so the order of the members and the spaces between them count
    // too.
    EXPECT_EQ(init[0]["rawBody"], std::string(R"({"systemToken": "emulator-token", "sourceName": "openldap", )") +
                                      R"("sourceType": "openLdap"})");
    const auto uploads = emulator_->requests("/api/sync/users");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0]["signatureValid"].get<bool>());
    // The ordered variant keeps the members as they were sent; the plain json type would sort them
    // by name and hide their order.
    const auto body = nlohmann::ordered_json::parse(uploads[0]["rawBody"].get<std::string>());
    std::vector<std::string> members;
    for (const auto& [name, value] : body.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"systemToken", "scid", "sourceName", "users"}));
    // The upload has to carry the identifier of the sync the emulator lists as finished, which
    // ties the two requests to one run.
    EXPECT_EQ(body["scid"], emulator_->syncs()["finished"][0]["scid"]);

    // Each record is turned back into compact text, so member order is compared but spacing is
    // not. The map makes the order of the users irrelevant.
    std::map<std::string, std::string> records;
    for (const auto& user : body["users"]) records[user["username"]] = user.dump();
    ASSERT_EQ(records.size(), 3u);
    // No group DNs are configured, so both of alice's groups are kept. Her mail and employeeNumber
    // fill aliases 1 and 3.
    EXPECT_EQ(records["alice"],
              R"({"username":"alice","name":"Alice Liddell","email":"alice@example.test",)"
              R"("phone":["+44 1865 000","+44 1865 001"],"groups":["VPN Users","Staff"],"notes":"Looking glass",)"
              R"("status":"active","aliases":[{"number":1,"name":"alice@example.test"},{"number":3,"name":"E-7"}]})");
    // The raw strings need the delimiter j because the text itself contains a closing bracket
    // followed by a quote, which would end a plain raw string. An alias whose attribute is missing
    // stays in the list with a null name.
    EXPECT_EQ(records["carol"],
              R"j({"username":"carol","name":"Carol","email":null,"phone":null,"groups":["Sales (EU)"],"notes":null,)j"
              R"j("status":"active","aliases":[{"number":1,"name":null},{"number":3,"name":"E-9"}]})j");
    // carol has no e-mail address: the service's warning names her record's value
    EXPECT_TRUE(logger_->has(LogLevel::WARNING,
                             "User carol synced with warnings:\n\t *** Invalid value: null for field `email`. Error "
                             "was: The user has no email address.."))
        << logger_->dump();
    // The four groups are VPN Users, Staff, Sales (EU) and the one with the asterisk and
    // backslash; all seeded groups have a member among these three people.
    EXPECT_TRUE(logger_->has(LogLevel::INFO,
                             "Users created: 3, updated: 0, failed: 0, removed: 0. Groups created: 4, updated: 0, "
                             "removed: 0."))
        << logger_->dump();
}

TEST_F(DirectorySyncSlapdTest, ImportSwitchesOffSendNullsAndNoGroups) {
    auto config = section(PEOPLE);
    // Only groups are switched off by hand. Phones and notes are left at their defaults, and alice
    // has values for both in the directory, so the nulls below come from the switches and not from
    // missing data.
    config.import_groups = false;
    ASSERT_TRUE(run(config)) << logger_->dump();
    const auto users = emulator_->uploaded_users();
    ASSERT_EQ(users.size(), 3u);
    for (const auto& user : users) {
        EXPECT_TRUE(user["phone"].is_null()) << user.dump();
        EXPECT_TRUE(user["notes"].is_null()) << user.dump();
        // Groups and aliases are sent as empty arrays, while phone and notes are null.
        EXPECT_EQ(user["groups"], nlohmann::ordered_json::array()) << user.dump();
        EXPECT_EQ(user["aliases"], nlohmann::ordered_json::array()) << user.dump();
    }
}

TEST_F(DirectorySyncSlapdTest, GroupDnsSelectMembersAndKeepMatchingGroupNames) {
    struct Case {
        const char* name;
        std::vector<std::string> group_dns;
        std::map<std::string, std::vector<std::string>> groups_by_user;
    };
    // A std::string, because two character pointers cannot be joined with the plus sign.
    const std::string groups = GROUPS;
    // Filter characters in a DN must be matched literally, and bob's group name comes back with a
    // single backslash. In the third case alice loses Staff and bob loses his second group, as
    // neither is configured, and the name keeps the directory's spelling. The last case shows that
    // the full DN selects users, not the group name alone.
    const std::vector<Case> cases{
        {"parentheses in the DN", {"cn=Sales (EU)," + groups}, {{"carol", {"Sales (EU)"}}}},
        {"asterisk and backslash in the DN", {"cn=a*b\\5c," + groups}, {{"bob", {"a*b\\"}}}},
        {"two groups; names kept whatever the case", {"CN=vpn users," + groups, "cn=Sales (EU)," + groups},
         {{"alice", {"VPN Users"}}, {"bob", {"VPN Users"}}, {"carol", {"Sales (EU)"}}}},
        {"a group of that name elsewhere selects nobody", {"cn=VPN Users,ou=elsewhere,dc=example,dc=test"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp() runs once per test and not per case, so both are cleared here; otherwise users
        // of an earlier case would appear in the comparison.
        emulator_->reset();
        logger_->clear();
        // The search covers the whole tree with its 290 people, so the group condition alone has
        // to narrow it down.
        auto config = section(SUFFIX);
        config.groups_attribute = "memberOf";
        config.group_dns = c.group_dns;
        ASSERT_TRUE(run(config)) << logger_->dump();
        std::map<std::string, std::vector<std::string>> seen;
        for (const auto& user : emulator_->uploaded_users())
            seen[user["username"]] = user["groups"].get<std::vector<std::string>>();
        EXPECT_EQ(seen, c.groups_by_user);
    }
}

TEST_F(DirectorySyncSlapdTest, ErrorsAndWarningsOfTheServiceAreLoggedPerUser) {
    // Must be set before the run, since the emulator answers the upload with it. The uploaded
    // record has an email field but no department field, which is why the expected text gives a
    // value for the one and only the error for the other.
    emulator_->set_user("alice", {{"syncErrors", {{"email", "Address taken"}, {"department", "Unknown"}}}});
    emulator_->set_user("bob", {{"syncWarnings", {{"name", "Too short"}}}});
    ASSERT_TRUE(run(section(PEOPLE))) << logger_->dump();
    // Bob's warning is not counted as a failure, so the number is one.
    EXPECT_TRUE(logger_->has(LogLevel::ERROR, "Failed to sync 1 users."));
    EXPECT_TRUE(logger_->has(LogLevel::ERROR,
                             "Failed to sync user alice:\n\t *** Error was: Unknown.\n\t *** Invalid value: "
                             "alice@example.test for field `email`. Error was: Address taken."))
        << logger_->dump();
    EXPECT_TRUE(logger_->has(LogLevel::WARNING,
                             "User bob synced with warnings:\n\t *** Invalid value: Bob for field `name`. Error was: "
                             "Too short."))
        << logger_->dump();
    // A user the service rejects does not fail the run: run() returned true above and the closing
    // line is still logged.
    EXPECT_TRUE(logger_->has(LogLevel::INFO, "Synchronization finished successfully."));
}

TEST_F(DirectorySyncSlapdTest, StartTlsAndLdapsCheckTheDirectoryCertificate) {
    test::TempDir ca_dir;
    ca_dir.write("ca.pem", directory_->ca_cert_pem());
    // The port is chosen apart from the transport so that a case can combine StartTLS with the
    // LDAPS port. A missing host_name sets no name to verify the certificate against.
    struct Case {
        const char* name;
        TransportType transport;
        bool ldaps_port;
        std::optional<std::string> host_name;
        bool trusted;
        bool succeeds;
        std::string error_prefix;
    };
    const std::string lead = "Error occurred while synchronizing users. Error was: ";
    const std::vector<Case> cases{
        {"StartTLS", TransportType::START_TLS, false, "localhost", true, true, ""},
        {"LDAPS", TransportType::SSL, true, "127.0.0.1", true, true, ""},
        {"LDAPS, wrong host name", TransportType::SSL, true, "other.example.test", true, false, lead + "TlsFailure("},
        {"StartTLS, untrusted CA", TransportType::START_TLS, false, std::nullopt, false, false, lead + "TlsFailure("},
        {"StartTLS at the LDAPS port", TransportType::START_TLS, true, std::nullopt, true, false,
         "Failed to connect to the LDAP server. Make sure it is running and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator_->reset();
        logger_->clear();
        auto config = section(SMALL);
        auto& source = source_of(config);
        source.transport_type = c.transport;
        // Kept short for the last case, where client and server may each wait for the other to
        // speak.
        source.timeout = 3;
        if (c.ldaps_port) source.port = directory_->ldaps_port();
        source.tls_verify_hostname = c.host_name;
        // An untrusted case points at a directory that does not exist, so the CA written above is
        // not found.
        source.ca_certs_dir_path = c.trusted ? ca_dir.path().string() : "/nonexistent";
        EXPECT_EQ(run(config), c.succeeds) << logger_->dump();
        if (c.succeeds) {
            EXPECT_EQ(emulator_->uploaded_users().size(), 37u);
        } else {
            EXPECT_TRUE(logger_->has_prefix(c.error_prefix)) << logger_->dump();
            // A failed run must not be finalised: finalising would make the service remove the
            // source's users that were not uploaded.
            EXPECT_EQ(calls("/api/sync/finalize"), 0u);
        }
    }
}

}  // namespace
}  // namespace korvel
