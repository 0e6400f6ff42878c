// The real programs, started from the build tree (which has the installed
// layout), with their exit statuses and log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using test::read_file;
using test::run_process;
using test::TempDir;
using ::testing::HasSubstr;

std::string proxy_binary() { return (test::build_root() / "bin" / "korvelauthproxy").string(); }
std::string adsync_binary() { return (test::build_root() / "bin" / "korvel-adsync").string(); }

// A complete korvel section and nothing else. By itself it is still refused, because neither
// proxy_servers nor directory_sync is set. It ends in a newline so that tests can append further
// top-level sections.
const std::string KORVEL = "korvel:\n  system_token: tok\n  secret_key: sec\n  api_server: api.korvel.example.com\n";

/// A configuration directory and a logs directory for one run of the service.
struct ServiceRun {
    TempDir config;
    TempDir logs;
    // Runs the service to its end, for at most 20 seconds, so it suits configurations that make
    // the service exit by itself. An empty string writes no file at all, which is how the
    // missing-file case is made; a file without settings needs some text, such as "# nothing\n".
    test::ProcessResult run(const std::string& yaml_or_empty, const std::string& file = "config.yaml") {
        if (!yaml_or_empty.empty()) config.write(file, yaml_or_empty);
        return run_process({proxy_binary(), "--config-dir-path", config.path().string(), "--logs-dir-path",
                            logs.path().string()},
                           std::chrono::seconds(20));
    }
    // The file lies in this run's own logs directory, so it holds the lines of this run alone as
    // long as run() is called once.
    std::string log() const { return read_file(logs.path() / "korvel-authproxy.log"); }
};

// Help goes to standard output with status 0; a usage error goes to standard error with status 2,
// which keeps it distinct from the status 1 of a bad configuration.
TEST(ServiceCommandLine, HelpAndUsageErrors) {
    auto help = run_process({proxy_binary(), "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_THAT(help.out, HasSubstr("usage: Korvel Authentication Proxy"));
    EXPECT_THAT(help.out, HasSubstr("An application that can act as a RADIUS or/and LDAP proxy server to make use of "
                                    "Korvel MFA during the authentication process."));
    EXPECT_THAT(help.out, HasSubstr("[Optional] Full path to the directory containing the configuration files."));
    EXPECT_THAT(help.out, HasSubstr("[Optional] Full path to the directory in which logs will be stored."));
    // MatchesRegex has to match the whole text, so the leading group swallows all earlier lines,
    // newlines included. The pattern thereby also requires this sentence to be the last line of
    // the help.
    EXPECT_THAT(help.out, ::testing::MatchesRegex("(.|\n)*Please visit https?://[^ ]+ for more info.\n"));
    EXPECT_EQ(run_process({proxy_binary(), "-h"}).exit_status, 0);

    auto unknown = run_process({proxy_binary(), "--bogus"});
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_THAT(unknown.err, HasSubstr("usage: Korvel Authentication Proxy"));
    EXPECT_THAT(unknown.err, HasSubstr("error: unrecognized arguments: --bogus"));

    auto missing_value = run_process({proxy_binary(), "--config-dir-path"});
    EXPECT_EQ(missing_value.exit_status, 2);
}

TEST(ServiceStartup, ConfigurationFaultsEndWithStatusOneAndTheExactLogLine) {
    struct Row {
        std::string yaml, line;
    };
    // Each line is the text that follows the level column. The rows that end in "configuration
    // file. " check only the fixed start of the message, because details of the failure may
    // follow. They cover a value of the wrong type, a section of the wrong shape and a byte that
    // is not valid UTF-8. The last row names korvel3, while KORVEL defines only the section
    // korvel.
    const std::vector<Row> rows = {
        {KORVEL, "Invalid configuration: You have to provide at least one server in the proxy_servers section or set "
                 "up a directory_sync section in the configuration!"},
        {"log: {}\n", "Invalid configuration: Section `korvel` is missing in the configuration file!"},
        {KORVEL + "log:\n", "Invalid configuration: Field \"log\" has to be of type object/dictionary!"},
        {KORVEL + "global:\n  secret_source: ENV\n",
         "Invalid configuration: Unknown secret source: 'ENV'. Valid options are: ['plain', 'env', 'winvault']"},
        {KORVEL + "hosts_whitelist: [not a host]\n",
         "Invalid configuration: Invalid host: not a host in the hosts_whitelist section."},
        {"# nothing\n", "Invalid configuration: Configuration file is empty."},
        {KORVEL + "log:\n  debug: 'maybe'\n", "Error occurred while reading configuration file. "},
        {KORVEL + "global: [1]\n", "Error occurred while reading configuration file. "},
        {"a: \xff\n", "Error occurred while reading configuration file. "},
        {KORVEL + "proxy_servers:\n  - type: RADIUS\n    port: 18999\n    radius_secret: s\n    mode: nocred\n"
                  "    korvel_section: korvel3\n",
         "Invalid configuration: Unable to find `korvel3` in the configuration!"},
    };
    for (const auto& row : rows) {
        // New directories for each row, so a message left by an earlier row cannot satisfy this
        // one.
        ServiceRun run;
        auto result = run.run(row.yaml);
        EXPECT_EQ(result.exit_status, 1) << row.yaml;
        const std::string log = run.log();
        EXPECT_THAT(log, HasSubstr(" - ERROR   - " + row.line)) << row.yaml;
        // The start line is expected even though the configuration is refused, so logging has to
        // be up before the fault is reported. The version is spelled out here and in
        // LogLineFormat, and both must change with it.
        EXPECT_THAT(log, HasSubstr(" - INFO    - Starting Korvel Authentication Proxy. Current version: 3.12.0."));
        // The same message must reach standard error as well; the level column is checked only in
        // the log file.
        EXPECT_THAT(result.err, HasSubstr(row.line));
    }
}

TEST(ServiceStartup, MissingConfigurationFileNamesTheDirectory) {
    ServiceRun run;
    auto result = run.run("");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(run.log(), HasSubstr("Invalid configuration: Both config.json and config.yaml files are missing in "
                                     "config/ directory (" + run.config.path().string() + ")."));
}

TEST(ServiceStartup, LogLineFormat) {
    ServiceRun run;
    // The result is not needed: the service refuses this configuration and exits, but it has
    // written its start line by then.
    run.run(KORVEL);
    // The time carries milliseconds after a comma, as in 09:05:07,042, and the level is padded to
    // a fixed width. The search is not anchored, so other lines may surround this one.
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO    - Starting Korvel Authentication Proxy\. Current version: 3\.12\.0\.)");
    EXPECT_TRUE(std::regex_search(run.log(), line)) << run.log();
}

TEST(ServiceStartup, LogsDirectoryThatCannotBeCreated) {
    TempDir config;
    config.write("config.yaml", KORVEL);
    // The parent of the logs directory is missing too, so creating just the last level fails.
    // KORVEL alone would also end with status 1, so it is the text on standard error that proves
    // which fault stopped the service. No log file can exist here to look in.
    auto result = run_process({proxy_binary(), "--config-dir-path", config.path().string(), "--logs-dir-path",
                               (config.path() / "missing-parent" / "logs").string()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, HasSubstr("No such file or directory"));
}

TEST(AdsyncProgram, CommandLineAndConfiguration) {
    auto help = run_process({adsync_binary(), "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_THAT(help.out, HasSubstr("usage: Korvel AD Sync"));
    EXPECT_THAT(help.out, HasSubstr("An application that enables synchronization of users from Active Directory to "
                                    "Korvel.By default uses the config from the Korvel Authentication Proxy."));
    EXPECT_THAT(help.out, HasSubstr("--config-file-path"));

    auto unknown = run_process({adsync_binary(), "--nope"});
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_THAT(unknown.err, HasSubstr("unrecognized arguments: --nope"));

    TempDir dir;
    // The file is readable and its korvel section is complete, so the missing directory_sync
    // section is the only reason to stop.
    auto no_sync = dir.write("c.yaml", KORVEL);
    auto result = run_process({adsync_binary(), "--config-file-path", no_sync.string()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, HasSubstr("Section directory_sync was not found in the configuration file. Add it and run "
                                      "the sync again."));

    // The same content as c.yaml under another extension, so the refusal can only come from the
    // file name.
    auto bad_ext = dir.write("c.txt", KORVEL);
    result = run_process({adsync_binary(), "--config-file-path", bad_ext.string()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_THAT(result.err, HasSubstr("Invalid configuration: Unsupported file extension: .txt for config file."));
}

}  // namespace
}  // namespace korvel
