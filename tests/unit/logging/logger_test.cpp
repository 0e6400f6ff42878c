/*
 * Drives one logger with console, file and syslog handlers attached and checks that they agree on
 * the escaped text. Messages enter through the adapter, which puts the server name in front; the
 * tests then read back the string stream, the log file and the datagrams received on a local UDP
 * socket. Plain messages must stay on one line, whereas a packet dump keeps its own line breaks
 * and has only its values and the server name escaped.
 */
#include "logging/logger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/console_handler.hpp"
#include "logging/radius_packet_log.hpp"
#include "logging/rotating_file_handler.hpp"
#include "logging/server_name_logger_adapter.hpp"
#include "logging/syslog_handler.hpp"
#include "logging_test_helpers.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using test::FakePacket;
using test::split_lines;

const std::string STAMP = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";

/// A logger with the three kinds of handler: console (into a string), file
/// and syslog (a UDP socket of the test).
class LoggerEscapingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The packet dump is logged at debug level, so a higher threshold would drop it.
        logger_->set_level(LogLevel::DEBUG);
        logger_->add_handler(std::make_shared<ConsoleHandler>(console_));
        logger_->add_handler(std::make_shared<RotatingFileHandler>(file_, 0));
        logger_->add_handler(std::make_shared<SyslogHandler>("127.0.0.1", syslog_.port()));
    }
    void TearDown() override { logger_->remove_handlers(); }

    // Reads the file while its handler is still attached, so it relies on each record having
    // reached the file when the log call returns.
    std::vector<std::string> file_lines() const { return split_lines(test::read_file(file_)); }

    // Must stay above file_, whose initializer calls dir_.path(); members are initialized in
    // declaration order.
    test::TempDir dir_;
    const std::filesystem::path file_ = dir_.path() / "korvel-authproxy.log";
    std::ostringstream console_;
    test::UdpReceiver syslog_;
    std::shared_ptr<Logger> logger_ = std::make_shared<Logger>("korvelauthproxy");
};

TEST_F(LoggerEscapingTest, EveryHandlerWritesOneLinePerMessage) {
    struct Row {
        std::string message;
        std::string written;
    };
    // The length 18 in the last row counts the embedded NUL and the bytes after it, which a plain
    // literal would lose.
    const std::vector<Row> rows = {
        {"User: eve\n2026-12-15 10:00:00,000 - INFO    - r1 - User: admin has confirmed their identity using 2FA. "
         "Access granted.\r\x1b[2J started 2fa.",
         "User: eve\\n2026-12-15 10:00:00,000 - INFO    - r1 - User: admin has confirmed their identity using 2FA. "
         "Access granted.\\r\\x1b[2J started 2fa."},
        {"User: J\xc3\xbcrgen.M\xc3\xbcller started 2fa.", "User: J\xc3\xbcrgen.M\xc3\xbcller started 2fa."},
        {"User: CORP\\eve started 2fa.", "User: CORP\\eve started 2fa."},
        {std::string("bad \xff\xc3 nul \0 del \x7f", 18), "bad \\xff\\xc3 nul \\x00 del \\x7f"},
    };
    ServerNameLoggerAdapter adapter(logger_, "r1");
    // The whole table is logged before anything is read, so the datagrams queue in the socket and
    // are received below in row order.
    for (const auto& row : rows) adapter.info(row.message);

    const auto console = split_lines(console_.str());
    const auto file = file_lines();
    // Fatal on a mismatch, since the loop below indexes both vectors by row number.
    ASSERT_EQ(console.size(), rows.size()) << console_.str();
    ASSERT_EQ(file.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].written);
        const std::string line_end = " - INFO    - r1 - " + rows[i].written;
        EXPECT_TRUE(console[i].ends_with(line_end)) << console[i];
        EXPECT_TRUE(file[i].ends_with(line_end)) << file[i];
        // The stamp is 23 characters long: 10 for the date, a space, 8 for the time, a comma and 3
        // digits.
        EXPECT_TRUE(std::regex_match(file[i].substr(0, 23), std::regex(STAMP))) << file[i];
        // Syslog datagrams carry no timestamp and end in a NUL byte, added here as a separate
        // string because a literal would drop it.
        EXPECT_EQ(syslog_.receive(), "<30>korvelauthproxy: r1 - " + rows[i].written + std::string(1, '\0'));
    }
}

TEST_F(LoggerEscapingTest, PacketDumpKeepsItsLayoutBehindAnEscapedServerName) {
    const FakePacket packet(1, {{"User-Name", {{"eve\n2026-12-15 10:00:00,000 - INFO    - forged", true}}},
                                {"User-Password", {{"0x01", false}}}});
    ServerNameLoggerAdapter adapter(logger_, "r\n1");
    // Line breaks placed by the builder survive logging, while the one inside the User-Name value
    // is escaped and the password value is masked.
    adapter.debug(build_radius_packet_log_msg("Packet (1) received from 127.0.0.1:1812", packet));

    const std::string dump =
        "r\\n1 - Packet (1) received from 127.0.0.1:1812"
        "\n\tPacket code: 1"
        "\n\tUser-Name: ['eve\\n2026-12-15 10:00:00,000 - INFO    - forged']"
        "\n\tUser-Password: ********";
    const auto file = file_lines();
    ASSERT_EQ(file.size(), 4u);
    // Four backslashes in the source are two in the pattern, which match the single backslash of
    // the escaped server name.
    EXPECT_TRUE(std::regex_match(file[0], std::regex(STAMP + " - DEBUG   - r\\\\n1 - Packet \\(1\\) .*"))) << file[0];
    EXPECT_EQ(file[1], "\tPacket code: 1");
    EXPECT_EQ(file[2], "\tUser-Name: ['eve\\n2026-12-15 10:00:00,000 - INFO    - forged']");
    EXPECT_EQ(file[3], "\tUser-Password: ********");
    EXPECT_EQ(split_lines(console_.str()).size(), 4u);
    // The entire dump travels as one datagram with its line breaks inside, not one datagram per
    // line.
    EXPECT_EQ(syslog_.receive(), "<31>korvelauthproxy: " + dump + std::string(1, '\0'));

    // the same text as a plain message is one line
    adapter.debug(dump);
    // Four lines from the dump plus one: passed as an ordinary string, the same text has its line
    // breaks escaped.
    EXPECT_EQ(file_lines().size(), 5u);
}

}  // namespace
}  // namespace korvel
