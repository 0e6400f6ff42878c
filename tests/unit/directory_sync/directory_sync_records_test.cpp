// The pure parts of a directory sync run: attribute map, search filter,
// group names, user records, and the log lines of upload and finalisation
// answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/clients/korvel_client.hpp"
#include "directory_sync/directory_sync_runner.hpp"
#include "exceptions/korvel_exception.hpp"
#include "proto/ldap/dn.hpp"
#include "proto/ldap/filter.hpp"
#include "proto/ldap/ldap_message.hpp"
#include "support/capturing_logger.hpp"

namespace korvel {
namespace {

using test::CapturingLogger;
using Json = nlohmann::json;

// Builds the smallest section the runner accepts. For AD the attribute names are left at the
// defaults of DirectorySyncConfig, and the first test reads sAMAccountName and displayName from
// them. Changing those defaults therefore changes what most tests here expect.
DirectorySyncConfig section(DirectorySyncSourceType type = DirectorySyncSourceType::AD) {
    auto source = std::make_shared<LdapAuthSourceConfig>();
    source->name = "corp";
    source->host = "127.0.0.1";
    source->port = 389;
    DirectorySyncConfig config;
    config.auth_source = source;
    config.source_type = type;
    if (type == DirectorySyncSourceType::OPEN_LDAP) {
        config.username_attribute = "uid";
        config.fullname_attribute = "cn";
        config.notes_attribute = "description";
    }
    return config;
}

// The member order matters: members are initialised in declaration order, and the initialiser of
// runner uses logger for both the client and the runner. With runner declared first, it would read
// a shared_ptr that has not been constructed yet.
struct Fixture {
    explicit Fixture(DirectorySyncConfig config)
        : logger(std::make_shared<CapturingLogger>()),
          runner(std::move(config), std::make_shared<KorvelClient>("http://127.0.0.1:9", "t", "s", logger), logger) {}
    std::shared_ptr<CapturingLogger> logger;
    DirectorySyncRunner runner;
};

ldap::SearchResultEntry entry(std::vector<ldap::PartialAttribute> attributes) {
    return {"uid=x,dc=test", std::move(attributes)};
}

TEST(UserAttributesMap, NamesFromTheSectionWithAliasPlacesKept) {
    // Aliases are set in places 0, 2 and 4 to leave gaps, because an alias is identified by its
    // place. The map must not close up the gaps, or the alias numbers in the user record would
    // shift.
    auto config = section();
    config.user_aliases[0] = "mailNickname";
    config.user_aliases[2] = "employeeID";
    config.user_aliases[4] = "MAIL";  // the e-mail attribute again, in other letter case
    const auto map = UserAttributesMap::from_config(config);
    EXPECT_EQ(map.username, "sAMAccountName");
    EXPECT_EQ(map.name, "displayName");
    EXPECT_EQ(map.aliases[0], "mailNickname");
    EXPECT_EQ(map.aliases[1], "");
    EXPECT_EQ(map.aliases[2], "employeeID");
    // The list to request differs from the map: the empty place 1 is skipped, and MAIL is dropped
    // because it equals mail when letter case is ignored. Six section attributes and two aliases
    // remain, in that order.
    EXPECT_EQ(map.attribute_names(), (std::vector<std::string>{"sAMAccountName", "displayName", "mail", "memberof",
                                                               "telephoneNumber", "info", "mailNickname",
                                                               "employeeID"}));

    Fixture ad(config);
    // The account flags are asked for on top of the mapped names, as the last one, and for AD
    // only. An OpenLDAP section must not request them.
    EXPECT_EQ(ad.runner.attributes_to_read().back(), "userAccountControl");
    Fixture openldap(section(DirectorySyncSourceType::OPEN_LDAP));
    for (const auto& name : openldap.runner.attributes_to_read()) EXPECT_NE(name, "userAccountControl");
}

TEST(DirectorySyncFilter, GroupDnsAreEscapedAndTheFilterParses) {
    struct Case {
        std::vector<std::string> group_dns;
        std::string filter;
    };
    // Characters with a meaning in a filter become a backslash and two hex digits: ( gives \28, )
    // gives \29, * gives \2a. A backslash that already escapes something in the DN is itself
    // escaped, so \2C in the DN turns into \5c2C in the filter and parses back to \2C.
    const std::vector<Case> cases{
        {{}, "(objectclass=person)"},
        {{"CN=VPN,OU=Groups,DC=corp"}, "(&(objectclass=person)(|(memberof=CN=VPN,OU=Groups,DC=corp)))"},
        {{"CN=Sales (EU),OU=Groups", "cn=a*b\\2C c,dc=x"},
         "(&(objectclass=person)(|(memberof=CN=Sales \\28EU\\29,OU=Groups)(memberof=cn=a\\2ab\\5c2C c,dc=x)))"},
    };
    for (const auto& c : cases) {
        const std::string text = DirectorySyncRunner::search_filter("memberof", c.group_dns);
        EXPECT_EQ(text, c.filter);
        const ldap::Filter filter = ldap::parse_filter(text);
        // Without groups the filter is the bare objectclass condition, so there is no AND to
        // unpack below.
        if (c.group_dns.empty()) continue;
        // each group condition carries the DN exactly as configured
        const auto& groups = filter.as<ldap::FilterAnd>().filters.at(1).as<ldap::FilterOr>().filters;
        // This has to be an ASSERT, since the loop uses the index of a parsed condition to read
        // from group_dns.
        ASSERT_EQ(groups.size(), c.group_dns.size());
        for (std::size_t i = 0; i < groups.size(); ++i)
            EXPECT_EQ(groups[i].as<ldap::EqualityMatch>().assertion_value, c.group_dns[i]);
    }
}

TEST(DirectorySyncFilter, GroupNameIsTheFirstCnValue) {
    struct Case {
        std::string dn;
        std::optional<std::string> name;
    };
    // The first CN in written order wins, even when it is not the leading part of the DN. The type
    // is matched in any letter case, also inside a part that joins two attributes with a plus
    // sign, and the escaped comma \2C comes back as a plain comma. A DN without a CN gives no
    // name, not an empty one.
    const std::vector<Case> cases{
        {"CN=VPN Users,OU=Groups,DC=corp", "VPN Users"},
        {"ou=x,cn=Inner,cn=Outer", "Inner"},
        {"uid=a+cN=Plus,dc=x", "Plus"},
        {"cn=Sales\\2C EU,ou=g", "Sales, EU"},
        {"ou=NoCn,dc=x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DirectorySyncRunner::group_name(ldap::parse_dn(c.dn)), c.name) << c.dn;
}

TEST(DirectorySyncUserRecord, MembersInOrderWithImportsOff) {
    // The section leaves the import switches at their defaults: groups are taken, while phone and
    // notes come out as null although the entry has values for both.
    Fixture f(section());
    const auto user = f.runner.build_user(entry({
        {"sAMAccountName", {"alice"}},
        {"displayname", {"Alice A"}},  // the directory's own letter case
        {"mail", {"a1@corp.test", "a2@corp.test"}},
        {"telephoneNumber", {"+1 555"}},
        {"memberOf", {"CN=Staff,OU=G"}},
        {"info", {"note"}},
    }));
    // Comparing the dumped text also pins the order of the members. It is not alphabetical, so
    // to_json must keep insertion order, which a plain nlohmann::json object does not do.
    EXPECT_EQ(user.to_json().dump(),
              R"({"username":"alice","name":"Alice A","email":["a1@corp.test","a2@corp.test"],"phone":null,)"
              R"("groups":["Staff"],"notes":null,"status":"active","aliases":[]})");

    auto config = section();
    config.import_phones = true;
    config.import_notes = true;
    // Switching groups off gives an empty array and not null, unlike a missing name or e-mail,
    // which are null.
    config.import_groups = false;
    config.user_aliases[0] = "mailNickname";
    config.user_aliases[2] = "employeeID";
    Fixture g(config);
    const auto other = g.runner.build_user(entry({
        {"sAMAccountName", {"bob"}},
        {"telephoneNumber", {"+1 555"}},
        {"memberOf", {"CN=Staff,OU=G"}},
        {"info", {"n1", "n2"}},
        {"employeeID", {"42"}},
    }));
    // An alias number is its place plus one. Place 0 is configured but the entry has no
    // mailNickname, so number 1 is sent with a null name; place 2 gives number 3 with the value
    // 42. Places without a configured attribute are left out altogether.
    EXPECT_EQ(other.to_json().dump(),
              R"({"username":"bob","name":null,"email":null,"phone":"+1 555","groups":[],"notes":["n1","n2"],)"
              R"("status":"active","aliases":[{"number":1,"name":null},{"number":3,"name":"42"}]})");
}

TEST(DirectorySyncUserRecord, GroupsKeptByNameWhateverTheirPlaceAndCase) {
    auto config = section();
    // Only the CN of a configured group counts for the comparison with a user's groups. The second
    // DN has no CN and so adds no name to keep.
    config.group_dns = {"CN=vpn users,OU=Elsewhere", "OU=NoName,DC=x"};
    Fixture f(config);
    EXPECT_EQ(f.runner.group_names_to_keep(), std::vector<std::string>{"vpn users"});
    const auto user = f.runner.build_user(entry({
        {"sAMAccountName", {"carol"}},
        {"memberOf", {"CN=VPN Users,OU=Groups", "CN=Staff,OU=Other", "OU=NoCn,DC=x"}},
    }));
    // VPN Users is kept although its DN differs from the configured one in both location and
    // letter case, and it keeps the directory's own spelling. Staff is dropped as not configured,
    // and the DN without a CN is passed over without spoiling the others.
    EXPECT_EQ(user.groups, std::vector<std::string>{"VPN Users"});

    // a groups value that is no DN: a warning, and the user goes without groups
    const auto broken = f.runner.build_user(entry({
        {"sAMAccountName", {"dave"}},
        {"memberOf", {"CN=VPN Users,OU=Groups", "not a dn"}},
    }));
    // One unreadable value costs the user all groups, including VPN Users, which was valid and
    // would have been kept. The user record itself is still built.
    EXPECT_TRUE(broken.groups.empty());
    EXPECT_TRUE(f.logger->has_prefix(
        "Failed to get group names for user: dave. User will be imported without groups. Error was: "))
        << f.logger->dump();
}

TEST(DirectorySyncUserRecord, StatusFromTheAccountDisabledFlag) {
    struct Case {
        DirectorySyncSourceType type;
        std::vector<std::string> uac;  // empty: no attribute
        std::string status;
        bool warned;
    };
    // The disabled flag is the bit of value 2: 512 lacks it, 514 is 512 + 2. The other bits, and
    // the sign of a negative number, must not affect the test: -2147483646 is 0x80000002 in 32
    // bits and has the flag set. A missing attribute means active, but a value that is no number,
    // or more than one value, means denied with a warning. OpenLDAP ignores the attribute.
    const std::vector<Case> cases{
        {DirectorySyncSourceType::AD, {"512"}, "active", false},
        {DirectorySyncSourceType::AD, {"514"}, "denied", false},
        {DirectorySyncSourceType::AD, {"66050"}, "denied", false},  // 0x10202: disabled, password never expires
        {DirectorySyncSourceType::AD, {"-2147483646"}, "denied", false},
        {DirectorySyncSourceType::AD, {}, "active", false},
        {DirectorySyncSourceType::AD, {"enabled"}, "denied", true},
        {DirectorySyncSourceType::AD, {"512", "514"}, "denied", true},
        {DirectorySyncSourceType::OPEN_LDAP, {"514"}, "active", false},
    };
    for (const auto& c : cases) {
        Fixture f(section(c.type));
        // The entry carries the username attribute of both source types, so one list serves every
        // case and the warning can name erin.
        std::vector<ldap::PartialAttribute> attributes{{"sAMAccountName", {"erin"}}, {"uid", {"erin"}}};
        if (!c.uac.empty()) attributes.push_back({"userAccountControl", c.uac});
        EXPECT_EQ(f.runner.build_user(entry(attributes)).status, c.status) << testing::PrintToString(c.uac);
        EXPECT_EQ(f.logger->contains("Invalid userAccountControl value of user: erin"), c.warned);
    }
}

TEST(DirectorySyncUserRecord, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    Fixture f(section());
    // The literals are split before the d because a hex escape takes in every hex digit that
    // follows, and d is one. The lone byte e9 is not valid UTF-8 and becomes U+FFFD, three bytes
    // long, while the proper two-byte é in the name is left alone.
    const auto user = f.runner.build_user(entry({{"sAMAccountName", {std::string("fr\xe9" "d")}},
                                                 {"displayName", {"Fr\xc3\xa9" "d"}}}));
    EXPECT_EQ(user.username, "fr\xef\xbf\xbd" "d");
    EXPECT_EQ(user.name, "Fr\xc3\xa9" "d");
    // By default nlohmann::json throws when it dumps a string that is not valid UTF-8, so one such
    // value left in a record would make it impossible to serialise.
    EXPECT_NO_THROW(user.to_json().dump());
}

// The order of the names matters to the callers: the key in an upload answer is the zero-based
// place of the user in this batch. The phone is left unset so that a message about it shows null.
std::vector<DirectorySyncUser> batch_of(std::vector<std::string> names) {
    std::vector<DirectorySyncUser> batch;
    for (auto& name : names) {
        DirectorySyncUser user;
        user.username = name;
        user.email = name + "@x";
        user.groups = {"G1", "G2"};
        user.status = "active";
        batch.push_back(std::move(user));
    }
    return batch;
}

TEST(DirectorySyncUploadResult, OneLinePerErrorAndWarningOfAUserInTheBatch) {
    Fixture f(section());
    // Key 5 lies outside the batch of three and must produce no line. The field other is not part
    // of a user record, so its message is shown without a value.
    const Json result = Json::parse(R"({
        "failedUsersCount": 2,
        "errors": [{"key": 1, "messages": {"email": "Bad address", "other": "Broken"}},
                   {"key": 5, "messages": {"email": "Nobody"}},
                   {"key": 0, "messages": {"groups": "Too many"}}],
        "warnings": [{"key": 2, "messages": {"phone": "Missing"}}]})");
    f.runner.log_upload_result(result, batch_of({"ann", "ben", "cat"}));
    // The summary line comes first, then errors in the order of the answer, then warnings. Strings
    // are shown without quotes, while lists and missing values appear as JSON. The whole list is
    // compared, so an extra or reordered line fails too.
    const std::vector<CapturingLogger::Line> expected{
        {LogLevel::ERROR, "Failed to sync 2 users."},
        {LogLevel::ERROR,
         "Failed to sync user ben:\n\t *** Invalid value: ben@x for field `email`. Error was: Bad address.\n\t *** "
         "Error was: Broken."},
        {LogLevel::ERROR,
         "Failed to sync user ann:\n\t *** Invalid value: [\"G1\",\"G2\"] for field `groups`. Error was: Too many."},
        {LogLevel::WARNING,
         "User cat synced with warnings:\n\t *** Invalid value: null for field `phone`. Error was: Missing."},
    };
    EXPECT_EQ(f.logger->lines(), expected) << f.logger->dump();

    f.logger->clear();
    f.runner.log_upload_result(Json::parse(R"({"failedUsersCount": 0, "errors": [], "warnings": []})"),
                               batch_of({"ann"}));
    EXPECT_TRUE(f.logger->lines().empty());
}

TEST(DirectorySyncUploadResult, MalformedAnswersFailWithoutALine) {
    // Several answers have a valid failedUsersCount of 1 and a fault further in, such as an error
    // entry that is a string or lacks its messages. They show that the whole answer is checked
    // before the summary line is written; checking while logging would leave that line behind.
    const std::vector<std::string> answers{
        R"([])",
        R"({"errors": [], "warnings": []})",
        R"({"failedUsersCount": "1", "errors": [], "warnings": []})",
        R"({"failedUsersCount": -1, "errors": [], "warnings": []})",
        R"({"failedUsersCount": 1.5, "errors": [], "warnings": []})",
        R"({"failedUsersCount": 0, "errors": null, "warnings": []})",
        R"({"failedUsersCount": 0, "errors": []})",
        R"({"failedUsersCount": 1, "errors": ["ann"], "warnings": []})",
        R"({"failedUsersCount": 1, "errors": [{"key": "0", "messages": {}}], "warnings": []})",
        R"({"failedUsersCount": 1, "errors": [{"key": 0}], "warnings": []})",
        R"({"failedUsersCount": 0, "errors": [], "warnings": [{"key": 0, "messages": "x"}]})",
    };
    for (const auto& answer : answers) {
        Fixture f(section());
        try {
            f.runner.log_upload_result(Json::parse(answer), batch_of({"ann"}));
            ADD_FAILURE() << answer << " was accepted";
        } catch (const UnexpectedApiResponseException& e) {
            EXPECT_STREQ(e.what(), "Got an unexpected response from Korvel API during AD sync. Cannot proceed.");
        }
        EXPECT_TRUE(f.logger->lines().empty()) << answer << "\n" << f.logger->dump();
    }
}

TEST(DirectorySyncFinalization, CountsMissingOrNullAreZeroAndWrongTypesFail) {
    // A count of null (updatedUsersCount) and an absent one (updatedGroupsCount) both read as 0.
    // This is more lenient than the upload answer, where a missing failedUsersCount is an error.
    EXPECT_EQ(DirectorySyncRunner::finalization_summary(Json::parse(
                  R"({"createdUsersCount": 3, "updatedUsersCount": null, "failedUsersCount": 1,
                      "removedUsersCount": 2, "createdGroupsCount": 4, "removedGroupsCount": 5})")),
              "Users created: 3, updated: 0, failed: 1, removed: 2. Groups created: 4, updated: 0, removed: 5.");
    EXPECT_EQ(DirectorySyncRunner::finalization_summary(Json::object()),
              "Users created: 0, updated: 0, failed: 0, removed: 0. Groups created: 0, updated: 0, removed: 0.");
    // Leniency ends at absence: a string, a negative number, a fraction and an answer that is no
    // object are all rejected.
    for (const auto* answer : {R"({"createdUsersCount": "3"})", R"({"removedUsersCount": -1})",
                               R"({"updatedGroupsCount": 2.5})", R"([])"}) {
        EXPECT_THROW(DirectorySyncRunner::finalization_summary(Json::parse(answer)), UnexpectedApiResponseException)
            << answer;
    }
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(DirectorySyncRunner, ASectionWithoutSourceFailsTheRunWithoutThrowing) {
    // The auth source is left unset. The exception this raises must not leave run(): it becomes a
    // false result and a log line holding the exception's type name and its text.
    DirectorySyncConfig config;
    auto logger = std::make_shared<test::CapturingLogger>();
    DirectorySyncRunner runner(config, std::make_shared<KorvelClient>("http://127.0.0.1:9", "t", "s", logger), logger);
    EXPECT_FALSE(runner.run());
    EXPECT_TRUE(logger->has(LogLevel::ERROR,
                            "Error occurred while synchronizing users. Error was: UnexpectedStateException('The "
                            "directory sync section names no LDAP auth source.')"))
        << logger->dump();
}

}  // namespace
}  // namespace korvel
