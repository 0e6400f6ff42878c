/*
 * Checks the global, log and hosts_whitelist sections: their defaults, the values kept as written,
 * and the errors for bad input. The tests parse whole documents that include the minimal korvel
 * section, because parsing fails without one and would hide the section under test. Errors with
 * fixed wording are compared in full, while conversion failures are checked by exception type
 * alone.
 */
#include <gtest/gtest.h>

#include "config_test_support.hpp"

namespace korvel {
namespace {

using test::KORVEL_SECTION;

// The secret source is case-sensitive, so ENV is refused although env is valid. The offending
// value is printed in quotes whether it was text ('-1') or a number (-5). For the whitelist, the
// message names the bad entry, not the valid one before it.
TEST(GeneralSections, Messages) {
    struct Row {
        std::string yaml, message;
    };
    const std::vector<Row> rows = {
        {"global:\n  secret_source: ENV\n", "Unknown secret source: 'ENV'. Valid options are: ['plain', 'env', 'winvault']"},
        {"global:\n  secret_source: vault\n", "Unknown secret source: 'vault'. Valid options are: ['plain', 'env', 'winvault']"},
        {"global:\n  http_proxy: ''\n",
         "Invalid HTTP proxy configuration: ''. Please provide a valid proxy address (host:port, IP:port, or full URL)."},
        {"global:\n  https_proxy: socks5://10.0.0.1:1080\n",
         "Invalid HTTPS proxy configuration: 'socks5://10.0.0.1:1080'. Please provide a valid proxy address (host:port, IP:port, or full URL)."},
        {"global:\n  windows_dns_wait_seconds: '-1'\n",
         "Invalid windows_dns_wait_seconds value: '-1'. Please provide a non-negative integer (0 disables the wait)."},
        {"global:\n  windows_dns_wait_max_uptime_seconds: -5\n",
         "Invalid windows_dns_wait_max_uptime_seconds value: '-5'. Please provide a non-negative integer (0 disables the uptime check)."},
        {"hosts_whitelist:\n  - 10.0.0.1\n  - not a host\n", "Invalid host: not a host in the hosts_whitelist section."},
    };
    for (const auto& row : rows) EXPECT_EQ(test::config_error(KORVEL_SECTION + row.yaml), row.message) << row.yaml;
}

// winvault is a known option, so the error is about the operating system and not about an unknown
// source.
TEST(GeneralSections, WinvaultFailsAtTheFirstRequiredSecret) {
    EXPECT_EQ(test::config_error("global:\n  secret_source: winvault\n" + KORVEL_SECTION),
              "Secret source: winvault is available only in Windows system!");
}

TEST(GeneralSections, Defaults) {
    Config config = test::parse_yaml_config(KORVEL_SECTION);
    EXPECT_FALSE(config.log.debug);
    EXPECT_EQ(config.log.log_files_count, 7);
    EXPECT_FALSE(config.log.syslog_enabled);
    EXPECT_EQ(config.global_config.secret_source, SecretSource::PLAIN);
    EXPECT_EQ(config.global_config.http_proxy, std::nullopt);
    EXPECT_EQ(config.global_config.windows_dns_wait_seconds, 90);
    EXPECT_EQ(config.global_config.windows_dns_wait_max_uptime_seconds, 600);
    EXPECT_TRUE(config.hosts_whitelist.empty());

    // Keys that are present but hold nothing fall back as if absent: an empty log age gives 7 and
    // a null http_proxy stays unset. An http_proxy of '' is different and is refused in Messages.
    config = test::parse_yaml_config(KORVEL_SECTION + "log:\n  remove_logs_older_than: ''\nglobal:\n  http_proxy:\n");
    EXPECT_EQ(config.log.log_files_count, 7);
    EXPECT_EQ(config.global_config.http_proxy, std::nullopt);
}

TEST(GeneralSections, ValuesAsWritten) {
    // 'TRUE' and ' 3 ' are quoted and so arrive as text: the boolean word is recognised in
    // capitals and the spaces around the number are dropped. A wait of 0 has to survive as 0,
    // since it is a valid setting that must not turn into the default of 90.
    Config config = test::parse_yaml_config(KORVEL_SECTION +
                                            "log:\n  debug: 'TRUE'\n  remove_logs_older_than: ' 3 '\n  syslog_enabled: on\n"
                                            "global:\n  https_proxy: 10.0.0.1:3128\n  http_proxy: http://proxy.example.com:8080/\n"
                                            "  windows_dns_wait_seconds: 0\n"
                                            "hosts_whitelist:\n  - 10.0.0.1\n  - vpn.example.com\n");
    EXPECT_TRUE(config.log.debug);
    EXPECT_EQ(config.log.log_files_count, 3);
    EXPECT_TRUE(config.log.syslog_enabled);
    EXPECT_EQ(config.global_config.https_proxy, "10.0.0.1:3128");
    EXPECT_EQ(config.global_config.http_proxy, "http://proxy.example.com:8080/");
    EXPECT_EQ(config.global_config.windows_dns_wait_seconds, 0);
    EXPECT_EQ(config.hosts_whitelist, (std::vector<std::string>{"10.0.0.1", "vpn.example.com"}));
}

// The quoted 'yes' is text and not a YAML boolean, and '1.5' is not a whole number. A debug key
// without a value is an error too, unlike an http_proxy without one, which counts as unset.
TEST(GeneralSections, UnparsableValuesAreValueErrors) {
    EXPECT_THROW(test::parse_yaml_config(KORVEL_SECTION + "log:\n  debug: 'yes'\n"), ConfigValueException);
    EXPECT_THROW(test::parse_yaml_config(KORVEL_SECTION + "log:\n  debug:\n"), ConfigValueException);
    EXPECT_THROW(test::parse_yaml_config(KORVEL_SECTION + "log:\n  remove_logs_older_than: '1.5'\n"),
                 ConfigValueException);
}

}  // namespace
}  // namespace korvel
