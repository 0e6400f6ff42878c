// The "metrics" section: off when absent, the endpoint's address and port
// when present, and the configuration errors of its keys.
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "exceptions/config_type_error.hpp"

namespace korvel {
namespace {

using test::KORVEL_SECTION;

// The port is deliberately unusable: if it were read, it would raise a ConfigValueException, as
// "ninety" does further down. An unquoted no is a YAML boolean.
TEST(MetricsSection, AbsentOrDisabledIsOff) {
    EXPECT_FALSE(test::parse_yaml_config(KORVEL_SECTION).metrics.enabled);
    // switched off, the other keys are not looked at
    const Config off = test::parse_yaml_config(KORVEL_SECTION + "metrics:\n  enabled: no\n  port: nonsense\n");
    EXPECT_FALSE(off.metrics.enabled);
}

TEST(MetricsSection, Values) {
    struct Row {
        std::string yaml;
        std::string host;
        std::int64_t port;
    };
    const std::vector<Row> rows = {
        {"metrics:\n  port: 9464\n", "127.0.0.1", 9464},
        {"metrics:\n  enabled: true\n  host: 0.0.0.0\n  port: '9100'\n", "0.0.0.0", 9100},
        {"metrics:\n  enabled:\n  host: '::1'\n  port: 65535\n", "::1", 65535},
        {"metrics:\n  host:\n  port: 1\n", "127.0.0.1", 1},
    };
    for (const auto& row : rows) {
        const Config config = test::parse_yaml_config(KORVEL_SECTION + row.yaml);
        EXPECT_TRUE(config.metrics.enabled) << row.yaml;
        EXPECT_EQ(config.metrics.host, row.host) << row.yaml;
        EXPECT_EQ(config.metrics.port, row.port) << row.yaml;
    }
}

TEST(MetricsSection, Messages) {
    struct Row {
        std::string yaml, message;
    };
    const std::vector<Row> rows = {
        {"metrics: 9464\n", "Field \"metrics\" has to be of type object/dictionary!"},
        {"metrics:\n  - port: 9464\n", "Field \"metrics\" has to be of type object/dictionary!"},
        {"metrics:\n", "Field \"metrics\" has to be of type object/dictionary!"},
        {"metrics: {}\n", "\"port\" field is missing in the metrics section!"},
        {"metrics:\n  port: ''\n", "\"port\" field is missing in the metrics section!"},
        {"metrics:\n  port: 0\n", "\"port\" field is missing in the metrics section!"},
        {"metrics:\n  port: 65536\n", "Invalid port: 65536 for the metrics section. The port must be between 1 and 65535."},
        {"metrics:\n  port: -1\n", "Invalid port: -1 for the metrics section. The port must be between 1 and 65535."},
        {"metrics:\n  host: localhost\n  port: 9464\n",
         "Invalid host: localhost in the metrics section. It has to be an IPv4 or IPv6 address."},
        {"metrics:\n  host: 127.0.0.256\n  port: 9464\n",
         "Invalid host: 127.0.0.256 in the metrics section. It has to be an IPv4 or IPv6 address."},
        {"metrics:\n  host: ''\n  port: 9464\n", "Invalid host:  in the metrics section. It has to be an IPv4 or IPv6 address."},
    };
    for (const auto& row : rows) EXPECT_EQ(test::config_error(KORVEL_SECTION + row.yaml), row.message) << row.yaml;
}

// What is compared is the dotted key carried by the exception, not its text, so the wording may
// change freely.
TEST(MetricsSection, UnparsableValuesAreValueErrors) {
    struct Row {
        std::string yaml, field_name;
    };
    const std::vector<Row> rows = {
        {"metrics:\n  port: ninety\n", "metrics.port"},
        {"metrics:\n  port: '94.64.1'\n", "metrics.port"},
        {"metrics:\n  enabled: 'maybe'\n  port: 9464\n", "metrics.enabled"},
    };
    for (const auto& row : rows) {
        try {
            test::parse_yaml_config(KORVEL_SECTION + row.yaml);
            // Reached only when the document parses, so a value that is wrongly accepted cannot
            // pass in silence.
            ADD_FAILURE() << "no error for " << row.yaml;
        } catch (const ConfigValueException& e) {
            EXPECT_EQ(e.field_name(), row.field_name) << row.yaml;
        }
    }
    // Square brackets make the host a YAML list. That is a wrong type and not a bad value, hence a
    // different exception from the rows above.
    EXPECT_THROW(test::parse_yaml_config(KORVEL_SECTION + "metrics:\n  host: [127.0.0.1]\n  port: 9464\n"),
                 ConfigTypeError);
}

// The whole JSON text is compared, so a metrics key showing up in the summary would break the
// test. The proxy list is empty because the document defines no proxy servers.
TEST(MetricsSection, NotInTheSummarySentToTheMfaService) {
    const Config config = test::parse_yaml_config(KORVEL_SECTION + "metrics:\n  port: 9464\n");
    EXPECT_EQ(config.get_debug_data().dump(), R"({"proxy_servers":[]})");
}

}  // namespace
}  // namespace korvel
