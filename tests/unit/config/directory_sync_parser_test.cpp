/*
 * Checks how a directory_sync YAML section becomes a DirectorySyncConfig, and which message or
 * field name a bad value yields. The section refers to an authentication source by name, so the
 * fixture first parses one LDAP and one RADIUS source and hands them to the parser together with
 * the section. Tests that expect success mostly go through a helper that puts a valid source name
 * in front, so they write just the keys they are about. Tests that expect failure feed whole
 * documents and compare the ConfigException text, or the dotted key of a ConfigValueException.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/parser/directory_sync_config_parser.hpp"
#include "config_test_support.hpp"
#include "exceptions/config_exception.hpp"
#include "section_test_support.hpp"

namespace korvel::test {
namespace {

// GoogleTest builds a new fixture object for each test, so the sources are parsed afresh and no
// test sees what another did to them.
class DirectorySyncParser : public ::testing::Test {
protected:
    // Two sources let a name be found with the right type (ad), found with the wrong type (rad) or
    // not found. The LDAP source has to stay first, because Defaults compares the result with
    // sources.at(0).
    AuthSourceList sources = parse_auth_sources(
        "auth_sources:\n"
        "  - {type: LDAP, ip: 10.0.0.1, port: 389, name: ad, access_user_dn: cn=svc, access_user_password: pw,"
        " search_dn: 'dc=corp'}\n"
        "  - {type: RADIUS, ip: 10.0.0.4, port: 1812, name: rad, radius_secret: s}\n");

    // Gives nullopt for an absent or empty section and lets parser exceptions through, so that the
    // error tests can inspect them.
    std::optional<DirectorySyncConfig> parse(const std::string& yaml) {
        return directory_sync_config_parser::parse(yaml_doc(yaml), sources);
    }

    /// A section naming the LDAP source, with `extra` keys after it.
    DirectorySyncConfig parse_section(const std::string& extra = "") {
        // The extra text lands right behind auth_source, so its keys need the same two-space
        // indent to stay inside the section, for example "  timeout: 90\n".
        auto config = parse("directory_sync:\n  auth_source: ad\n" + extra);
        EXPECT_TRUE(config.has_value());
        // EXPECT_TRUE records a failure but does not stop the test. Falling back to a default
        // object avoids reading an empty optional, and the caller's own checks still run.
        return config.value_or(DirectorySyncConfig{});
    }
};

// Messages are compared whole, so a changed word or quote in the parser breaks a row. Two rows
// carry two faults to pin the order of the checks: an unknown source_type is reported although
// auth_source is missing too, and timeout 0 is reported ahead of poll interval 1.
TEST_F(DirectorySyncParser, EveryFaultHasItsExactMessage) {
    const std::string with_source = "directory_sync:\n  auth_source: ad\n";
    // These endings start with a space because the rows put the offending value in front: "Invalid
    // timeout value: 0" plus timeout_msg gives the complete message.
    const std::string timeout_msg = " in directory_sync. Timeout must be a positive integer.";
    const std::string poll_msg = " in directory_sync. Must be an integer of at least 60 seconds.";
    const std::string min_msg = " in directory_sync. Must be an integer of at least 300 seconds (5 minutes).";
    // The expected texts also show how a refused value is printed: null reads None and an unquoted
    // yes, which is a YAML boolean, reads True. Quotes are not printed, so the text '60' is
    // refused for its type although the message shows a bare 60.
    const std::vector<ErrorCase> cases = {
        {"disabled section is still checked", "directory_sync:\n  enabled: false\n",
         "You must specify an auth_source of type `LDAP` in the directory_sync section!"},
        {"empty source name", "directory_sync:\n  auth_source: ''\n",
         "You must specify an auth_source of type `LDAP` in the directory_sync section!"},
        {"source type unknown, before the source", "directory_sync:\n  source_type: novell\n",
         "Unknown type: novell in the directory_sync section. Please use one of: ['ad', 'openldap']"},
        {"source missing", "directory_sync:\n  auth_source: missing\n",
         "Given auth_source: missing used in the directory_sync section was not found in the config file!"},
        {"a list of names is one literal name", "directory_sync:\n  auth_source: 'ad, other'\n",
         "Given auth_source: ad, other used in the directory_sync section was not found in the config file!"},
        {"name compared exactly", "directory_sync:\n  auth_source: AD\n",
         "Given auth_source: AD used in the directory_sync section was not found in the config file!"},
        {"source not LDAP", "directory_sync:\n  auth_source: rad\n",
         "Given auth_source: rad used in the directory_sync section is not of type `LDAP`!"},
        {"group DN malformed", with_source + "  group_dns: not a dn\n",
         "Invalid group dn: not a dn in directory_sync. Please make sure it is correct and try again."},
        {"second group DN malformed", with_source + "  group_dns: ['cn=a,dc=corp', 'cn=b,,dc=corp']\n",
         "Invalid group dn: cn=b,,dc=corp in directory_sync. Please make sure it is correct and try again."},
        {"group DN null", with_source + "  group_dns:\n",
         "Invalid group dn: None in directory_sync. Please make sure it is correct and try again."},
        {"timeout zero", with_source + "  timeout: 0\n", "Invalid timeout value: 0" + timeout_msg},
        {"timeout negative", with_source + "  timeout: -5\n", "Invalid timeout value: -5" + timeout_msg},
        {"timeout as text", with_source + "  timeout: '60'\n", "Invalid timeout value: 60" + timeout_msg},
        {"timeout fractional", with_source + "  timeout: 1.5\n", "Invalid timeout value: 1.5" + timeout_msg},
        {"timeout boolean", with_source + "  timeout: yes\n", "Invalid timeout value: True" + timeout_msg},
        {"timeout null", with_source + "  timeout:\n", "Invalid timeout value: None" + timeout_msg},
        {"poll interval too small", with_source + "  poll_interval_seconds: 59\n",
         "Invalid poll_interval_seconds value: 59" + poll_msg},
        {"poll interval as text", with_source + "  poll_interval_seconds: '120'\n",
         "Invalid poll_interval_seconds value: 120" + poll_msg},
        {"minimum interval too small", with_source + "  min_sync_interval_seconds: 299\n",
         "Invalid min_sync_interval_seconds value: 299" + min_msg},
        {"timeout checked before intervals", with_source + "  timeout: 0\n  poll_interval_seconds: 1\n",
         "Invalid timeout value: 0" + timeout_msg},
    };
    for (const auto& c : cases) {
        // error_of returns an empty string when nothing is thrown, so a row that is wrongly
        // accepted fails as a mismatch. Another standard exception comes back with an "unexpected"
        // prefix and fails as well.
        EXPECT_EQ(error_of<ConfigException>([&] { parse(c.yaml); }), c.message) << c.description;
    }
}

// Quoted 'yes', 'no' and 'on' are strings, not YAML booleans, and are refused here along with
// null, 0 and 1. EveryKeyGiven shows the accepted side: an unquoted yes and the quoted word
// 'True'.
TEST_F(DirectorySyncParser, UnparsableBooleansCarryTheDottedKey) {
    const std::vector<ValueErrorCase> cases = {
        {"directory_sync:\n  enabled: 'yes'\n  auth_source: ad\n", "directory_sync.enabled"},
        {"directory_sync:\n  auth_source: ad\n  import_groups: null\n", "directory_sync.import_groups"},
        {"directory_sync:\n  auth_source: ad\n  import_phones: 1\n", "directory_sync.import_phones"},
        {"directory_sync:\n  auth_source: ad\n  import_notes: 'no'\n", "directory_sync.import_notes"},
        {"directory_sync:\n  auth_source: ad\n  exclude_disabled_users: x\n", "directory_sync.exclude_disabled_users"},
        {"directory_sync:\n  auth_source: ad\n  change_detection: 'on'\n", "directory_sync.change_detection"},
        {"directory_sync:\n  auth_source: ad\n  detect_deletes: 0\n", "directory_sync.detect_deletes"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.yaml);
            // Reached only when parse returns normally. Without this line a row that raises no
            // error would pass unnoticed.
            ADD_FAILURE() << "no error for " << c.yaml;
        } catch (const ConfigValueException& e) {
            EXPECT_EQ(e.field_name(), c.field_name) << c.yaml;
        }
    }
}

// An empty mapping counts as no section, so no auth_source is demanded. A section that holds just
// "enabled: false" is not empty and does get the auth_source error, as the first row of the
// message table shows.
TEST_F(DirectorySyncParser, AbsentOrEmptySectionGivesNoConfiguration) {
    EXPECT_EQ(parse("log: {}\n"), std::nullopt);
    EXPECT_EQ(parse("directory_sync: {}\n"), std::nullopt);
}

// auth_source is the one key given, so the other values checked here come from the parser or from
// the source itself.
TEST_F(DirectorySyncParser, Defaults) {
    const DirectorySyncConfig config = parse_section();
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(config.korvel_section_name, "korvel");
    // The name ad resolves to the fixture's first source, which makes that source's own settings,
    // such as search_dn, reachable through the section's configuration.
    EXPECT_EQ(config.auth_source, sources.at(0));
    EXPECT_EQ(config.auth_source->search_dn, "dc=corp");
    EXPECT_EQ(config.auth_source->access_user_password, "pw");
    EXPECT_EQ(config.source_type, DirectorySyncSourceType::AD);
    EXPECT_TRUE(config.import_groups);
    EXPECT_FALSE(config.import_phones);
    EXPECT_FALSE(config.import_notes);
    EXPECT_FALSE(config.exclude_disabled_users);
    EXPECT_TRUE(config.group_dns.empty());
    // An alias that is not configured is nullopt, which keeps it apart from an alias set to some
    // text.
    for (const auto& alias : config.user_aliases) EXPECT_EQ(alias, std::nullopt);
    EXPECT_EQ(config.timeout, 60);
    EXPECT_FALSE(config.change_detection.enabled);
    EXPECT_TRUE(config.change_detection.detect_deletes);
    // The default poll interval equals the lowest accepted value, 60, while the default minimum
    // sync interval of 600 is twice its lower limit of 300.
    EXPECT_EQ(config.change_detection.poll_interval_seconds, 60);
    EXPECT_EQ(config.change_detection.min_sync_interval_seconds, 600);
}

// The source type is matched without regard to case: AD and OpenLDAP work here, openldap in
// EveryKeyGiven. Leaving it out gives the AD names. The two types differ in the username, fullname
// and notes attributes and share the other three.
TEST_F(DirectorySyncParser, AttributeDefaultsFollowTheSourceType) {
    struct Row {
        std::string source_type;
        DirectorySyncSourceType type;
        std::vector<std::string> attributes;  // username, fullname, email, phone, groups, notes
    };
    const std::vector<Row> rows = {
        {"", DirectorySyncSourceType::AD,
         {"sAMAccountName", "displayName", "mail", "telephoneNumber", "memberof", "info"}},
        {"  source_type: AD\n", DirectorySyncSourceType::AD,
         {"sAMAccountName", "displayName", "mail", "telephoneNumber", "memberof", "info"}},
        {"  source_type: OpenLDAP\n", DirectorySyncSourceType::OPEN_LDAP,
         {"uid", "cn", "mail", "telephoneNumber", "memberof", "description"}},
    };
    for (const auto& row : rows) {
        const DirectorySyncConfig config = parse_section(row.source_type);
        EXPECT_EQ(config.source_type, row.type) << row.source_type;
        // The six attributes are collected in the order given beside Row::attributes, so one
        // comparison covers them. A change of order has to be made in both places and in the rows.
        EXPECT_EQ((std::vector<std::string>{config.username_attribute, config.fullname_attribute,
                                            config.email_attribute, config.phone_attribute, config.groups_attribute,
                                            config.notes_attribute}),
                  row.attributes)
            << row.source_type;
    }
}

// Apart from poll_interval_seconds, which is set to its default of 60, the values differ from the
// defaults, so a key that the parser ignored would show up as a mismatch.
TEST_F(DirectorySyncParser, EveryKeyGiven) {
    const DirectorySyncConfig config = parse_section(
        "  enabled: true\n  korvel_section: korvel2\n  source_type: openldap\n  import_groups: false\n"
        "  import_phones: 'True'\n  import_notes: yes\n  exclude_disabled_users: true\n"
        "  username_attribute: login\n  fullname_attribute: gecos\n  email_attribute: email\n"
        "  phone_attribute: mobile\n  groups_attribute: isMemberOf\n  notes_attribute: comment\n"
        "  group_dns:\n    - cn=vpn,ou=groups,dc=corp\n    - 'cn=Sales\\, EU,ou=groups,dc=corp'\n"
        "  user_alias1: mailNickname\n  user_alias9: employeeID\n  timeout: 90\n"
        "  change_detection: true\n  detect_deletes: false\n  poll_interval_seconds: 60\n"
        "  min_sync_interval_seconds: 300\n");
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.korvel_section_name, "korvel2");
    EXPECT_EQ(config.source_type, DirectorySyncSourceType::OPEN_LDAP);
    EXPECT_FALSE(config.import_groups);
    EXPECT_TRUE(config.import_phones);
    EXPECT_TRUE(config.import_notes);
    EXPECT_TRUE(config.exclude_disabled_users);
    EXPECT_EQ(config.username_attribute, "login");
    EXPECT_EQ(config.fullname_attribute, "gecos");
    EXPECT_EQ(config.email_attribute, "email");
    EXPECT_EQ(config.phone_attribute, "mobile");
    EXPECT_EQ(config.groups_attribute, "isMemberOf");
    EXPECT_EQ(config.notes_attribute, "comment");
    // The doubled backslash is C++ escaping; the YAML text holds a single one. In a DN it marks
    // the comma in "Sales, EU" as part of the name, so the entry passes the DN check and is stored
    // with its escape unchanged.
    EXPECT_EQ(config.group_dns,
              (std::vector<std::string>{"cn=vpn,ou=groups,dc=corp", "cn=Sales\\, EU,ou=groups,dc=corp"}));
    // Aliases count from 1 in the YAML and from 0 in the array, so user_alias1 is index 0 and
    // user_alias9 is index 8.
    EXPECT_EQ(config.user_aliases[0], "mailNickname");
    EXPECT_EQ(config.user_aliases[8], "employeeID");
    EXPECT_EQ(config.timeout, 90);
    // Keys that are flat in the YAML land in a nested structure here: change_detection itself sets
    // enabled, and the deletion and interval keys fill the fields beside it.
    EXPECT_TRUE(config.change_detection.enabled);
    EXPECT_FALSE(config.change_detection.detect_deletes);
    EXPECT_EQ(config.change_detection.poll_interval_seconds, 60);
    EXPECT_EQ(config.change_detection.min_sync_interval_seconds, 300);
}

// A plain string is wrapped in a vector, and its commas do not split it, because they separate the
// parts of one DN. An empty list is fine, whereas a group_dns key without a value is an error in
// the message table.
TEST_F(DirectorySyncParser, SingleGroupDnIsAListOfOne) {
    EXPECT_EQ(parse_section("  group_dns: cn=vpn,ou=groups,dc=corp\n").group_dns,
              std::vector<std::string>{"cn=vpn,ou=groups,dc=corp"});
    EXPECT_TRUE(parse_section("  group_dns: []\n").group_dns.empty());
}

TEST_F(DirectorySyncParser, UserAliasesKeepTheirPositions) {
    const DirectorySyncConfig config = parse_section("  user_alias3: proxyAddresses\n");
    for (std::size_t i = 0; i < config.user_aliases.size(); ++i) {
        // Index 2 belongs to user_alias3. The others must stay nullopt, so a gap in the numbering
        // does not move a later alias down.
        EXPECT_EQ(config.user_aliases[i], i == 2 ? std::optional<std::string>("proxyAddresses") : std::nullopt) << i;
    }
}

// The interval limits are tried from both sides, 59 and 60, then 299 and 300. For timeout just the
// lowest accepted value, 1, is here; 0 is refused in the message table.
TEST_F(DirectorySyncParser, IntervalBoundaries) {
    struct Row {
        std::string key;
        std::int64_t value;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"timeout", 1, true},
        {"poll_interval_seconds", 59, false},
        {"poll_interval_seconds", 60, true},
        {"min_sync_interval_seconds", 299, false},
        {"min_sync_interval_seconds", 300, true},
    };
    for (const auto& row : rows) {
        const std::string yaml =
            "directory_sync:\n  auth_source: ad\n  " + row.key + ": " + std::to_string(row.value) + "\n";
        // An empty error text means the value was accepted, so one comparison covers both the
        // accepted and the refused rows.
        EXPECT_EQ(error_of<ConfigException>([&] { parse(yaml); }).empty(), row.accepted) << row.key << row.value;
    }
}

}  // namespace
}  // namespace korvel::test
