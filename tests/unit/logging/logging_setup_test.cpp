/*
 * Exercises logger configuration from start to finish: handlers are set up in a temporary
 * directory, messages are logged, and the resulting file or syslog datagrams are compared. Loggers
 * are fetched by name and shared across the process, as is the syslog destination, so the fixture
 * shuts down the default and temporary loggers and resets the destination after each test. Tests
 * that configure a logger under another name shut it down themselves. Failure cases cover a bad
 * syslog address, which is tolerated, and an unusable directory or file, which throws.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "exceptions/korvel_exception.hpp"
#include "logging/logging_setup.hpp"
#include "logging/syslog_handler.hpp"
#include "logging_test_helpers.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::split_lines;

const std::string STAMP = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";

class LoggingSetupTest : public ::testing::Test {
protected:
    // Runs before dir_ is destroyed, so these loggers release their files while the directory
    // still exists. Without the reset, a later test would inherit a closed test port or the
    // invalid address as its syslog destination.
    void TearDown() override {
        shutdown_logger(get_logger(std::string(DEFAULT_LOGGER_NAME)));
        shutdown_logger(get_logger(std::string(TMP_LOGGER_NAME)));
        set_syslog_destination("127.0.0.1", SyslogHandler::DEFAULT_PORT);
    }
    fs::path log_file() const { return dir_.path() / "korvel-authproxy.log"; }
    std::vector<std::string> log_lines() const { return split_lines(read_file(log_file())); }

    test::TempDir dir_;
};

TEST_F(LoggingSetupTest, DefaultLoggerMustBeConfiguredBeforeUse) {
    // Makes the test independent of what ran earlier in the process: after a shutdown the default
    // logger must count as not configured.
    shutdown_logger(get_logger(std::string(DEFAULT_LOGGER_NAME)));
    try {
        get_default_logger();
        FAIL() << "no LoggerException";
    } catch (const LoggerException& e) {
        EXPECT_STREQ(e.what(),
                     "Looks like the default logger was not configured yet.Make sure to configure it first, before "
                     "using it.");
    }

    auto configured = configure_default_logger("korvel-authproxy.log", dir_.path(), 0, false, false);
    // Shared pointers compare by address, so these two checks demand the very same logger object,
    // not an equivalent one.
    EXPECT_EQ(get_default_logger(), configured);
    EXPECT_EQ(configured, get_logger("korvelauthproxy"));
}

TEST_F(LoggingSetupTest, DebugSwitchDecidesTheLowestLevelWritten) {
    struct Row {
        bool debug;
        std::vector<std::string> written;
    };
    // The switch only moves the threshold between info and debug; the four higher levels are
    // written either way.
    const std::vector<Row> rows = {
        {false, {"INFO    - i", "WARNING - w", "ERROR   - e", "CRITICAL - c"}},
        {true, {"DEBUG   - d", "INFO    - i", "WARNING - w", "ERROR   - e", "CRITICAL - c"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.debug ? "debug" : "info");
        const fs::path file = dir_.path() / (row.debug ? "debug.log" : "info.log");
        auto logger = configure_logger("level-test", file.filename(), dir_.path(), 0, row.debug);
        auto adapter = ServerNameLoggerAdapter(logger, "S");
        // The adapter has no level of its own here: it must report the one set on the logger it
        // wraps.
        EXPECT_EQ(adapter.is_enabled_for(LogLevel::DEBUG), row.debug);
        logger->debug("d");
        logger->info("i");
        logger->warning("w");
        logger->error("e");
        logger->critical("c");
        // Closes the file before it is read and frees the name, since both rows configure the same
        // "level-test" logger.
        shutdown_logger(logger);

        const auto lines = split_lines(read_file(file));
        ASSERT_EQ(lines.size(), row.written.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(STAMP + " - " + row.written[i]))) << lines[i];
        }
    }
}

TEST_F(LoggingSetupTest, ConfiguringAgainReplacesTheHandlers) {
    configure_default_logger("korvel-authproxy.log", dir_.path(), 0, false, false);
    auto logger = configure_default_logger("korvel-authproxy.log", dir_.path(), 0, false, false);
    logger->info("once");
    // Had the second call added a handler instead of replacing the first, "once" would appear
    // twice.
    EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(LoggingSetupTest, TemporaryLoggerHandsTheFileOverToTheServiceLogger) {
    auto tmp = configure_tmp_logger("korvel-authproxy.log", dir_.path());
    EXPECT_EQ(tmp->name(), "tmp_korvelauthproxy");
    tmp->info("Starting Korvel Authentication Proxy. Current version: 3.12.0.");
    tmp->debug("not at info level");
    shutdown_logger(tmp);
    EXPECT_FALSE(tmp->has_handlers());
    // With its handlers gone the logger accepts the call but writes nothing, so this text must not
    // show up in the file.
    tmp->info("after shutdown");

    auto service = configure_default_logger("korvel-authproxy.log", dir_.path(), 7, false, false);
    service->info("service line");

    const auto lines = log_lines();
    // One line from each logger: the debug and after-shutdown messages are missing, and the second
    // configuration appended to the existing file instead of truncating it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(STAMP + R"( - INFO    - Starting Korvel Authentication Proxy\. Current version: 3\.12\.0\.)")));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(STAMP + " - INFO    - service line")));
}

TEST_F(LoggingSetupTest, ServerLoggerPrefixesFileAndSyslogLines) {
    test::UdpReceiver syslog;
    // Has to precede the configure call, which creates the syslog handler for the destination set
    // at that moment. The last argument of that call turns syslog on.
    set_syslog_destination("127.0.0.1", syslog.port());
    configure_default_logger("korvel-authproxy.log", dir_.path(), 0, false, true);

    // Only the server name is passed; the line goes through the default logger, which therefore
    // has to be configured first.
    get_server_logger("Radius-1")->info("User: alice started 2fa.");

    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(STAMP + R"( - INFO    - Radius-1 - User: alice started 2fa\.)")))
        << lines[0];
    EXPECT_EQ(syslog.receive(), std::string("<30>korvelauthproxy: Radius-1 - User: alice started 2fa.") + '\0');
}

TEST_F(LoggingSetupTest, SyslogPriorityIsDaemonFacilityPlusSeverity) {
    test::UdpReceiver syslog;
    Logger logger("prio");
    logger.set_level(LogLevel::DEBUG);
    logger.add_handler(std::make_shared<SyslogHandler>("127.0.0.1", syslog.port()));
    struct Row {
        LogLevel level;
        const char* prefix;
    };
    // Priority is facility times 8 plus severity, with daemon as facility 3. INFO has severity 6,
    // so 3 * 8 + 6 = 30; WARNING has 4, giving 28. Severity 5 (notice) has no matching level,
    // hence the gap at 29.
    const Row rows[] = {{LogLevel::DEBUG, "<31>"},
                        {LogLevel::INFO, "<30>"},
                        {LogLevel::WARNING, "<28>"},
                        {LogLevel::ERROR, "<27>"},
                        {LogLevel::CRITICAL, "<26>"}};
    for (const auto& row : rows) {
        logger.log(row.level, "line");
        EXPECT_EQ(syslog.receive(), std::string(row.prefix) + "prio: line" + std::string(1, '\0'));
    }
}

TEST_F(LoggingSetupTest, SyslogSetUpFailureIsAWarningAndOtherHandlersStay) {
    // The bad address is accepted here and only causes trouble when the handler is set up during
    // configuration.
    set_syslog_destination("not-an-address", 514);
    auto logger = configure_default_logger("korvel-authproxy.log", dir_.path(), 0, false, true);
    logger->info("still logging");

    const auto lines = log_lines();
    // The warning is itself logged through the file handler, so it comes first and the ordinary
    // message follows.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(STAMP + " - WARNING - Failed to initialize syslog handler: .+\\. Syslog logging disabled\\. "
                                     "Application will continue with other handlers\\.")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(STAMP + " - INFO    - still logging")));
}

TEST_F(LoggingSetupTest, MissingLogsDirectoryIsCreatedWithTheUmaskApplied) {
    // The umask belongs to the whole process, so it is put back right after the call, before an
    // assertion can leave the test early.
    const mode_t previous = ::umask(027);
    const fs::path logs = dir_.path() / "logs";
    auto logger = configure_logger("mkdir-test", "x.log", logs, 0);
    ::umask(previous);
    // TearDown does not know this logger name, so it is shut down here.
    shutdown_logger(logger);

    struct stat info {};
    ASSERT_EQ(::stat(logs.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Requested mode 0777 with mask 027 removed leaves 0750: no write for the group, nothing for
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0750u);
    EXPECT_TRUE(fs::exists(logs / "x.log"));
}

TEST_F(LoggingSetupTest, UnusableDirectoryOrFileFailsWithThePlatformText) {
    // A directory occupying the log file's name makes opening it for writing fail with EISDIR.
    fs::create_directory(dir_.path() / "taken.log");
    struct Row {
        const char* name;
        fs::path directory;
        const char* file;
        int error;
    };
    // Only the last directory level is created on demand; when its parent is missing too, the call
    // fails with ENOENT.
    const Row rows[] = {
        {"parent of the logs directory missing", dir_.path() / "missing" / "logs", "x.log", ENOENT},
        {"log file is a directory", dir_.path(), "taken.log", EISDIR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            configure_logger("failing", row.file, row.directory, 0);
            // Non-fatal, so the remaining row still runs when this one fails to throw.
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), row.error);
            EXPECT_NE(std::string(e.what()).find(std::strerror(row.error)), std::string::npos) << e.what();
        }
        // A failed configuration must not leave the named logger with some of its handlers
        // attached.
        EXPECT_FALSE(get_logger("failing")->has_handlers());
    }
    // Confirms that the failed attempt did not create the missing parent along the way.
    EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

}  // namespace
}  // namespace korvel
