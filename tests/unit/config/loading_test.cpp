/*
 * Checks the way from a file on disk to a Config: picking the file in a directory, decoding it,
 * checking the types of top-level fields and parsing the korvel sections. Loader tests write real
 * files into a temporary directory, while decoder and section tests pass text straight in. Where
 * the wording matters the full message is compared; elsewhere a prefix or the exception type is
 * enough. One test changes the shared environment switches and puts them back for the tests that
 * follow.
 */
#include <gtest/gtest.h>

#include "config/config_loader.hpp"
#include "config/file_utils.hpp"
#include "config_test_support.hpp"
#include "environment.hpp"
#include "exceptions/config_type_error.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using test::KORVEL_SECTION;
using test::TempDir;

// Keeps the error text and drops the loaded Config, so an empty string means that the directory
// loaded.
std::string load_dir_error(const TempDir& dir) {
    return test::error_of<ConfigException>([&] { load_config_from_dir(dir.path().string()); });
}

std::string load_file_error(const std::string& path) {
    return test::error_of<ConfigException>([&] { load_config_from_file(path); });
}

// The steps share one directory and depend on their order: first it is empty, then config.yaml is
// written twice. A file with just a comment and one with an empty mapping give the same message,
// as neither holds a setting.
TEST(LoadConfigFromDir, Messages) {
    TempDir dir;
    EXPECT_EQ(load_dir_error(dir),
              "Both config.json and config.yaml files are missing in config/ directory (" + dir.path().string() + ").");
    dir.write("config.yaml", "# only a comment\n");
    EXPECT_EQ(load_dir_error(dir), "Configuration file is empty.");
    dir.write("config.yaml", "{}\n");
    EXPECT_EQ(load_dir_error(dir), "Configuration file is empty.");
}

// A valid config.json is present throughout, so a fallback to it would load and return no error. A
// broken config.yaml has to be reported instead.
TEST(LoadConfigFromDir, YamlWinsOverJsonEvenWhenBroken) {
    TempDir dir;
    dir.write("config.json", R"({"korvel": {"system_token": "t", "secret_key": "s", "api_server": "a.example.com"}})");
    dir.write("config.yaml", "korvel: [unclosed\n");
    EXPECT_TRUE(load_dir_error(dir).starts_with("Cannot decode config.yaml file. Make sure it is in proper YAML format. \nError: "));
    dir.write("config.yaml", KORVEL_SECTION + "log:\n  debug: yes\n");
    Config config = load_config_from_dir(dir.path().string());
    EXPECT_TRUE(config.log.debug);
    EXPECT_EQ(config.korvel_configs.at(0).second.korvel_api, "https://api.korvel.example.com");
}

// The extension is compared with its case, so .YML is refused. A name without a dot has an empty
// extension, which is why that message has two spaces in a row.
TEST(LoadConfigFromFile, Messages) {
    TempDir dir;
    struct Row {
        std::string name, content, message;
    };
    const std::vector<Row> rows = {
        {"config.YML", "a: 1", "Unsupported file extension: .YML for config file. Please use: .json, .yaml or .yml extension."},
        {"config", "a: 1", "Unsupported file extension:  for config file. Please use: .json, .yaml or .yml extension."},
        {"config.txt", "a: 1", "Unsupported file extension: .txt for config file. Please use: .json, .yaml or .yml extension."},
        {"empty.yml", "", "Configuration file is empty."},
        {"empty.json", "null", "Configuration file is empty."},
        {"list.json", "[]", "Configuration file is empty."},
        {"broken.json", "{\n  \"korvel\": {\n    \"a\": 1,\n  }\n}", "Cannot decode broken.json file. Make sure it is in proper JSON format. Error occurred in line: 4."},
        {"huge.json", R"({"log": {"remove_logs_older_than": 1e99999}})",
         "Cannot decode huge.json file. Make sure it is in proper JSON format. A number in it is out of range."},
        {"ok.json", R"({"log": null})", "Field \"log\" has to be of type object/dictionary!"},
    };
    for (const auto& row : rows) {
        auto path = dir.write(row.name, row.content);
        EXPECT_EQ(load_file_error(path.string()), row.message) << row.name;
    }
    EXPECT_EQ(load_file_error((dir.path() / "missing.yaml").string()),
              "Config file does not exist under path: " + (dir.path() / "missing.yaml").string());
}

// Called directly, the reader words a missing file differently from the loader, which says "Config
// file does not exist under path".
TEST(FileUtils, MissingFile) {
    EXPECT_EQ(test::error_of<ConfigException>([] { FileUtils::read_yaml_file("/nonexistent/x.yaml"); }),
              "File: /nonexistent/x.yaml not found.");
}

// The secret sits one line above the fault, so an error that quoted the surrounding text would
// leak it into whatever shows the message.
TEST(FileUtils, YamlSyntaxErrorNamesPositionButNotTheLine) {
    const std::string message = test::error_of<ConfigException>([] {
        FileUtils::parse_yaml_text("korvel:\n  secret_key: TopSecretValue\n   bad: [\n", "config.yaml");
    });
    EXPECT_TRUE(message.starts_with("Cannot decode config.yaml file. Make sure it is in proper YAML format. \nError: "))
        << message;
    // find gives npos when the text is absent: the two EXPECT_NE checks require a line and a
    // column, and the EXPECT_EQ check requires that the secret does not appear.
    EXPECT_NE(message.find("line "), std::string::npos) << message;
    EXPECT_NE(message.find("column "), std::string::npos) << message;
    EXPECT_EQ(message.find("TopSecretValue"), std::string::npos) << message;
}

// The typing follows YAML 1.1: yes, no, on and off are booleans, while y and n stay strings. 017
// is octal, 1*8+7 = 15, and 1:30 is base 60, 1*60+30 = 90. Quotes keep a value as text, and an
// explicit tag overrides the look of a value, so !!str 12 is "12" and !!int '7' is 7. A date is
// left as a string.
TEST(FileUtils, Yaml11ScalarTyping) {
    struct Row {
        std::string scalar;
        ConfigValue expected;
    };
    const std::vector<Row> rows = {
        {"yes", true},       {"No", false},        {"ON", true},        {"off", false},     {"True", true},
        {"FALSE", false},    {"y", "y"},           {"n", "n"},          {"'yes'", "yes"},   {"\"on\"", "on"},
        {"12", 12},          {"-3", -3},           {"0x1f", 31},        {"017", 15},        {"1_000", 1000},
        {"1:30", 90},        {"'12'", "12"},       {"1.5", 1.5},        {"~", nullptr},     {"null", nullptr},
        {"", nullptr},       {"NULL", nullptr},    {"'null'", "null"},  {"abc", "abc"},     {"2001-12-14", "2001-12-14"},
        {"!!str 12", "12"},  {"!!int '7'", 7},     {"1.0e+3", 1000.0},  {"+12", 12},        {"0", 0},
    };
    for (const auto& row : rows) {
        // The scalar is placed behind "v: ", so the row with an empty scalar becomes a key without
        // a value and has to read as null.
        ConfigValue doc = FileUtils::parse_yaml_text("v: " + row.scalar + "\n", "t.yaml");
        EXPECT_EQ(doc["v"], row.expected) << row.scalar << " -> " << doc["v"].dump();
    }
}

// Input that cannot be decoded, or would cost far too much to decode, has to end in an exception
// and not in a crash or endless work.
TEST(FileUtils, BadInputEndsInAClearError) {
    // not UTF-8
    EXPECT_THROW(FileUtils::parse_yaml_text("a: \xff\n", "c.yaml"), ConfigTypeError);
    // Here \xc3 opens a two-byte sequence that the closing quote cuts short, while \xff above
    // cannot occur in UTF-8 at all.
    EXPECT_THROW(FileUtils::parse_json_text("{\"a\": \"\xc3\"}", "c.json"), ConfigTypeError);
    // deeply nested
    EXPECT_THROW(FileUtils::parse_json_text(std::string(5000, '[') + std::string(5000, ']'), "c.json"), ConfigTypeError);
    // A parser that recurses once per bracket could exhaust the stack at 5000 levels. For YAML any
    // exception will do, so this check does not pin its type.
    EXPECT_ANY_THROW(FileUtils::parse_yaml_text(std::string(5000, '[') + std::string(5000, ']'), "c.yaml"));
    // aliases that expand exponentially
    std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // a0 holds 10 items and each later list names the one before it ten times, so a1 stands for
    // 100 items and a8 for 10^9, from about half a kilobyte of text. The document has to be
    // refused before such an expansion is carried out.
    for (int i = 1; i < 9; ++i) {
        laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) laughs += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
        laughs += "]\n";
    }
    EXPECT_THROW(FileUtils::parse_yaml_text(laughs, "c.yaml"), ConfigTypeError);
    // an application-specific tag
    EXPECT_THROW(FileUtils::parse_yaml_text("a: !python/object x\n", "c.yaml"), ConfigTypeError);
}

// The value alone is MAX_FILE_SIZE bytes, and the key, quotes and newline add 6 more. The content
// is valid YAML otherwise, so size is the reason for the refusal.
TEST(FileUtils, HugeFileIsRefused) {
    TempDir dir;
    auto path = dir.write("config.yaml", "a: '" + std::string(FileUtils::MAX_FILE_SIZE, 'x') + "'\n");
    EXPECT_THROW(FileUtils::read_yaml_file(path.string()), ConfigTypeError);
}

// A key without a value is null, which is not a mapping, so a bare "log:" fails. Numbered sections
// such as korvel5 are checked as well. When hosts_whitelist and log are both wrong, just
// hosts_whitelist is reported.
TEST(TopLevelTypes, Messages) {
    struct Row {
        std::string yaml, message;
    };
    const std::vector<Row> rows = {
        {"log:\n", "Field \"log\" has to be of type object/dictionary!"},
        {"proxy_servers: {}\n", "Field \"proxy_servers\" has to be of type array/sequence!"},
        {"korvel5: 3\n", "Field \"korvel5\" has to be of type object/dictionary!"},
        {"auth_sources: x\n", "Field \"auth_sources\" has to be of type array/sequence!"},
        {"hosts_whitelist: {}\n", "Field \"hosts_whitelist\" has to be of type array/sequence!"},
        {"directory_sync: []\n", "Field \"directory_sync\" has to be of type object/dictionary!"},
        {"hosts_whitelist: {}\nlog: 1\n", "Field \"hosts_whitelist\" has to be of type array/sequence!"},
    };
    for (const auto& row : rows) EXPECT_EQ(test::config_error(KORVEL_SECTION + row.yaml), row.message) << row.yaml;
    // korvel10 and unknown sections are ignored; "global" is not type-checked here
    EXPECT_EQ(test::config_error(KORVEL_SECTION + "korvel10: 3\nextra: 1\n"), "");
    // For these two inputs the exception type is what counts and the wording is left open: a list
    // where global should be, and a list as the whole document.
    EXPECT_THROW(test::parse_yaml_config(KORVEL_SECTION + "global: [1]\n"), ConfigTypeError);
    EXPECT_THROW(test::parse_yaml_config("- a\n- b\n"), ConfigTypeError);
}

TEST(KorvelSections, Messages) {
    struct Row {
        std::string yaml, message;
    };
    // Messages name the korvel_ form of a key even when the document uses the other one. An empty
    // system_token is reported as missing although korvel_token is set. One trailing slash on a
    // host is accepted in the next test, but two make it invalid.
    const std::vector<Row> rows = {
        {"log: {}\n", "Section `korvel` is missing in the configuration file!"},
        {"korvel: {}\n", "Section `korvel` is missing in the configuration file!"},
        {"korvel:\n  secret_key: s\n  api_server: a.example.com\n", "Field `korvel_token` is missing in the korvel section!"},
        {"korvel:\n  system_token: ''\n  korvel_token: t\n  secret_key: s\n  api_server: a.example.com\n",
         "Field `korvel_token` is missing in the korvel section!"},
        {"korvel2:\n  system_token: t\n  api_server: a.example.com\n", "Field `korvel_secret` is missing in the korvel2 section!"},
        {"korvel:\n  system_token: t\n  secret_key: s\n", "Field `korvel_api` is missing in the korvel section!"},
        {"korvel:\n  system_token: t\n  secret_key: s\n  api_server: ''\n  korvel_api: ''\n",
         "Field `korvel_api` is missing in the korvel section!"},
        {"korvel:\n  system_token: t\n  secret_key: s\n  api_server: a.example.com//\n",
         "Given host: a.example.com// used in the korvel section is invalid!"},
        {"korvel:\n  system_token: t\n  secret_key: s\n  api_server: http://a.example.com\n",
         "HTTP protocol is not allowed for the Korvel API url: http://a.example.com"},
    };
    for (const auto& row : rows) EXPECT_EQ(test::config_error(row.yaml), row.message) << row.yaml;
}

// The document lists korvel3 first, yet the result has korvel2 ahead of it, so the position in the
// file does not decide the order. The empty korvel section is skipped without an error because
// other sections are usable.
TEST(KorvelSections, OrderAlternativesAndNormalisation) {
    Config config = test::parse_yaml_config(
        "korvel3:\n  system_token: t3\n  secret_key: s3\n  api_server: c.example.com/\n"
        "korvel: {}\n"
        "korvel2:\n  korvel_token: t2\n  korvel_secret: s2\n  api_server: ''\n  korvel_api: https://b.example.com:8443\n");
    // ASSERT ends the test here on a wrong size, since the indexing below would otherwise read
    // past the end of the vector.
    ASSERT_EQ(config.korvel_configs.size(), 2u);
    EXPECT_EQ(config.korvel_configs[0].first, "korvel2");
    EXPECT_EQ(config.korvel_configs[0].second.korvel_api, "https://b.example.com:8443");
    EXPECT_EQ(config.korvel_configs[0].second.korvel_token, "t2");
    EXPECT_EQ(config.korvel_configs[1].first, "korvel3");
    EXPECT_EQ(config.korvel_configs[1].second.korvel_api, "https://c.example.com");
    EXPECT_EQ(config.korvel_configs[1].second.korvel_secret, "s3");
}

TEST(KorvelSections, PlainHttpAcceptedWithVerificationOff) {
    const auto saved = environment_switches();
    EnvironmentSwitches off = saved;
    off.verify_ssl = false;
    override_environment_switches(off);
    Config config = test::parse_yaml_config("korvel:\n  system_token: t\n  secret_key: s\n  api_server: http://127.0.0.1:9000\n");
    // The old switches go back before the result is checked, so a failing comparison cannot leave
    // verification off for later tests.
    override_environment_switches(saved);
    EXPECT_EQ(config.korvel_configs[0].second.korvel_api, "http://127.0.0.1:9000");
}

}  // namespace
}  // namespace korvel
