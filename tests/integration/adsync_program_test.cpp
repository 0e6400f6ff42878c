// korvel-adsync as an operator runs it: the command line and its exit
// statuses, configuration faults, the confirmation asked for a sync of
// everything under the search base (answered on standard input), a run
// against slapd and the MFA emulator, a directory that is down, and Ctrl+C
// while the operator is asked and while the run waits for the directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/slapd_server.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using test::MfaEmulatorRunner;
using test::ProcessOptions;
using test::SlapdServer;
using namespace std::chrono_literals;

constexpr const char* SUFFIX = "dc=example,dc=test";
constexpr const char* PEOPLE = "ou=people,dc=example,dc=test";

// Compared byte for byte with the start of standard output. The search base is written out here,
// so it has to change together with PEOPLE. There is no line break after the question, because the
// answer is typed on the same line.
constexpr const char* WARNING_TEXT =
    "*** WARNING ***\n"
    "\n"
    "There is no `group_dns` configured in the configuration file.\n"
    "This will make the sync process synchronize all the users found by the auth_source's `search_dn` "
    "(ou=people,dc=example,dc=test) with all the groups assigned to those users. \n"
    "\n"
    "Do you want to continue? [y/n]: ";

std::string program() { return (test::build_root() / "bin" / "korvel-adsync").string(); }

/// Whether the console log holds a line of `level` whose message is `message`.
bool logged(const std::string& output, const std::string& level, const std::string& message) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // The level sits between two " - " separators, and the message follows the second one. The
        // search for that one starts 3 characters on, past the separator just found. The rest of
        // the line must equal the message, so a longer message that merely contains it does not
        // count.
        const auto at = line.find(" - " + level + " ");
        if (at == std::string::npos) continue;
        const auto text = line.find(" - ", at + 3);
        if (text != std::string::npos && line.substr(text + 3) == message) return true;
    }
    return false;
}

// The directory and the emulator are started once and shared by the tests of the suite, while each
// test has its own temporary directory. The tests only read the directory, so its three users stay
// the same throughout. The emulator records requests and is therefore reset before each test.
class AdsyncProgramTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves both pointers null, which SetUp takes as the sign to skip and which
        // TearDownTestSuite can delete without effect.
        if (!SlapdServer::installed()) return;
        test::SlapdOptions options;
        options.seed_ldif = SlapdServer::organizational_unit_ldif("people", SUFFIX);
        for (const char* uid : {"alice", "bob", "carol"})
            options.seed_ldif += SlapdServer::person_ldif(PEOPLE, {uid, "", "", "", std::string(uid) + "@x.test", {}, {}});
        directory_ = new SlapdServer(options);
        emulator_ = new MfaEmulatorRunner();
    }
    static void TearDownTestSuite() {
        delete directory_;
        delete emulator_;
        directory_ = nullptr;
        emulator_ = nullptr;
    }
    void SetUp() override {
        if (directory_ == nullptr) GTEST_SKIP() << "slapd is not installed";
        // Request counts start from zero in each test, whatever the test before it sent.
        emulator_->reset();
    }

    /// A configuration whose directory sync section holds `sync_keys`
    /// (YAML flow members after auth_source and source_type).
    std::string config(const std::string& sync_keys, std::uint16_t port = 0, const std::string& korvel = "korvel") {
        // `sync_keys` is pasted in right after the source type, so it has to be empty or start
        // with a comma, as in ", timeout: 0". Port 0 stands for the port of the running slapd;
        // another port points the program at a different server.
        return "global:\n  secret_source: plain\n" + korvel + ":\n  api_server: " + emulator_->url() +
               "\n  system_token: " + MfaEmulatorRunner::TOKEN + "\n  secret_key: " + MfaEmulatorRunner::SECRET +
               "\nauth_sources:\n  - {type: LDAP, name: openldap, ip: 127.0.0.1, port: " +
               std::to_string(port ? port : directory_->port()) + ", timeout: 20, search_dn: '" + PEOPLE +
               "', access_user_dn: '" + directory_->root_dn() + "', access_user_password: " +
               directory_->root_password() + "}\ndirectory_sync: {auth_source: openldap, source_type: openldap" +
               sync_keys + "}\n";
    }

    std::string write_config(const std::string& text) { return dir_.write("config.yaml", text).string(); }

    // Leaving `input` out is not the same as passing empty text, which is an input that ends
    // without an answer.
    static ProcessOptions options(std::optional<std::string> input = std::nullopt) {
        ProcessOptions out;
        out.env["KORVEL_VERIFY_SSL"] = "false";
        out.stdin_text = std::move(input);
        return out;
    }

    test::ProcessResult run(const std::vector<std::string>& arguments, std::optional<std::string> input = std::nullopt) {
        std::vector<std::string> argv{program()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The limit of 60 seconds keeps a program that hangs from blocking the suite.
        return test::run_process(argv, 60s, options(std::move(input)));
    }

    // Counts the requests to `path` since the last reset of the emulator.
    std::size_t calls(const std::string& path) const { return emulator_->requests(path).size(); }

    // Static because the suite-level set-up and tear-down, which create and delete them, are
    // static and have no test object.
    static SlapdServer* directory_;
    static MfaEmulatorRunner* emulator_;
    test::TempDir dir_;
};

SlapdServer* AdsyncProgramTest::directory_ = nullptr;
MfaEmulatorRunner* AdsyncProgramTest::emulator_ = nullptr;

TEST_F(AdsyncProgramTest, CommandLine) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("Korvel AD Sync"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("An application that enables synchronization of users from Active Directory to "
                            "Korvel.By default uses the config from the Korvel Authentication Proxy."),
              std::string::npos);
    EXPECT_NE(help.out.find("--config-file-path"), std::string::npos);
    EXPECT_EQ(help.out.find("Press Enter to exit..."), std::string::npos);

    const auto unknown = run({"--frobnicate"});
    // A wrong command line has its own status, 2, apart from the 1 of a configuration fault.
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_NE(unknown.err.find("--frobnicate"), std::string::npos) << unknown.err;
    // the input is not a terminal: nobody is asked to press Enter
    EXPECT_EQ(unknown.out.find("Press Enter to exit..."), std::string::npos);
    EXPECT_EQ(calls("/api/sync/init"), 0u);
}

TEST_F(AdsyncProgramTest, ConfigurationFaultsEndWithStatusOne) {
    struct Case {
        const char* name;
        std::string config;
        std::string line;
    };
    // The first case cuts this text at the section name, so the sections before it stay intact and
    // only directory_sync is absent.
    const std::string base = config(", group_dns: ['cn=x,dc=example,dc=test']");
    const std::vector<Case> cases{
        {"no directory sync section", base.substr(0, base.find("directory_sync:")),
         "Section directory_sync was not found in the configuration file. Add it and run the sync again."},
        {"korvel section missing", config(", korvel_section: other, group_dns: ['cn=x,dc=example,dc=test']"),
         "Invalid Directory Sync configuration. Given korvel section was not found: `other`."},
        {"invalid section", config(", timeout: 0"),
         "Invalid configuration: Invalid timeout value: 0 in directory_sync. Timeout must be a positive integer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run({"--config-file-path", write_config(c.config)});
        EXPECT_EQ(result.exit_status, 1);
        // The whole message is compared, so a change of wording in the program shows up here.
        EXPECT_TRUE(logged(result.err, "ERROR", c.line)) << result.err;
    }
    // The emulator is not reset between the cases, so this covers the runs of all of them.
    EXPECT_EQ(calls("/api/sync/init"), 0u);
}

TEST_F(AdsyncProgramTest, TheOperatorConfirmsASyncOfEveryone) {
    // With no `group_dns` and group import not switched off, the program has to ask before it
    // syncs.
    const std::string path = write_config(config(""));
    struct Case {
        std::optional<std::string> input;
        bool syncs;
    };
    // Only a single "y" in either case is a yes, with or without a line break. "yes" counts as a
    // refusal, and so does an input that ends without an answer.
    const std::vector<Case> cases{{"n\n", false}, {"yes\n", false}, {"", false}, {"Y\n", true}, {"y", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        // The cases share one test, so without this the requests of one confirmed run would be
        // counted again in the next.
        emulator_->reset();
        const auto result = run({"--config-file-path", path}, c.input);
        // Declining is a normal end of the program, so the status alone does not tell whether a
        // sync took place. The request counts below do.
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out.substr(0, std::string(WARNING_TEXT).size()), WARNING_TEXT);
        // declined: neither the MFA service nor (so) the directory is contacted
        EXPECT_EQ(calls("/api/sync/init"), c.syncs ? 1u : 0u);
        EXPECT_EQ(calls("/api/sync/finalize"), c.syncs ? 1u : 0u);
        // Compares two booleans, so the success message must be there after a yes and must be
        // absent after a refusal.
        EXPECT_EQ(result.err.find("Synchronization finished successfully.") != std::string::npos, c.syncs)
            << result.err;
        // the warning goes to the terminal only
        EXPECT_EQ(result.err.find("WARNING ***"), std::string::npos);
    }
}

TEST_F(AdsyncProgramTest, ADisabledSectionIsSyncedAndAFailedRunStillEndsWithZero) {
    // There is no `group_dns` here either, but with `import_groups: false` the question is not
    // asked, so the run needs no input. The 3 users created are alice, bob and carol.
    const auto synced = run({"--config-file-path", write_config(config(", enabled: false, import_groups: false"))});
    EXPECT_EQ(synced.exit_status, 0);
    EXPECT_EQ(synced.out.find("WARNING"), std::string::npos);
    EXPECT_TRUE(logged(synced.err, "INFO",
                       "Users created: 3, updated: 0, failed: 0, removed: 0. Groups created: 0, updated: 0, removed: 0."))
        << synced.err;
    EXPECT_EQ(emulator_->uploaded_users().size(), 3u);

    // Drops the requests of the successful run, which would otherwise spoil the finalize count at
    // the end.
    emulator_->reset();
    // Nothing is expected to listen on a port that was just found free, so the connection to the
    // directory fails.
    const auto down =
        run({"--config-file-path", write_config(config(", import_groups: false", test::free_tcp_port()))});
    EXPECT_EQ(down.exit_status, 0);
    EXPECT_TRUE(logged(down.err, "ERROR", "Failed to connect to the LDAP server. Make sure it is running and try again."))
        << down.err;
    // A run that could not read the directory must not be finalized.
    EXPECT_EQ(calls("/api/sync/finalize"), 0u);
}

TEST_F(AdsyncProgramTest, CtrlCWhileTheRunWaitsForTheDirectory) {
    const std::string path = write_config(config(", import_groups: false"));
    // The directory is frozen before the program starts, so the run cannot get past the bind
    // before the signal arrives.
    directory_->pause();
    test::BackgroundProcess process({program(), "--config-file-path", path}, options());
    // the sync has been initiated; the bind now waits on the frozen directory
    const bool initiated = test::wait_until([&] { return calls("/api/sync/init") == 1; });
    // Without the initiation the signal would hit some other stage of the run. The failure is
    // reported further down, after the directory has been resumed.
    if (initiated) process.signal(SIGINT);
    const auto status = process.wait(test::WAIT_LIMIT);
    // Comes before the assertions because a failed ASSERT leaves the test at once, and the shared
    // directory would then stay frozen for later tests.
    directory_->resume();
    ASSERT_TRUE(initiated);
    ASSERT_TRUE(status.has_value()) << "still running after Ctrl+C";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(logged(process.err(), "INFO", "Process cancelled by the user. Exiting.")) << process.err();
    // The cancelled run was initiated but has neither uploaded users nor finalized the sync.
    EXPECT_EQ(calls("/api/sync/users"), 0u);
    EXPECT_EQ(calls("/api/sync/finalize"), 0u);
}

TEST_F(AdsyncProgramTest, CtrlCWhileTheOperatorIsAsked) {
    // an input that stays open without an answer
    const auto fifo = dir_.path() / "input";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and writing, the call does not wait for a second party. As this
    // descriptor also holds the write end, the program's read blocks instead of seeing the end of
    // the input.
    const int keep_open = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(keep_open, 0);
    // With exec the program takes the place of the shell and keeps its process id, so the SIGINT
    // sent below reaches the program itself.
    const std::string command =
        "exec '" + program() + "' --config-file-path '" + write_config(config("")) + "' < '" + fifo.string() + "'";
    test::BackgroundProcess process({"/bin/sh", "-c", command}, options());
    // Waits until the question is on standard output, so the signal arrives while the program is
    // waiting for the answer.
    const bool asked = test::wait_until(
        [&] { return process.out().find("Do you want to continue? [y/n]: ") != std::string::npos; });
    if (asked) process.signal(SIGINT);
    const auto status = process.wait(test::WAIT_LIMIT);
    ::close(keep_open);
    ASSERT_TRUE(asked) << process.out();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(logged(process.err(), "INFO", "Process cancelled by the user. Exiting.")) << process.err();
    // Nothing was confirmed, so the MFA service has not been contacted.
    EXPECT_EQ(calls("/api/sync/init"), 0u);
}

}  // namespace
}  // namespace korvel
