// End to end: user names that carry line breaks and terminal escapes reach
// the log of the real service as one line per message, so the log cannot be
// made to show a login that never happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/radclient.hpp"
#include "support/service_process.hpp"
#include "text/utf8.hpp"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* SECRET = "testing123";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LogEscapingEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::radclient_installed()) GTEST_SKIP() << "radclient is not installed";
    }

    void SetUp() override {
        emulator_.set_defaults({{"outcomeDelayMs", 50}});
        port_ = test::free_udp_port();
        proxy_ = std::make_unique<test::ServiceProcess>(
            "log:\n  debug: true\n"
            "korvel:\n  api_server: " + emulator_.url() + "\n  system_token: emulator-token\n"
            "  secret_key: emulator-secret\n"
            "proxy_servers:\n  - type: RADIUS\n    name: r1\n    ip: 127.0.0.1\n    port: " +
            std::to_string(port_) + "\n    radius_secret: " + SECRET + "\n    mode: nocred\n    auth_method: push\n");
    }

    /// An Access-Request whose User-Name is given in radclient's own quoting,
    /// which turns \n, \r and \NNN (octal) into the bytes they stand for.
    test::RadclientReply login(const std::string& quoted_user) {
        test::RadclientOptions options;
        options.secret = SECRET;
        return test::radclient(port_,
                               "User-Name = \"" + quoted_user +
                                   "\", User-Password = \"push\", Message-Authenticator = 0x00",
                               options);
    }

    test::MfaEmulatorRunner emulator_;
    std::uint16_t port_ = 0;
    std::unique_ptr<test::ServiceProcess> proxy_;
};

TEST_F(LogEscapingEndToEnd, ForgedLineInAUserNameStaysOnTheLineOfItsMessage) {
    const std::string forged =
        "2026-12-15 10:00:00,000 - INFO    - r1 - User: admin has confirmed their identity using 2FA. Access granted.";
    const auto answer = login("eve\\n" + forged + "\\r\\033[2J");
    EXPECT_EQ(answer.code, "Access-Accept") << answer.output;

    const std::string shown = "eve\\n" + forged + "\\r\\x1b[2J";
    EXPECT_TRUE(proxy_->log_has("r1 - User: " + shown + " has confirmed their identity using 2FA. Access granted."))
        << proxy_->log();

    const std::string log = proxy_->log();
    EXPECT_THAT(log, HasSubstr("\tUser-Name: ['" + shown + "']"));  // the packet dump keeps its layout
    EXPECT_EQ(log.find_first_of("\r\x1b"), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(log));
    // every line is a message of its own or a line of a packet dump
    const std::regex message_line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - [A-Z]+ *- .*)");
    for (const auto& line : lines_of(log)) {
        EXPECT_TRUE(std::regex_match(line, message_line) || line.starts_with("\t")) << line;
        EXPECT_FALSE(line.starts_with(forged)) << line;
    }
}

TEST_F(LogEscapingEndToEnd, NonAsciiLettersAreWrittenAsTheyAreAndBadBytesAsEscapes) {
    // "Jürgen.Müller" in octal escapes, as radclient reads them
    EXPECT_EQ(login("J\\303\\274rgen.M\\303\\274ller").code, "Access-Accept");
    EXPECT_TRUE(proxy_->log_has(
        "r1 - User: J\xc3\xbcrgen.M\xc3\xbcller has confirmed their identity using 2FA. Access granted."))
        << proxy_->log();

    // a byte that is not UTF-8, whatever the answer to it
    login("mallory\\377");
    EXPECT_TRUE(proxy_->log_has("r1 - User: mallory\\xff started 2fa.")) << proxy_->log();
    EXPECT_TRUE(is_valid_utf8(proxy_->log()));
}

}  // namespace
}  // namespace korvel
