/*
 * Feeds YAML text to the auth source parser and compares the resulting source objects, or the
 * exact error, with the expected ones. Small builders supply the keys that a valid LDAP or Entra
 * entry needs, so a case adds just the lines it is about. For the good cases only_source parses,
 * checks that a single source came back and casts it to its concrete config type. The error tests
 * pin the messages and the order of the checks, and the closing test looks parsed sources up by
 * name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/model/entra_auth_source_config.hpp"
#include "config/model/ldap_auth_source_config.hpp"
#include "config/model/radius_auth_source_config.hpp"
#include "config/parser/auth_source_lookup.hpp"
#include "config/parser/auth_sources_config_parser.hpp"
#include "config_test_support.hpp"
#include "exceptions/config_exception.hpp"
#include "exceptions/config_type_error.hpp"
#include "proto/radius/radius_dict_path.hpp"
#include "section_test_support.hpp"

namespace korvel::test {
namespace {

// Indentation is part of these fragments. The first key has none because the caller has already
// written its four spaces, while each later key brings its own. The closing newline lets more keys
// or another entry follow.
const std::string LDAP_KEYS = "access_user_dn: cn=svc,dc=corp\n    access_user_password: pw\n";
const std::string ENTRA_KEYS =
    "tenant_id: t-1\n    client_id: c-1\n    client_secret: s-1\n    base_dn: dc=corp\n";

// Gives one list entry without the "auth_sources:" header, so several calls can be joined into one
// list. Text in `extra` must indent its keys by four spaces and end with a newline, or it leaves
// the entry's mapping.
std::string ldap_source(const std::string& name, const std::string& extra = "") {
    return "  - type: LDAP\n    ip: 10.0.0.1\n    port: 389\n    name: " + name + "\n    " + LDAP_KEYS + extra;
}

// Unlike ldap_source this includes the section header, so it has to start the document. The name
// is fixed to "entra", which is the name the expected messages quote.
std::string entra_source(const std::string& extra) {
    return "auth_sources:\n  - type: ENTRA\n    name: entra\n    " + ENTRA_KEYS + extra;
}

// Parses a document that must hold one source of kind T. The returned pointer shares ownership, so
// the source outlives the local list. The size check does not stop the test, but at(0) throws on
// an empty list, which also ends the test as failed.
template <typename T>
std::shared_ptr<const T> only_source(const std::string& yaml) {
    AuthSourceList sources = parse_auth_sources(yaml);
    EXPECT_EQ(sources.size(), 1u);
    // The cast yields null when the parser built another config class, so this also checks which
    // class the `type` key selects.
    auto source = std::dynamic_pointer_cast<const T>(sources.at(0));
    EXPECT_NE(source, nullptr);
    return source;
}

// Several documents carry more than one fault, and the expected message shows which check comes
// first. `{type: nis}` lacks ip, port and name as well, yet the type is reported; `{type: LDAP,
// port: 389}` lacks ip and name, and the ip is reported. Moving a check in the parser therefore
// changes results here.
TEST(AuthSourcesParser, EveryFaultHasItsExactMessage) {
    const std::string types = "['LDAP', 'RADIUS', 'ENTRA']";
    // Empty values count as missing: type '', ip '', client_secret '' and an empty certificate
    // path beside a key. Port '0' does too, even as text. The second "ad" entry has no service
    // account, but the duplicate name is reported, so names are compared before the keys of the
    // kind. A bare `{type: ENTRA}` goes straight to the name error, since that kind needs no ip or
    // port.
    const std::vector<ErrorCase> cases = {
        {"type missing", "auth_sources:\n  - {ip: 10.0.0.1, port: 389, name: ad}\n",
         "\"type\" field is missing in config of one of the auth sources! Please use one of: " + types},
        {"type empty", "auth_sources:\n  - {type: '', ip: 10.0.0.1, port: 389, name: ad}\n",
         "\"type\" field is missing in config of one of the auth sources! Please use one of: " + types},
        {"type unknown", "auth_sources:\n  - {type: kerberos, ip: 10.0.0.1, port: 389, name: ad}\n",
         "Type: \"kerberos\" is not a valid type for an auth source. Please use one of: " + types},
        {"type before ip and name", "auth_sources:\n  - {type: nis}\n",
         "Type: \"nis\" is not a valid type for an auth source. Please use one of: " + types},
        {"ip missing", "auth_sources:\n  - {type: LDAP, port: 389, name: ad}\n",
         "\"ip\" field is missing in config of one of the auth sources!"},
        {"ip empty", "auth_sources:\n  - {type: RADIUS, ip: '', port: 1812, name: rad}\n",
         "\"ip\" field is missing in config of one of the auth sources!"},
        {"ip before name", "auth_sources:\n  - {type: LDAP, port: 389}\n",
         "\"ip\" field is missing in config of one of the auth sources!"},
        {"port missing", "auth_sources:\n  - {type: LDAP, ip: 10.0.0.1, name: ad}\n",
         "\"port\" field is missing in config of one of the auth sources!"},
        {"port zero as text", "auth_sources:\n  - {type: LDAP, ip: 10.0.0.1, port: '0', name: ad}\n",
         "\"port\" field is missing in config of one of the auth sources!"},
        {"name missing", "auth_sources:\n  - {type: LDAP, ip: 10.0.0.1, port: 389}\n",
         "\"name\" field is missing in config of one of the auth sources!"},
        {"name missing on Entra", "auth_sources:\n  - {type: ENTRA}\n",
         "\"name\" field is missing in config of one of the auth sources!"},
        {"duplicate name, checked before the second entry's own keys",
         "auth_sources:\n" + ldap_source("ad") + "  - {type: LDAP, ip: 10.0.0.2, port: 389, name: ad}\n",
         "Found multiple auth_sources with name: \"ad\"! Please use unique names for all auth_sources."},
        {"duplicate name across kinds",
         "auth_sources:\n" + ldap_source("x") + "  - type: ENTRA\n    name: x\n    " + ENTRA_KEYS,
         "Found multiple auth_sources with name: \"x\"! Please use unique names for all auth_sources."},
        {"LDAP service account missing", "auth_sources:\n  - {type: LDAP, ip: 10.0.0.1, port: 389, name: ad}\n",
         "Field `access_user_dn` is missing in config of the LDAP auth source: ad"},
        {"LDAP service account password missing",
         "auth_sources:\n  - {type: LDAP, ip: 10.0.0.1, port: 389, name: ad, access_user_dn: cn=svc}\n",
         "Field `access_user_password` is missing in the ad section!"},
        {"LDAP filter unbalanced", "auth_sources:\n" + ldap_source("ad", "    custom_filter: (&(objectClass=user)\n"),
         "Invalid custom filter provided for an LDAP auth source: (&(objectClass=user)"},
        {"LDAP filter of blanks", "auth_sources:\n" + ldap_source("ad", "    custom_filter: '  '\n"),
         "Invalid custom filter provided for an LDAP auth source:   "},
        {"LDAP transport unknown", "auth_sources:\n" + ldap_source("ad", "    transport_type: tls\n"),
         "Unknown transport type: tls for an auth_source. Valid options are: ['plain', 'starttls', 'ssl']"},
        {"LDAP certificate without key", "auth_sources:\n" + ldap_source("ad", "    client_cert_path: /c.pem\n"),
         "You must specify both \"client_cert_path\" and \"client_pkey_path\" or neither for LDAP auth source: ad."},
        {"LDAP key without certificate (empty certificate)",
         "auth_sources:\n" + ldap_source("ad", "    client_cert_path: ''\n    client_pkey_path: /k.pem\n"),
         "You must specify both \"client_cert_path\" and \"client_pkey_path\" or neither for LDAP auth source: ad."},
        {"LDAP PEM and PKCS#12 together",
         "auth_sources:\n" +
             ldap_source("ad", "    client_cert_path: /c.pem\n    client_pkey_path: /k.pem\n    client_p12_path: /i.p12\n"),
         "LDAP auth source: ad cannot define both PEM (\"client_cert_path\"/\"client_pkey_path\") and PKCS#12 "
         "(\"client_p12_path\") client identity."},
        {"LDAP key password without key", "auth_sources:\n" + ldap_source("ad", "    client_pkey_password: kp\n"),
         "LDAP auth source: ad defines \"client_pkey_password\" but \"client_pkey_path\" is missing."},
        {"LDAP PKCS#12 password without file", "auth_sources:\n" + ldap_source("ad", "    client_p12_password: pp\n"),
         "LDAP auth source: ad defines \"client_p12_password\" but \"client_p12_path\" is missing."},
        {"RADIUS secret missing", "auth_sources:\n  - {type: RADIUS, ip: 10.0.0.1, port: 1812, name: rad}\n",
         "Field `radius_secret` is missing in the rad section!"},
        {"Entra tenant missing", "auth_sources:\n  - {type: ENTRA, name: e, client_id: c, client_secret: s, base_dn: d}\n",
         "Field `tenant_id` is missing in config of the Entra ROPC auth source: e"},
        {"Entra client missing", "auth_sources:\n  - {type: ENTRA, name: e, tenant_id: t, client_secret: s, base_dn: d}\n",
         "Field `client_id` is missing in config of the Entra ROPC auth source: e"},
        {"Entra secret empty", "auth_sources:\n  - {type: ENTRA, name: e, tenant_id: t, client_id: c, client_secret: '', base_dn: d}\n",
         "Field `client_secret` is missing in config of the Entra ROPC auth source: e"},
        {"Entra base DN missing", "auth_sources:\n  - {type: ENTRA, name: e, tenant_id: t, client_id: c, client_secret: s}\n",
         "Field `base_dn` is missing in config of the Entra ROPC auth source: e"},
        {"Entra access user without domain, even with an append domain",
         entra_source("    access_user: svc\n    append_domain: corp.example.com\n"),
         "Invalid `access_user` in config of the Entra auth source: entra. Use user@example.com or example.com\\user "
         "format."},
        {"Entra access user as a DN without domain", entra_source("    access_user: cn=svc,ou=Users,dc=corp\n"),
         "Invalid `access_user` in config of the Entra auth source: entra. Use user@example.com or example.com\\user "
         "format."},
        {"Entra access user with empty domain", entra_source("    access_user: svc@\n"),
         "Invalid `access_user` in config of the Entra auth source: entra. Use user@example.com or example.com\\user "
         "format."},
        {"Entra append domain empty", entra_source("    append_domain: ''\n"),
         "Invalid `append_domain` in config of the Entra auth source: entra. Must be a domain like example.com."},
        {"Entra append domain only @", entra_source("    append_domain: '@'\n"),
         "Invalid `append_domain` in config of the Entra auth source: entra. Must be a domain like example.com."},
        {"Entra append domain blanks and @", entra_source("    append_domain: ' @@ '\n"),
         "Invalid `append_domain` in config of the Entra auth source: entra. Must be a domain like example.com."},
        {"Entra append domain a number", entra_source("    append_domain: 42\n"),
         "Invalid `append_domain` in config of the Entra auth source: entra. Must be a domain like example.com."},
        {"Entra append domain with @ inside", entra_source("    append_domain: corp@example.com\n"),
         "Invalid `append_domain` in config of the Entra auth source: entra. Must be a domain like example.com."},
    };
    for (const auto& c : cases) {
        // The parse call is wrapped in a lambda so that it throws inside error_of, not while the
        // arguments are being evaluated.
        EXPECT_EQ(error_of<ConfigException>([&] { parse_auth_sources(c.yaml); }), c.message) << c.description;
    }
}

// A value that is present but cannot be converted raises ConfigValueException, and only the key it
// names is compared, not its text. An explicit null for a boolean is such an error and does not
// fall back to the default. Quoted 'yes' fails as well, although the bare yes in
// RadiusSourceWithEveryKey is read as true.
TEST(AuthSourcesParser, UnparsableNumbersAndBooleansNameTheirKey) {
    // The flow mapping is left open on purpose: each case appends one bad key and the closing
    // brace. Everything before it is valid, so that key is the single fault.
    const std::string rad = "auth_sources:\n  - {type: RADIUS, ip: 10.0.0.1, port: 1812, name: rad, radius_secret: s, ";
    // The first case also lacks the LDAP service account, yet `port` is named, so the port is
    // converted before the keys of the kind are read.
    const std::vector<ValueErrorCase> cases = {
        {"auth_sources:\n  - {type: LDAP, ip: 10.0.0.1, port: abc, name: ad}\n", "port"},
        {rad + "timeout: ten}\n", "timeout"},
        {rad + "retries: '1.5'}\n", "retries"},
        {rad + "proxy_requests: 'yes'}\n", "proxy_requests"},
        {rad + "force_message_authenticator: null}\n", "force_message_authenticator"},
        {"auth_sources:\n" + ldap_source("ad", "    timeout: soon\n"), "timeout"},
        {entra_source("    http_timeout_seconds: x\n"), "http_timeout_seconds"},
    };
    for (const auto& c : cases) {
        try {
            parse_auth_sources(c.yaml);
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << "no error for " << c.yaml;
        } catch (const ConfigValueException& e) {
            EXPECT_EQ(e.field_name(), c.field_name) << c.yaml;
        }
    }
}

// These documents are well-formed YAML, but a node has the wrong shape: a plain text where an
// entry should be a mapping, or a list where search_dn and port take a single value. They are
// expected as ConfigTypeError, not as a message written for the field.
TEST(AuthSourcesParser, ShapesNoSectionTakesFailThroughTheGeneralPath) {
    const std::vector<std::string> cases = {
        "auth_sources:\n  - just text\n",
        "auth_sources:\n" + ldap_source("ad", "    search_dn: [a, b]\n"),
        "auth_sources:\n  - {type: LDAP, ip: 10.0.0.1, port: [389], name: ad}\n",
    };
    for (const auto& yaml : cases) {
        EXPECT_THROW(parse_auth_sources(yaml), ConfigTypeError) << yaml;
    }
}

// The parser is called directly so that the test can choose the directory in which the dictionary
// is looked up. The entry itself is valid, so the missing dictionary is the only thing that can go
// wrong.
TEST(AuthSourcesParser, MissingRadiusDictionaryIsNotAConfigurationError) {
    const auto yaml = yaml_doc("auth_sources:\n  - {type: RADIUS, ip: 10.0.0.1, port: 1812, name: rad, radius_secret: s}\n");
    const std::filesystem::path empty_dir = std::filesystem::path(KORVEL_SOURCE_ROOT) / "tests" / "data" / "config";
    try {
        // The returned list is dropped because the call is expected to throw; reaching the next
        // line is already a failure.
        auth_sources_config_parser::parse(yaml, "/cfg/ca_certs", SecretSource::PLAIN, empty_dir / "nowhere");
        FAIL() << "no error";
    } catch (const ConfigException&) {
        // This handler has to stay first. Were RadiusDictionaryNotFound ever derived from
        // ConfigException, it would land here and fail the test, instead of being taken by the
        // handler below.
        FAIL() << "reported as a configuration error";
    } catch (const radius::RadiusDictionaryNotFound& e) {
        // The message names the full path that was tried: the given directory with
        // "radius_dictionary" appended.
        EXPECT_EQ(std::string(e.what()), "RADIUS dictionary could not be found under path: " +
                                             (empty_dir / "nowhere" / "radius_dictionary").string());
    }
}

// A missing section and an empty list both mean no sources and raise no error.
TEST(AuthSourcesParser, AbsentSectionGivesNoSources) {
    EXPECT_TRUE(parse_auth_sources("log: {debug: true}\n").empty());
    EXPECT_TRUE(parse_auth_sources("auth_sources: []\n").empty());
}

// Only the required keys are given, so all the values from timeout on are defaults. The lower-case
// type and the quoted port '1812' show that both are normalised: the port arrives as the number
// 1812.
TEST(AuthSourcesParser, RadiusSourceDefaults) {
    auto rad = only_source<RadiusAuthSourceConfig>(
        "auth_sources:\n  - {type: radius, ip: 10.0.0.1, port: '1812', name: rad, radius_secret: s3cret}\n");
    EXPECT_EQ(rad->type, AuthSourceType::RADIUS);
    EXPECT_EQ(rad->host, "10.0.0.1");
    EXPECT_EQ(rad->port, 1812);
    EXPECT_EQ(rad->name, "rad");
    EXPECT_EQ(rad->secret, "s3cret");
    EXPECT_EQ(rad->timeout, 5);
    EXPECT_EQ(rad->retries, 3);
    EXPECT_EQ(rad->nas_host, std::nullopt);
    EXPECT_EQ(rad->email_attr_name, "Korvel-Email");
    EXPECT_FALSE(rad->proxy_requests);
    EXPECT_TRUE(rad->force_message_authenticator);
    // ASSERT is needed here because the next line dereferences the dictionary.
    ASSERT_NE(rad->dictionary, nullptr);
    // The default e-mail attribute has to be defined in the dictionary that was loaded, not just
    // be a name in the config.
    EXPECT_NE(rad->dictionary->find("Korvel-Email"), nullptr);
}

// Sets each optional key to something other than its default, so a key that is ignored shows up as
// the default value. Bare yes is read as true and quoted 'FALSE' as false, whatever the case of
// its letters.
TEST(AuthSourcesParser, RadiusSourceWithEveryKey) {
    auto rad = only_source<RadiusAuthSourceConfig>(
        "auth_sources:\n"
        "  - type: RADIUS\n    ip: 12345\n    port: 1645\n    name: rad\n    radius_secret: s\n"
        "    timeout: 2\n    retries: 7\n    nas_ip_address: 192.0.2.9\n    email_attr_name: Example-Mail\n"
        "    proxy_requests: yes\n    force_message_authenticator: 'FALSE'\n");
    EXPECT_EQ(rad->host, "12345");  // a bare number is kept as text
    EXPECT_EQ(rad->port, 1645);
    EXPECT_EQ(rad->timeout, 2);
    EXPECT_EQ(rad->retries, 7);
    EXPECT_EQ(rad->nas_host, "192.0.2.9");
    EXPECT_EQ(rad->email_attr_name, "Example-Mail");
    EXPECT_TRUE(rad->proxy_requests);
    EXPECT_FALSE(rad->force_message_authenticator);
}

// Pointers are compared, not contents: two sources own separate dictionary objects even though
// both are loaded in the same way.
TEST(AuthSourcesParser, EachRadiusSourceLoadsItsOwnDictionary) {
    AuthSourceList sources = parse_auth_sources(
        "auth_sources:\n"
        "  - {type: RADIUS, ip: 10.0.0.1, port: 1812, name: a, radius_secret: s}\n"
        "  - {type: RADIUS, ip: 10.0.0.2, port: 1812, name: b, radius_secret: s}\n");
    ASSERT_EQ(sources.size(), 2u);
    auto a = std::dynamic_pointer_cast<const RadiusAuthSourceConfig>(sources[0]);
    auto b = std::dynamic_pointer_cast<const RadiusAuthSourceConfig>(sources[1]);
    // The operands are evaluated left to right, so a failed cast stops the chain before its
    // dictionary is read.
    ASSERT_TRUE(a && b && a->dictionary && b->dictionary);
    EXPECT_NE(a->dictionary, b->dictionary);
}

// Only the service account is given besides the common keys. An unset search_dn becomes an empty
// string, whereas the optional keys further down stay nullopt, so code that reads them can tell
// unset from set.
TEST(AuthSourcesParser, LdapSourceDefaults) {
    auto ad = only_source<LdapAuthSourceConfig>("auth_sources:\n" + ldap_source("ad"));
    EXPECT_EQ(ad->type, AuthSourceType::LDAP);
    EXPECT_EQ(ad->host, "10.0.0.1");
    EXPECT_EQ(ad->port, 389);
    EXPECT_EQ(ad->timeout, 10);
    EXPECT_EQ(ad->search_dn, "");
    EXPECT_EQ(ad->username_attribute, "sAMAccountName");
    EXPECT_EQ(ad->email_attribute, "mail");
    EXPECT_EQ(ad->access_user_dn, "cn=svc,dc=corp");
    EXPECT_EQ(ad->access_user_password, "pw");
    EXPECT_EQ(ad->security_group_dn, std::nullopt);
    EXPECT_EQ(ad->custom_filter, std::nullopt);
    EXPECT_EQ(ad->transport_type, TransportType::PLAIN);
    // The entry does not mention this path. It is the default handed to the parser from outside,
    // and the entry's own ca_certs_dir_path key replaces it in the next test.
    EXPECT_EQ(ad->ca_certs_dir_path, "/cfg/ca_certs");
    EXPECT_EQ(ad->tls_verify_hostname, std::nullopt);
    EXPECT_EQ(ad->client_cert_path, std::nullopt);
    EXPECT_EQ(ad->client_pkey_path, std::nullopt);
    EXPECT_EQ(ad->client_pkey_password, std::nullopt);
    EXPECT_EQ(ad->client_p12_path, std::nullopt);
    EXPECT_EQ(ad->client_p12_password, std::nullopt);
}

// Gives the PEM form of the client identity; the PKCS#12 form has to be tested apart because the
// two exclude each other.
TEST(AuthSourcesParser, LdapSourceWithEveryKey) {
    auto ad = only_source<LdapAuthSourceConfig>(
        "auth_sources:\n" +
        ldap_source("ad",
                    "    timeout: 3\n    search_dn: ou=Staff,dc=corp\n    username_attribute: uid\n"
                    "    email_attribute: userPrincipalName\n    security_group_dn: cn=vpn,dc=corp\n"
                    "    custom_filter: (department=IT)\n    transport_type: SSL\n    ca_certs_dir_path: /etc/ca\n"
                    "    tls_verify_hostname: ''\n    tls_server_name: dc1.corp.example.com\n"
                    "    client_cert_path: /c.pem\n    client_pkey_path: /k.pem\n    client_pkey_password: kp\n"));
    EXPECT_EQ(ad->timeout, 3);
    EXPECT_EQ(ad->search_dn, "ou=Staff,dc=corp");
    EXPECT_EQ(ad->username_attribute, "uid");
    EXPECT_EQ(ad->email_attribute, "userPrincipalName");
    EXPECT_EQ(ad->security_group_dn, "cn=vpn,dc=corp");
    EXPECT_EQ(ad->custom_filter, "(department=IT)");
    // The transport name is matched without regard to case: SSL is accepted here, and the summary
    // below prints it in lower case.
    EXPECT_EQ(ad->transport_type, TransportType::SSL);
    EXPECT_EQ(ad->ca_certs_dir_path, "/etc/ca");
    // Two keys feed this one field. tls_verify_hostname is empty in the document, so the value of
    // tls_server_name is taken.
    EXPECT_EQ(ad->tls_verify_hostname, "dc1.corp.example.com");
    EXPECT_EQ(ad->client_cert_path, "/c.pem");
    EXPECT_EQ(ad->client_pkey_path, "/k.pem");
    EXPECT_EQ(ad->client_pkey_password, "kp");
    // The whole string is compared, so the test fails as soon as a password, DN or path from this
    // entry gets into the summary.
    EXPECT_EQ(ad->get_debug_data().dump(), R"({"type":"LDAP","transport_type":"ssl"})");
}

// The accepted side of the identity checks whose errors stand in the fault table. There, a
// client_pkey_password of "kp" without a key path is refused; here the same key with an empty
// value passes.
TEST(AuthSourcesParser, LdapClientIdentityRules) {
    // An empty password counts as not given, so it needs no key; PKCS#12 alone is fine.
    auto no_key = only_source<LdapAuthSourceConfig>(
        "auth_sources:\n" + ldap_source("ad", "    client_pkey_password: ''\n    client_p12_password: ''\n"));
    EXPECT_EQ(no_key->client_pkey_password, std::nullopt);
    EXPECT_EQ(no_key->client_p12_password, std::nullopt);

    auto p12 = only_source<LdapAuthSourceConfig>(
        "auth_sources:\n" +
        ldap_source("ad", "    client_p12_path: /i.p12\n    client_p12_password: pp\n    tls_verify_hostname: dc1\n"
                          "    tls_server_name: other\n"));
    EXPECT_EQ(p12->client_p12_path, "/i.p12");
    EXPECT_EQ(p12->client_p12_password, "pp");
    // When both keys have a value, tls_verify_hostname wins and "other" is ignored.
    EXPECT_EQ(p12->tls_verify_hostname, "dc1");
}

// With SecretSource::ENV the YAML holds the name of an environment variable and the parsed source
// holds its value. The variables must therefore be set before the parse call.
TEST(AuthSourcesParser, SecretsAreResolvedThroughTheSecretSource) {
    ::setenv("KORVEL_TEST_AD_PASSWORD", "from-env", 1);
    ::setenv("KORVEL_TEST_KEY_PASSWORD", "key-from-env", 1);
    // The certificate and key paths are there because a key password without a key, or a key
    // without a certificate, is refused.
    AuthSourceList sources = parse_auth_sources(
        "auth_sources:\n  - {type: LDAP, ip: 10.0.0.1, port: 389, name: ad, access_user_dn: cn=svc,"
        " access_user_password: KORVEL_TEST_AD_PASSWORD, client_cert_path: /c, client_pkey_path: /k,"
        " client_pkey_password: KORVEL_TEST_KEY_PASSWORD}\n",
        SecretSource::ENV);
    auto ad = std::dynamic_pointer_cast<const LdapAuthSourceConfig>(sources.at(0));
    ASSERT_NE(ad, nullptr);
    EXPECT_EQ(ad->access_user_password, "from-env");
    EXPECT_EQ(ad->client_pkey_password, "key-from-env");
    ::unsetenv("KORVEL_TEST_AD_PASSWORD");
    ::unsetenv("KORVEL_TEST_KEY_PASSWORD");
}

// Port 0 would be reported as missing for an LDAP source. Here the document parses and both host
// and port stay nullopt, so the keys are skipped without being checked.
TEST(AuthSourcesParser, EntraSourceDefaultsIgnoreAddressAndPort) {
    auto entra = only_source<EntraAuthSourceConfig>(
        "auth_sources:\n  - type: Entra\n    name: entra\n    ip: 10.0.0.1\n    port: 0\n    " + ENTRA_KEYS);
    EXPECT_EQ(entra->type, AuthSourceType::ENTRA);
    EXPECT_EQ(entra->host, std::nullopt);
    EXPECT_EQ(entra->port, std::nullopt);
    EXPECT_EQ(entra->tenant_id, "t-1");
    EXPECT_EQ(entra->client_id, "c-1");
    EXPECT_EQ(entra->client_secret, "s-1");
    EXPECT_EQ(entra->base_dn, "dc=corp");
    EXPECT_EQ(entra->transport_type, TransportType::PLAIN);
    // The default certificate directory that an LDAP source receives is not applied to this kind.
    EXPECT_EQ(entra->ca_certs_dir_path, "");
    EXPECT_EQ(entra->http_timeout_seconds, 5);
    EXPECT_EQ(entra->authority, std::nullopt);
    EXPECT_EQ(entra->access_user, std::nullopt);
    EXPECT_EQ(entra->append_domain, std::nullopt);
    // The authority field stays nullopt when it is not configured, yet the summary shows the
    // address in effect, made from the public login host and tenant t-1. The unset access_user and
    // append_domain are printed as null, not left out.
    EXPECT_EQ(entra->get_debug_data().dump(),
              R"({"type":"ENTRA","transport_type":"plain","http_timeout_seconds":5,)"
              R"("authority":"https://login.microsoftonline.com/t-1","access_user":null,"append_domain":null})");
}

// The backslash is doubled for C++ only, so the YAML holds CORP\svc. In the expected summary it is
// doubled again, this time by JSON escaping inside a raw string.
TEST(AuthSourcesParser, EntraSourceWithEveryKey) {
    auto entra = only_source<EntraAuthSourceConfig>(
        entra_source("    http_timeout_seconds: '12'\n    authority: https://login.example.net/t-1\n"
                     "    access_user: CORP\\svc\n    append_domain: '  @corp.example.com '\n"));
    EXPECT_EQ(entra->http_timeout_seconds, 12);
    EXPECT_EQ(entra->authority, "https://login.example.net/t-1");
    EXPECT_EQ(entra->access_user, "CORP\\svc");
    EXPECT_EQ(entra->append_domain, "corp.example.com");
    EXPECT_EQ(entra->get_debug_data().dump(),
              R"({"type":"ENTRA","transport_type":"plain","http_timeout_seconds":12,)"
              R"("authority":"https://login.example.net/t-1","access_user":"CORP\\svc",)"
              R"("append_domain":"corp.example.com"})");
}

// The authority is the login endpoint plus the tenant, and the scope is the Graph root with
// /.default in place of its /v1.0 path. Both follow the configured addresses, so a private
// endpoint never gets a public scope.
TEST(AuthSourcesParser, EntraEndpointsDefaultToThePublicCloudAndCanPointElsewhere) {
    auto defaults = only_source<EntraAuthSourceConfig>(entra_source(""));
    EXPECT_EQ(defaults->default_authority(), "https://login.microsoftonline.com/t-1");
    EXPECT_EQ(defaults->graph_root, "https://graph.microsoft.com/v1.0");
    EXPECT_EQ(defaults->graph_default_scope(), "https://graph.microsoft.com/.default");

    auto sovereign = only_source<EntraAuthSourceConfig>(
        entra_source("    login_endpoint: https://login.microsoftonline.us/\n    graph_root: http://127.0.0.1:8080/v1.0\n"));
    // The trailing slash of the configured endpoint is dropped before the tenant is added;
    // otherwise the address would contain "//t-1".
    EXPECT_EQ(sovereign->default_authority(), "https://login.microsoftonline.us/t-1");
    // No authority key is set in this document, so the fallback is returned.
    EXPECT_EQ(sovereign->authority_or_default(), "https://login.microsoftonline.us/t-1");
    EXPECT_EQ(sovereign->graph_default_scope(), "http://127.0.0.1:8080/.default");

    // In turn these have no scheme, a scheme other than http or https, no host, no host before a
    // path, a query, and a user part. Plain http with a port is accepted above.
    for (const std::string bad : {"login.example", "ftp://x", "https://", "https:///v1.0", "https://x/?a", "https://u@x"}) {
        EXPECT_EQ(error_of<ConfigException>([&] { parse_auth_sources(entra_source("    graph_root: '" + bad + "'\n")); }),
                  "Invalid `graph_root` in config of the Entra auth source: entra. Use an address such as "
                  "https://host.example.")
            << bad;
    }
}

// The last form is a DN that passes because its cn value contains an @ and a domain. The dc parts
// alone do not count: cn=svc,ou=Users,dc=corp is refused in the fault table. The value is stored
// unchanged in all three forms.
TEST(AuthSourcesParser, EntraAccessUserFormsThatCarryADomain) {
    for (const std::string user : {"svc@corp.example.com", "CORP\\svc", "cn=svc@corp.example.com,ou=Users,dc=corp"}) {
        auto entra = only_source<EntraAuthSourceConfig>(entra_source("    access_user: '" + user + "'\n"));
        EXPECT_EQ(entra->access_user, user);
    }
}

// "ad" and "AD" are different names, so they do not trigger the duplicate check, whereas the types
// ldap and Radius match in any case. Lookups and references by name depend on this distinction.
TEST(AuthSourcesParser, TypesIgnoreCaseNamesDoNotAndFileOrderIsKept) {
    AuthSourceList sources = parse_auth_sources(
        "auth_sources:\n" + ldap_source("ad") + "  - type: ldap\n    ip: 10.0.0.2\n    port: 636\n    name: AD\n    " +
        LDAP_KEYS + "  - {type: Radius, ip: 10.0.0.3, port: 1812, name: rad, radius_secret: s, proxy_requests: true}\n");
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0]->name, "ad");
    EXPECT_EQ(sources[1]->name, "AD");
    EXPECT_EQ(sources[1]->type, AuthSourceType::LDAP);
    EXPECT_EQ(sources[2]->type, AuthSourceType::RADIUS);
    EXPECT_EQ(sources[0]->get_debug_data().dump(), R"({"type":"LDAP","transport_type":"plain"})");
    EXPECT_EQ(sources[2]->get_debug_data().dump(), R"({"type":"RADIUS","proxy_requests":true})");
}

// Pointers are compared, so the lookup must hand back the very object from the list. "Ad" matches
// neither "ad" nor "AD" and gives null, as does an empty name.
TEST(AuthSourceLookup, FindsSourcesByExactName) {
    AuthSourceList sources = parse_auth_sources(
        "auth_sources:\n" + ldap_source("ad") + ldap_source("AD") +
        "  - {type: RADIUS, ip: 10.0.0.3, port: 1812, name: rad, radius_secret: s}\n");

    EXPECT_EQ(get_auth_source_by_name("ad", sources), sources[0]);
    EXPECT_EQ(get_auth_source_by_name("AD", sources), sources[1]);
    EXPECT_EQ(get_auth_source_by_name("Ad", sources), nullptr);
    EXPECT_EQ(get_auth_source_by_name("", sources), nullptr);

    struct Row {
        std::vector<std::string> names;
        std::vector<std::string> found;
    };
    // Results follow the order of the requested names, not that of the file: the file has ad, AD,
    // rad, but asking for rad, missing, ad gives rad, ad. Unknown and empty names are skipped
    // without an error, and a name asked for twice is returned twice.
    const std::vector<Row> rows = {
        {{}, {}},
        {{"missing"}, {}},
        {{"rad", "missing", "ad"}, {"rad", "ad"}},
        {{"ad", "ad"}, {"ad", "ad"}},
        {{"AD", "", "rad"}, {"AD", "rad"}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> found;
        for (const auto& source : get_auth_sources_by_names(row.names, sources)) found.push_back(source->name);
        EXPECT_EQ(found, row.found) << ::testing::PrintToString(row.names);
    }
}

}  // namespace
}  // namespace korvel::test
