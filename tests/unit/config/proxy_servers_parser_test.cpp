/*
 * Feeds short YAML texts to the proxy server parser and checks either the config objects that come
 * back or the error that stops the parse. The fixture first parses a fixed set of auth sources,
 * because a server entry names its sources and the parser looks those names up in that list. Tests
 * build an entry from a shared prefix that leaves its YAML map open, append the keys under test
 * and close the map themselves. One part covers faults by their exact message, key name or
 * exception type; the rest covers defaults, full configs and the rules that tie a server to its
 * sources.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/model/ldap_proxy_server_config.hpp"
#include "config/model/radius_proxy_server_config.hpp"
#include "config/parser/proxy_servers_config_parser.hpp"
#include "config_test_support.hpp"
#include "exceptions/config_exception.hpp"
#include "exceptions/config_type_error.hpp"
#include "section_test_support.hpp"

namespace korvel::test {
namespace {

/// Sources every server below may name.
const std::string AUTH_SOURCES =
    "auth_sources:\n"
    "  - {type: LDAP, ip: 10.0.0.1, port: 389, name: ad, access_user_dn: cn=svc, access_user_password: pw}\n"
    "  - {type: LDAP, ip: 10.0.0.2, port: 636, name: ad_ssl, access_user_dn: cn=svc, access_user_password: pw,"
    " transport_type: ssl}\n"
    "  - {type: LDAP, ip: 10.0.0.3, port: 389, name: ad_tls, access_user_dn: cn=svc, access_user_password: pw,"
    " transport_type: starttls}\n"
    "  - {type: RADIUS, ip: 10.0.0.4, port: 1812, name: rad, radius_secret: s}\n"
    "  - {type: ENTRA, name: entra, tenant_id: t, client_id: c, client_secret: s, base_dn: dc=corp}\n";

// GoogleTest builds a new fixture for each test, so the source list is parsed afresh and no test
// sees another's state.
class ProxyServersParser : public ::testing::Test {
protected:
    // Keeps the order of AUTH_SOURCES, which puts "ad" at index 0; the test on shared records
    // relies on that position. If this text stopped parsing, the exception would come from
    // building the fixture and all tests of this suite would fail.
    AuthSourceList sources = parse_auth_sources(AUTH_SOURCES);

    // Puts the section key in front of the text, so the argument must be list entries indented by
    // two spaces and ending in a newline. Exceptions from the parser pass through, which the error
    // tests depend on.
    std::vector<std::shared_ptr<const BaseProxyServerConfig>> parse(const std::string& servers,
                                                                    SecretSource secrets = SecretSource::PLAIN) {
        return proxy_servers_config_parser::parse(yaml_doc("proxy_servers:\n" + servers), sources, secrets);
    }

    // For texts with exactly one entry. The size check does not end the test by itself, but at(0)
    // throws on an empty list, so an entry that went missing still ends the test instead of
    // reading past the end. The cast checks that the "type" key chose the expected config class.
    template <typename T>
    std::shared_ptr<const T> only_server(const std::string& servers) {
        auto parsed = parse(servers);
        EXPECT_EQ(parsed.size(), 1u);
        auto server = std::dynamic_pointer_cast<const T>(parsed.at(0));
        EXPECT_NE(server, nullptr);
        return server;
    }

    // Keeps order and duplicates, so tests can tell whether the parser sorted, merged or dropped
    // the names it was given.
    std::vector<std::string> source_names(const BaseProxyServerConfig& server) {
        std::vector<std::string> names;
        for (const auto& source : server.auth_sources) names.push_back(source->name);
        return names;
    }
};

// The map is left open on purpose: callers add ", key: value" pairs and must finish with "}\n".
// The port is kept apart so that rows can leave it out or give a bad one without naming the key
// twice.
const std::string RADIUS_NO_PORT = "  - {type: RADIUS, radius_secret: s, auth_source: ad";
const std::string RADIUS = RADIUS_NO_PORT + ", port: 1812";
// Carries no auth_source, unlike the RADIUS prefix, because the LDAP rules tested here mostly turn
// on which sources are named.
const std::string LDAP = "  - {type: LDAP, port: 389";

// Some rows hold two faults at once to fix the order of the checks. An entry with no type and the
// method "sms" reports the method, and one with type "http" and no port reports the port, so
// moving the type check to the front would break both.
TEST_F(ProxyServersParser, EveryFaultHasItsExactMessage) {
    const std::string methods = "['email', 'push', 'smsLink', 'phoneCall']";
    // The count in this text is fixed at 2, so the rows using it name exactly two sources. Names
    // are counted as written: 'entra,entra' is also two and fails, although both refer to one
    // source.
    const std::string entra_alone = "When using Entra auth source, it must be the only auth source configured. Found 2 "
                                    "auth sources: ";
    // Shared by three rows: neither path given, only the certificate given, and a key path that is
    // present but empty. The parser must answer all three alike.
    const std::string tls_needs_cert =
        "You must specify both \"cert_path\" and \"pkey_path\" for the proxy server if you want to use SSL/TLS "
        "transport type! Note that proxy's transport type is taken from its auth_source.";
    // A port of 0 is reported as missing, not as out of range. For auth_method, 'email,' splits
    // into "email" and an empty element, and that element is rejected as unknown. An unfound
    // source is an error in these rows because no name in the list matched; the whole list is then
    // quoted, as in "x, y". In the last row a valid RADIUS entry comes before a bad LDAP one, and
    // the parse throws instead of returning the first server.
    const std::vector<ErrorCase> cases = {
        {"ip empty", RADIUS + ", ip: ''}\n", "\"ip\" field cannot be empty in config of the proxy servers!"},
        {"ip null", RADIUS + ", ip: null}\n", "\"ip\" field cannot be empty in config of the proxy servers!"},
        {"port missing", "  - {type: RADIUS, radius_secret: s, auth_source: ad}\n",
         "\"port\" field is missing in config of one of the proxy servers!"},
        {"port zero", RADIUS_NO_PORT + ", port: 0}\n", "\"port\" field is missing in config of one of the proxy servers!"},
        {"method list with an empty element", RADIUS + ", auth_method: 'email,'}\n",
         "Unknown auth method: . Valid options are: " + methods},
        {"method unknown", RADIUS + ", auth_method: 'push, sms'}\n", "Unknown auth method: sms. Valid options are: " + methods},
        {"method TOTP", RADIUS + ", auth_method: TOTP}\n",
         "TOTP cannot be used as a default authentication method! Please remove it from server's \"auth_method\" "
         "configuration."},
        {"fail mode unknown", RADIUS + ", fail_mode: allow}\n", "Unknown fail mode: allow. Valid options are: ['bypass', 'deny']"},
        {"type missing", "  - {port: 1812, radius_secret: s, auth_source: ad}\n",
         "\"TYPE\" field is missing in config of one of the proxy servers! Please use one of: ['LDAP', 'RADIUS']"},
        {"type empty", "  - {type: '', port: 1812}\n",
         "\"TYPE\" field is missing in config of one of the proxy servers! Please use one of: ['LDAP', 'RADIUS']"},
        {"type unknown", "  - {type: http, port: 1812}\n",
         "Type: \"http\" is not a valid type for a proxy server.! Please use one of: ['LDAP', 'RADIUS']"},
        {"method checked before type", "  - {port: 1812, auth_method: sms}\n",
         "Unknown auth method: sms. Valid options are: " + methods},
        {"port checked before type", "  - {type: http}\n", "\"port\" field is missing in config of one of the proxy servers!"},
        {"RADIUS mode unknown", RADIUS + ", mode: fast}\n",
         "Unknown proxy mode: fast. Valid options are: ['standard', 'challenge', 'nocred']"},
        {"RADIUS secret missing, named server", "  - {type: RADIUS, port: 1812, name: vpn, auth_source: ad}\n",
         "Field `radius_secret` is missing in the vpn section!"},
        {"RADIUS secret empty, default name", "  - {type: RADIUS, port: 1812, radius_secret: '', auth_source: ad}\n",
         "Field `radius_secret` is missing in the Default-Server section!"},
        {"RADIUS without sources", "  - {type: RADIUS, port: 1812, radius_secret: s}\n",
         "You must specify at least one auth_source for the proxy server!"},
        {"RADIUS challenge mode without sources", "  - {type: RADIUS, port: 1812, radius_secret: s, mode: challenge,"
                                                  " auth_source: ''}\n",
         "You must specify at least one auth_source for the proxy server!"},
        {"RADIUS named source missing", "  - {type: RADIUS, port: 1812, radius_secret: s, auth_source: ad_missing}\n",
         "Given auth_source(s): ad_missing was not found in the config file!"},
        {"RADIUS several names none found", "  - {type: RADIUS, port: 1812, radius_secret: s, auth_source: 'x, y'}\n",
         "Given auth_source(s): x, y was not found in the config file!"},
        {"RADIUS Entra with another source", "  - {type: RADIUS, port: 1812, radius_secret: s, auth_source: 'entra, ad'}\n",
         entra_alone + "['entra', 'ad']. Please configure only one Entra auth source."},
        {"RADIUS Entra named twice", "  - {type: RADIUS, port: 1812, radius_secret: s, auth_source: 'entra,entra'}\n",
         entra_alone + "['entra', 'entra']. Please configure only one Entra auth source."},
        {"LDAP without sources", LDAP + "}\n", "You must specify at least one auth_source for the proxy server!"},
        {"LDAP named source missing", LDAP + ", auth_source: nope}\n",
         "Given auth_source(s): nope was not found in the config file!"},
        {"LDAP over a RADIUS source", LDAP + ", auth_source: 'ad, rad'}\n",
         "LDAP Proxy auth sources must be of type: LDAP or ENTRA."},
        {"LDAP source kinds checked before the Entra rule", LDAP + ", auth_source: 'rad, entra'}\n",
         "LDAP Proxy auth sources must be of type: LDAP or ENTRA."},
        {"LDAP Entra with an LDAP source", LDAP + ", auth_source: 'ad, entra'}\n",
         entra_alone + "['ad', 'entra']. Please configure only one Entra auth source."},
        {"LDAP sources with different transports", LDAP + ", auth_source: 'ad, ad_ssl', cert_path: c, pkey_path: k}\n",
         "All LDAP Proxy LDAP auth sources should have the same transport type!"},
        {"LDAP over ssl without certificate", LDAP + ", auth_source: ad_ssl}\n", tls_needs_cert},
        {"LDAP over starttls with certificate only", LDAP + ", auth_source: ad_tls, cert_path: c}\n", tls_needs_cert},
        {"LDAP over ssl with an empty key", LDAP + ", auth_source: ad_ssl, cert_path: c, pkey_path: ''}\n",
         tls_needs_cert},
        {"second entry fails", RADIUS + "}\n" + LDAP + "}\n",
         "You must specify at least one auth_source for the proxy server!"},
    };
    for (const auto& c : cases) {
        // The whole text is compared, so a change of quoting or punctuation in a parser message
        // fails its row. The description tells which row it was.
        EXPECT_EQ(error_of<ConfigException>([&] { parse(c.yaml); }), c.message) << c.description;
    }
}

// Values of the wrong kind must be reported with the key they belong to, so these rows compare the
// field name carried by the exception and not its text.
TEST_F(ProxyServersParser, UnparsableNumbersAndBooleansNameTheirKey) {
    // Booleans are strict: 'yes', 'on' and the number 1 are refused, while the text 'TRUE' is
    // accepted in the test with all keys. A null does not fall back to the default for
    // force_message_authenticator, and '1.5' is no valid auth_timeout.
    const std::vector<ValueErrorCase> cases = {
        {RADIUS_NO_PORT + ", port: abc}\n", "port"},
        {RADIUS + ", socket_lifetime: x}\n", "socket_lifetime"},
        {RADIUS + ", use_username_as_email: 'yes'}\n", "use_username_as_email"},
        {RADIUS + ", use_append_mode: 1}\n", "use_append_mode"},
        {RADIUS + ", auth_timeout: '1.5'}\n", "auth_timeout"},
        {RADIUS + ", force_message_authenticator: null}\n", "force_message_authenticator"},
        {LDAP + ", auth_source: ad, allow_anonymous_bind: 'on'}\n", "allow_anonymous_bind"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.yaml);
            // Reached only if parse() returned normally. Without it a value that is wrongly
            // accepted would pass unnoticed. It records a failure without leaving the loop, so the
            // later rows still run.
            ADD_FAILURE() << "no error for " << c.yaml;
        } catch (const ConfigValueException& e) {
            // Only ConfigValueException is caught; any other exception leaves the test and fails
            // it, and the remaining rows are not run.
            EXPECT_EQ(e.field_name(), c.field_name) << c.yaml;
        }
    }
}

// A YAML list is not taken as another way to write comma separated text, even with one element
// such as [ad]. The last row has plain text where a whole server entry should be a map.
TEST_F(ProxyServersParser, ListsWhereCommaSeparatedTextBelongsFailThroughTheGeneralPath) {
    const std::vector<std::string> cases = {
        RADIUS + ", auth_method: [email, push]}\n",
        "  - {type: RADIUS, port: 1812, radius_secret: s, auth_source: [ad]}\n",
        "  - just text\n",
    };
    for (const auto& yaml : cases) EXPECT_THROW(parse(yaml), ConfigTypeError) << yaml;
}

// The prefix sets only type, radius_secret, auth_source and port; the other values checked here
// are defaults. The last test values to change with a default are these, together with the dumps
// in the tests below that also show "email".
TEST_F(ProxyServersParser, RadiusServerDefaults) {
    auto server = only_server<RadiusProxyServerConfig>(RADIUS + "}\n");
    EXPECT_EQ(server->type, ProxyType::RADIUS);
    EXPECT_EQ(server->host, "0.0.0.0");
    EXPECT_EQ(server->port, 1812);
    EXPECT_EQ(server->name, "Default-Server");
    EXPECT_EQ(source_names(*server), std::vector<std::string>{"ad"});
    EXPECT_EQ(server->socket_lifetime, 600);
    EXPECT_FALSE(server->use_username_as_email);
    EXPECT_FALSE(server->use_append_mode);
    EXPECT_EQ(server->append_mode_separator, ",");
    EXPECT_EQ(server->auth_methods, std::vector<AuthMethod>{AuthMethod::EMAIL});
    EXPECT_EQ(server->fail_mode, FailMode::BYPASS);
    // Filled from the key "auth_timeout"; the test with all keys sets that to 45 and reads 45
    // here.
    EXPECT_EQ(server->auth_interval, 90);
    EXPECT_EQ(server->korvel_section_name, "korvel");
    EXPECT_EQ(server->radius_secret, "s");
    EXPECT_EQ(server->client_host_attr, "Calling-Station-Id");
    EXPECT_EQ(server->radius_class_attr, "");
    EXPECT_EQ(server->mode, RadiusServerMode::STANDARD);
    EXPECT_TRUE(server->force_message_authenticator);
    EXPECT_EQ(server->challenge_message, "Enter your challenge code");
}

// Uses block style and gives every key a value that differs from its default. It also varies the
// spelling: type, mode and fail mode in other letter cases, the port as quoted text, and a method
// list with uneven spaces and capitals.
TEST_F(ProxyServersParser, RadiusServerWithEveryKey) {
    auto server = only_server<RadiusProxyServerConfig>(
        "  - type: radius\n    ip: 127.0.0.1\n    port: '1645'\n    name: vpn\n    auth_source: 'rad, missing, ad'\n"
        "    socket_lifetime: 30\n    use_username_as_email: true\n    use_append_mode: 'TRUE'\n"
        "    append_mode_separator: '#'\n    auth_method: 'Email, PUSH,SMSLINK , yotp,phonecall'\n"
        "    fail_mode: DENY\n    auth_timeout: 45\n    korvel_section: korvel4\n    radius_secret: shared\n"
        "    client_ip_attr: Framed-IP-Address\n    radius_class_attr: vpn-users\n    mode: Challenge\n"
        "    force_message_authenticator: false\n    challenge_message: Code please\n");
    EXPECT_EQ(server->host, "127.0.0.1");
    EXPECT_EQ(server->port, 1645);
    EXPECT_EQ(server->name, "vpn");
    // "missing" is not among the sources and is dropped without an error, because the other two
    // names were found. The order follows the server's own list, not the source list, where "ad"
    // comes first.
    EXPECT_EQ(source_names(*server), (std::vector<std::string>{"rad", "ad"}));
    EXPECT_EQ(server->socket_lifetime, 30);
    EXPECT_TRUE(server->use_username_as_email);
    EXPECT_TRUE(server->use_append_mode);
    EXPECT_EQ(server->append_mode_separator, "#");
    // Methods keep the order of the text after trimming and case folding. "yotp" is accepted here
    // although the unknown-method message does not list it.
    EXPECT_EQ(server->auth_methods, (std::vector<AuthMethod>{AuthMethod::EMAIL, AuthMethod::PUSH, AuthMethod::SMS_LINK,
                                                             AuthMethod::YOTP, AuthMethod::PHONE_CALL}));
    EXPECT_EQ(server->fail_mode, FailMode::DENY);
    EXPECT_EQ(server->auth_interval, 45);
    EXPECT_EQ(server->korvel_section_name, "korvel4");
    EXPECT_EQ(server->radius_secret, "shared");
    EXPECT_EQ(server->client_host_attr, "Framed-IP-Address");
    EXPECT_EQ(server->radius_class_attr, "vpn-users");
    EXPECT_EQ(server->mode, RadiusServerMode::CHALLENGE);
    EXPECT_FALSE(server->force_message_authenticator);
    EXPECT_EQ(server->challenge_message, "Code please");
    // Comparing the dumped text fixes the key order and the spelling of values as well as their
    // content: "SMSLINK" comes out as "smsLink". Neither the shared secret nor the addresses are
    // part of it.
    EXPECT_EQ(server->get_debug_data().dump(),
              R"({"type":"RADIUS","auth_methods":["email","push","smsLink","yotp","phoneCall"],"mode":"challenge",)"
              R"("auth_sources":[{"type":"RADIUS","proxy_requests":false},{"type":"LDAP","transport_type":"plain"}]})");
}

// A key that is present but empty or null gives no methods at all, which differs from a missing
// key, where the default is email. A repeated method is kept twice.
TEST_F(ProxyServersParser, AuthMethodEdgeValues) {
    struct Row {
        std::string value;
        std::vector<AuthMethod> methods;
    };
    const std::vector<Row> rows = {
        {"auth_method: ''", {}},
        {"auth_method: null", {}},
        {"auth_method: push", {AuthMethod::PUSH}},
        {"auth_method: 'push,push'", {AuthMethod::PUSH, AuthMethod::PUSH}},
    };
    for (const auto& row : rows) {
        auto server = only_server<RadiusProxyServerConfig>(RADIUS + ", " + row.value + "}\n");
        // The row's YAML text is printed on failure, since the rows have no description of their
        // own.
        EXPECT_EQ(server->auth_methods, row.methods) << row.value;
    }
}

// In this mode the source rules are skipped. The first entry has no auth_source and the second
// names one that does not exist; in standard mode both would be errors.
TEST_F(ProxyServersParser, NoCredModeReadsNoSources) {
    auto servers = parse(
        "  - {type: RADIUS, port: 1812, radius_secret: s, mode: NOCRED}\n"
        "  - {type: RADIUS, port: 1813, radius_secret: s, mode: nocred, auth_source: missing, challenge_message: null}\n");
    // Fatal, because servers[1] is read further down.
    ASSERT_EQ(servers.size(), 2u);
    for (const auto& server : servers) {
        EXPECT_TRUE(server->auth_sources.empty());
        EXPECT_EQ(server->get_debug_data().dump(),
                  R"({"type":"RADIUS","auth_methods":["email"],"mode":"nocred","auth_sources":[]})");
    }
    auto second = std::dynamic_pointer_cast<const RadiusProxyServerConfig>(servers[1]);
    ASSERT_NE(second, nullptr);
    // An explicit null clears the message, while leaving the key out gives the default text.
    EXPECT_EQ(second->challenge_message, std::nullopt);
}

TEST_F(ProxyServersParser, ServersKeepFileOrderAndShareTheDefaultName) {
    auto servers = parse(RADIUS + "}\n" + LDAP + ", auth_source: ad}\n");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]->type, ProxyType::RADIUS);
    EXPECT_EQ(servers[1]->type, ProxyType::LDAP);
    EXPECT_EQ(servers[0]->name, "Default-Server");
    EXPECT_EQ(servers[1]->name, "Default-Server");
    // Both servers hold the very record the auth source list holds.
    EXPECT_EQ(servers[0]->auth_sources.at(0), sources.at(0));
    // Compares shared pointers, so it holds only if the parser stores the same object. A copy with
    // equal fields would fail.
    EXPECT_EQ(servers[1]->auth_sources.at(0), sources.at(0));
}

// The source "ad" sets no transport_type and counts as plain, so the server is valid with neither
// certificate nor key path.
TEST_F(ProxyServersParser, LdapServerDefaults) {
    auto server = only_server<LdapProxyServerConfig>(LDAP + ", auth_source: ad}\n");
    EXPECT_EQ(server->type, ProxyType::LDAP);
    EXPECT_FALSE(server->allow_anonymous_bind);
    EXPECT_EQ(server->cert_path, std::nullopt);
    EXPECT_EQ(server->pkey_path, std::nullopt);
    EXPECT_EQ(server->pkey_pass, std::nullopt);
    EXPECT_EQ(server->get_debug_data().dump(),
              R"({"type":"LDAP","auth_methods":["email"],"allow_anonymous_bind":false,)"
              R"("auth_sources":[{"type":"LDAP","transport_type":"plain"}]})");
}

TEST_F(ProxyServersParser, LdapServerOverTlsSources) {
    // The loop variable is a std::string because the text below is built with +, which does not
    // join two string literals.
    for (const std::string source : {"ad_ssl", "ad_tls"}) {
        auto server = only_server<LdapProxyServerConfig>(
            "  - type: ldap\n    port: 636\n    name: ldaps\n    auth_source: " + source +
            "\n    cert_path: /srv.pem\n    pkey_path: /srv.key\n    pkey_password: kp\n    allow_anonymous_bind: true\n");
        EXPECT_EQ(server->cert_path, "/srv.pem");
        EXPECT_EQ(server->pkey_path, "/srv.key");
        EXPECT_EQ(server->pkey_pass, "kp");
        EXPECT_TRUE(server->allow_anonymous_bind);
    }
    auto empty_password = only_server<LdapProxyServerConfig>(LDAP + ", auth_source: ad, pkey_password: ''}\n");
    // An empty password in the file is read as no password, not as an empty one.
    EXPECT_EQ(empty_password->pkey_pass, std::nullopt);
}

// An Entra source reports its transport as plain, so the certificate rule does not apply. The "t"
// that ends the authority is the tenant_id from AUTH_SOURCES.
TEST_F(ProxyServersParser, LdapServerOverEntraNeedsNoCertificate) {
    auto server = only_server<LdapProxyServerConfig>(LDAP + ", auth_source: entra}\n");
    ASSERT_EQ(source_names(*server), std::vector<std::string>{"entra"});
    EXPECT_EQ(server->get_debug_data().dump(),
              R"({"type":"LDAP","auth_methods":["email"],"allow_anonymous_bind":false,"auth_sources":[{"type":"ENTRA",)"
              R"("transport_type":"plain","http_timeout_seconds":5,"authority":"https://login.microsoftonline.com/t",)"
              R"("access_user":null,"append_domain":null}]})");
}

// Naming an LDAP source twice is allowed and kept, unlike with Entra, and the unknown third name
// is dropped. Both remaining entries are plain, so the rule of one transport holds.
TEST_F(ProxyServersParser, LdapServerOverSeveralSourcesOfOneTransport) {
    auto server = only_server<LdapProxyServerConfig>(LDAP + ", auth_source: 'ad, ad, missing'}\n");
    EXPECT_EQ(source_names(*server), (std::vector<std::string>{"ad", "ad"}));
}

TEST_F(ProxyServersParser, AbsentSectionGivesNoServers) {
    // Calls the parser directly because the fixture's parse() would add the missing section key.
    EXPECT_TRUE(proxy_servers_config_parser::parse(yaml_doc("log: {}\n"), sources).empty());
}

}  // namespace
}  // namespace korvel::test
