/*
 * Parses whole configuration documents and checks how the sections work together: servers and
 * directory sync refer to auth sources by name, and parsing resolves these names to shared source
 * objects. The YAML fragments are joined in varying order and number, so each test picks the
 * sections it needs. Other tests cover the debug summary, the fixed order in which sections are
 * checked and a document without optional sections.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/model/ldap_proxy_server_config.hpp"
#include "config_test_support.hpp"
#include "section_test_support.hpp"

namespace korvel::test {
namespace {

const std::string SOURCES =
    "auth_sources:\n"
    "  - {type: LDAP, ip: 10.0.0.1, port: 389, name: ad, access_user_dn: cn=svc, access_user_password: pw}\n"
    "  - {type: ENTRA, name: entra, tenant_id: t, client_id: c, client_secret: s, base_dn: dc=corp,"
    " access_user: svc@corp.example.com}\n";
// The auth_source values must match names in SOURCES; used without it, this fragment yields the
// "was not found" error below.
const std::string SERVERS =
    "proxy_servers:\n"
    "  - {type: LDAP, port: 389, name: ldap, auth_source: ad}\n"
    "  - {type: LDAP, port: 1389, name: entra-ldap, auth_source: entra, auth_method: 'push, email'}\n";
const std::string SYNC = "directory_sync:\n  enabled: true\n  auth_source: ad\n";

TEST(ConfigSections, ServersAndSyncShareTheParsedSources) {
    const Config config = parse_yaml_config(KORVEL_SECTION + SOURCES + SERVERS + SYNC);
    ASSERT_EQ(config.proxy_servers.size(), 2u);
    ASSERT_TRUE(config.directory_sync.has_value());
    // Compares pointers: the sync section and the first server must hold the same source object,
    // not two equal ones.
    EXPECT_EQ(config.directory_sync->auth_source, config.proxy_servers[0]->auth_sources.at(0));
    auto ldap = std::dynamic_pointer_cast<const LdapProxyServerConfig>(config.proxy_servers[0]);
    ASSERT_NE(ldap, nullptr);
    EXPECT_EQ(ldap->name, "ldap");
    EXPECT_EQ(config.directory_sync->auth_source->ca_certs_dir_path, "/cfg/ca_certs");
}

// The text is compared whole, so key order counts too. The first server sets no auth_method and
// gets ["email"], while 'push, email' is split into two methods. The sync section is parsed but
// must not appear.
TEST(ConfigSections, SummaryHoldsOnlyTheServers) {
    const Config config = parse_yaml_config(KORVEL_SECTION + SOURCES + SERVERS + SYNC);
    EXPECT_EQ(config.get_debug_data().dump(),
              R"({"proxy_servers":[)"
              R"({"type":"LDAP","auth_methods":["email"],"allow_anonymous_bind":false,)"
              R"("auth_sources":[{"type":"LDAP","transport_type":"plain"}]},)"
              R"({"type":"LDAP","auth_methods":["push","email"],"allow_anonymous_bind":false,)"
              R"("auth_sources":[{"type":"ENTRA","transport_type":"plain","http_timeout_seconds":5,)"
              R"("authority":"https://login.microsoftonline.com/t","access_user":"svc@corp.example.com",)"
              R"("append_domain":null}]}]})");
}

// In the three middle cases the section that is checked later comes first in the text. With
// bad_server before bad_source, the source's missing ip is still reported, so the order is the
// parser's own and not the document's.
TEST(ConfigSections, SectionsAreCheckedInTheirFixedOrder) {
    const std::string bad_source = "auth_sources:\n  - {type: LDAP}\n";
    const std::string bad_server = "proxy_servers:\n  - {type: LDAP}\n";
    // Switching sync off does not excuse a missing auth_source: this section still fails.
    const std::string bad_sync = "directory_sync:\n  enabled: false\n";
    const std::string bad_whitelist = "hosts_whitelist: ['not a host']\n";
    const std::vector<ErrorCase> cases = {
        {"MFA section before auth sources", bad_source, "Section `korvel` is missing in the configuration file!"},
        {"auth sources before proxy servers", KORVEL_SECTION + bad_server + bad_source,
         "\"ip\" field is missing in config of one of the auth sources!"},
        {"proxy servers before directory sync", KORVEL_SECTION + bad_sync + bad_server,
         "\"port\" field is missing in config of one of the proxy servers!"},
        {"directory sync before the whitelist", KORVEL_SECTION + bad_whitelist + bad_sync,
         "You must specify an auth_source of type `LDAP` in the directory_sync section!"},
        {"a server naming a source of another file section", KORVEL_SECTION + SERVERS,
         "Given auth_source(s): ad was not found in the config file!"},
    };
    for (const auto& c : cases) EXPECT_EQ(config_error(c.yaml), c.message) << c.description;
}

// Without servers the summary keeps its key with an empty array, and the absent sync section is
// nullopt, not a disabled object.
TEST(ConfigSections, NoServersNoSync) {
    const Config config = parse_yaml_config(KORVEL_SECTION);
    EXPECT_TRUE(config.proxy_servers.empty());
    EXPECT_FALSE(config.directory_sync.has_value());
    EXPECT_EQ(config.get_debug_data().dump(), R"({"proxy_servers":[]})");
}

}  // namespace
}  // namespace korvel::test
