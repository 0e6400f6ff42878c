// The Entra-backed LDAP server against real LDAP clients: the OpenLDAP
// client programs (ldapsearch, ldapwhoami, ldapmodify, ldapdelete,
// ldapmodrdn, ldapcompare, ldappasswd) and an application on the ldapts
// library (tests/tools/ldap_app_client), through the real korvelauthproxy,
// with the Entra emulator for passwords and the snapshot and the MFA
// emulator for the second factor. Each test starts one service and runs a
// table of cases against it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/entra_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/second_factor_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// ---- the tenants ---------------------------------------------------------------------

/// tests/data/entra/tenant_small.json under dc=corp,dc=example.
constexpr const char* BASE = "dc=corp,dc=example";
constexpr const char* ALICE_PASSWORD = "P@ss w0rd&=+%!";
const std::string PEOPLE = std::string(",ou=People,") + BASE;
const std::string SALES = std::string("cn=\"Sales\\, EU_22222222-2222-4222-8222-000000000001\",ou=Groups,") + BASE;
const std::string ENGINEERING = std::string("cn=Engineering_22222222-2222-4222-8222-000000000002,ou=Groups,") + BASE;
const std::string EMPTY_GROUP = std::string("cn=Empty Group_22222222-2222-4222-8222-000000000003,ou=Groups,") + BASE;
const std::string SUBSCHEMA = std::string("cn=subschema,") + BASE;

/// The DN of a user of the small tenant ("alice" gives cn=alice@corp.example,...).
std::string user_dn(const std::string& name) {
    if (name == "noprincipal") return "cn=11111111-1111-4111-8111-000000000004" + PEOPLE;
    return "cn=" + name + "@corp.example" + PEOPLE;
}

/// Every user of the small tenant, in snapshot order.
const std::vector<std::string> ALL_USERS = {"alice", "bob", "jane.doe", "noprincipal", "carol", "dave", "erin"};

std::vector<std::string> user_dns(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) out.push_back(user_dn(name));
    return out;
}

test::EntraEmulatorRunner& small_tenant() {
    static test::EntraEmulatorRunner emulator;
    return emulator;
}

/// A generated tenant (user1@generated.example ... user12, passwords
/// Password-N) under dc=generated,dc=example, one user per bind case so
/// that the cases can run at once and no user meets the blocker of a
/// previous login.
constexpr const char* GENERATED_BASE = "dc=generated,dc=example";
test::EntraEmulatorRunner& generated_tenant() {
    static test::EntraEmulatorRunner emulator([] {
        test::EntraEmulatorOptions options;
        options.generate = "users=12,groups=1,members=3";
        return options;
    }());
    return emulator;
}

std::string generated_dn(int n) {
    return "cn=user" + std::to_string(n) + "@generated.example,ou=People," + GENERATED_BASE;
}

// ---- the service ---------------------------------------------------------------------

struct ServerSettings {
    test::EntraEmulatorRunner* entra = nullptr;
    std::string base_dn = BASE;
    bool anonymous = false;
    int auth_timeout = 5;
    /// Added to the source's and the server's flow mappings.
    std::string source_extra;
    std::string server_extra;
};

/// The small tenant, anonymous binds on or off.
ServerSettings small(bool anonymous, std::string source_extra = "", std::string server_extra = "") {
    ServerSettings settings;
    settings.entra = &small_tenant();
    settings.anonymous = anonymous;
    settings.source_extra = std::move(source_extra);
    settings.server_extra = std::move(server_extra);
    return settings;
}

/// The generated tenant with its append domain, anonymous binds off.
ServerSettings generated(std::string source_extra = "", int auth_timeout = 5) {
    ServerSettings settings;
    settings.entra = &generated_tenant();
    settings.base_dn = GENERATED_BASE;
    settings.auth_timeout = auth_timeout;
    settings.source_extra = ", append_domain: generated.example" + source_extra;
    return settings;
}

std::string service_config(std::uint16_t port, const ServerSettings& settings) {
    const auto tenant = settings.entra->tenant();
    return "log:\n  debug: true\nkorvel:\n  api_server: " + test::shared_emulator().url() + "\n  system_token: " +
           test::MfaEmulatorRunner::TOKEN + "\n  secret_key: " + test::MfaEmulatorRunner::SECRET +
           "\nauth_sources:\n  - {type: ENTRA, name: entra, tenant_id: " + tenant["tenantId"].get<std::string>() +
           ", client_id: " + tenant["clientId"].get<std::string>() +
           ", client_secret: " + tenant["clientSecret"].get<std::string>() + ", base_dn: '" + settings.base_dn +
           "', login_endpoint: '" + settings.entra->base_url() + "', graph_root: '" + settings.entra->graph_root() +
           "', http_timeout_seconds: 3" + settings.source_extra +
           "}\nproxy_servers:\n  - {type: LDAP, name: Directory, ip: 127.0.0.1, port: " + std::to_string(port) +
           ", auth_source: entra, auth_method: push, auth_timeout: " + std::to_string(settings.auth_timeout) +
           ", allow_anonymous_bind: " + (settings.anonymous ? "true" : "false") + settings.server_extra + "}\n";
}

// ---- the OpenLDAP client programs ----------------------------------------------------

using ToolEnv = std::map<std::string, std::string>;

/// Runs a client program; without `env` it reads no configuration at all.
test::ProcessResult run_tool(const std::vector<std::string>& argv, const ToolEnv& env = {}) {
    test::ProcessOptions options;
    options.unset_env = {"LDAPTLS_CERT", "LDAPTLS_KEY", "LDAPRC", "LDAPCONF", "LDAPNOINIT", "LDAPTLS_CACERT"};
    options.env = env.empty() ? ToolEnv{{"LDAPNOINIT", "1"}} : env;
    return test::run_process(argv, 30s, options);
}

std::string described(const test::ProcessResult& result) {
    return "exit " + std::to_string(result.exit_status) + (result.timed_out ? " (timed out)" : "") +
           "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

std::string url_of(std::uint16_t port) { return "ldap://127.0.0.1:" + std::to_string(port); }

/// The start of a client program's command line: simple bind as `name`
/// (an anonymous bind when both are empty), 10 s network limit.
std::vector<std::string> tool(const std::string& program, std::uint16_t port, const std::string& name = "",
                              const std::string& password = "") {
    std::vector<std::string> argv = {program, "-x", "-o", "nettimeout=10", "-H", url_of(port)};
    if (!name.empty() || !password.empty()) argv.insert(argv.end(), {"-D", name, "-w", password});
    return argv;
}

/// ldapsearch as `name`, LDIF without comments or folding, then `rest`
/// (options, the filter and attributes).
std::vector<std::string> search_argv(std::uint16_t port, const std::string& name, const std::string& password,
                                     const std::vector<std::string>& rest) {
    auto argv = tool("ldapsearch", port, name, password);
    argv.insert(argv.end(), {"-LLL", "-o", "ldif-wrap=no"});
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

/// The DNs of an LDIF text, in order.
std::vector<std::string> dns_of(const std::string& ldif) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < ldif.size()) {
        const auto end = ldif.find('\n', at);
        const std::string line = ldif.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.starts_with("dn: ")) out.push_back(line.substr(4));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

/// The lines of an LDIF text that start with `attribute` + ":".
std::vector<std::string> lines_of(const std::string& ldif, const std::string& attribute) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < ldif.size()) {
        const auto end = ldif.find('\n', at);
        const std::string line = ldif.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.starts_with(attribute + ":")) out.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

/// MFA transactions opened for `username`.
std::size_t mfa_inits(const std::string& username) {
    std::size_t count = 0;
    for (const auto& entry : test::shared_emulator().requests("/api/transaction/init")) {
        if (entry["body"].value("username", "") == username) ++count;
    }
    return count;
}

std::size_t all_mfa_inits() { return test::shared_emulator().requests("/api/transaction/init").size(); }

/// Token requests of `entra` with `grant` ("client_credentials" begins each
/// snapshot fetch, "password" checks a user's password).
std::size_t token_requests(const test::EntraEmulatorRunner& entra, const std::string& grant) {
    std::size_t count = 0;
    for (const auto& request : entra.request_log()) {
        if (request["body"].is_string() &&
            request["body"].get<std::string>().find("grant_type=" + grant) != std::string::npos)
            ++count;
    }
    return count;
}

std::size_t graph_fetches(const test::EntraEmulatorRunner& entra) {
    return token_requests(entra, "client_credentials");
}

std::size_t password_grants(const test::EntraEmulatorRunner& entra) { return token_requests(entra, "password"); }

// ---- the application on ldapts -------------------------------------------------------

std::filesystem::path app_client_folder() { return test::source_root() / "tests" / "tools" / "ldap_app_client"; }

/// Runs the application with `arguments` after its --url; its JSON report.
nlohmann::json run_app(std::uint16_t port, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"node", (app_client_folder() / "client.js").string(), "--url", url_of(port)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = test::run_process(argv, 60s);
    if (result.exit_status != 0) {
        ADD_FAILURE() << "the application failed: " << described(result);
        return nullptr;
    }
    return nlohmann::json::parse(result.out);
}

class EntraLdapClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/ldapsearch", X_OK) != 0) GTEST_SKIP() << "ldapsearch (ldap-utils) is missing";
        test::shared_emulator().reset();
        test::shared_emulator().set_defaults({{"outcome", "approve"}, {"outcomeDelayMs", 100}});
    }

    /// Starts the service for `settings` (its tenant reset first).
    void start(const ServerSettings& settings) {
        settings.entra->reset();
        service = std::make_unique<test::ServiceProcess>(service_config(port, settings));
    }

    std::string log() const { return service ? service->log() : std::string(); }

    std::uint16_t port = test::free_tcp_port();
    std::unique_ptr<test::ServiceProcess> service;
};

// ---- binds -------------------------------------------------------------------------------

TEST_F(EntraLdapClientsTest, EveryBindFormWithAnApprovedADeniedAndATimedOutPush) {
    start(generated("", 2));
    struct Row {
        const char* name;
        std::string bind_name;
        int user;             ///< userN of the generated tenant
        std::string outcome;  ///< what the MFA emulator's user does
        std::string entra_name;
        int exit_status;
        std::string state;  ///< of the MFA transaction afterwards
    };
    const std::vector<Row> rows = {
        {"user@domain, approved", "user1@generated.example", 1, "approve", "user1@generated.example", 0, "confirmed"},
        {"user@domain, denied", "user2@generated.example", 2, "deny", "user2@generated.example", 49, "denied"},
        {"user@domain, timed out", "user3@generated.example", 3, "none", "user3@generated.example", 49, "open"},
        {"user@domain, expired by the MFA service", "user4@generated.example", 4, "expire",
         "user4@generated.example", 49, "expired"},
        {"DOMAIN\\user, approved", "GENERATED.EXAMPLE\\user5", 5, "approve", "user5@GENERATED.EXAMPLE", 0,
         "confirmed"},
        {"DOMAIN\\user, denied", "generated.example\\user6", 6, "deny", "user6@generated.example", 49, "denied"},
        {"DOMAIN\\user, timed out", "Generated.Example\\user7", 7, "none", "user7@Generated.Example", 49, "open"},
        {"short name with the append domain, approved", "user8", 8, "approve", "user8@generated.example", 0,
         "confirmed"},
        {"short name with the append domain, denied", "user9", 9, "deny", "user9@generated.example", 49, "denied"},
        {"short name with the append domain, timed out", "user10", 10, "none", "user10@generated.example", 49,
         "open"},
    };
    for (const auto& row : rows) {
        test::shared_emulator().set_user("user" + std::to_string(row.user), {{"outcome", row.outcome}});
    }
    // every bind at once: each is answered when its own second factor ends
    std::vector<std::future<test::ProcessResult>> runs;
    for (const auto& row : rows) {
        runs.push_back(std::async(std::launch::async, [&] {
            return run_tool(search_argv(port, row.bind_name, "Password-" + std::to_string(row.user),
                                        {"-b", GENERATED_BASE, "(uid=user" + std::to_string(row.user) +
                                                                   "@generated.example)", "1.1"}));
        }));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const auto result = runs[i].get();
        const std::string user = "user" + std::to_string(row.user);
        EXPECT_EQ(result.exit_status, row.exit_status) << described(result) << log();
        if (row.exit_status == 0) {
            EXPECT_EQ(result.out, "dn: " + generated_dn(row.user) + "\n\n");
        } else {
            EXPECT_THAT(result.err, HasSubstr("ldap_bind: Invalid credentials (49)"));
        }
        // Entra ID was asked about the principal name, the MFA service about the short name
        EXPECT_TRUE(service->log_has("Directory - User " + row.entra_name + " started Entra ID authentication."))
            << row.entra_name;
        const auto transactions = test::shared_emulator().transactions(user);
        ASSERT_EQ(transactions.size(), 1u) << transactions.dump(2);
        EXPECT_EQ(transactions[0].value("state", ""), row.state);
        if (row.outcome == "none") {
            EXPECT_TRUE(service->log_has("Directory - User " + user +
                                         " did not manage to perform 2FA in time. Denying access."));
        }
    }
}

TEST_F(EntraLdapClientsTest, TheAccessUserInAnyLetterCaseAndTheRefusedBinds) {
    start(generated(", access_user: '" + generated_dn(11) + "'"));
    const std::string found = "dn: " + generated_dn(11) + "\n\n";
    const std::vector<std::string> find_access_user = {"-b", GENERATED_BASE, "(uid=user11@generated.example)",
                                                       "1.1"};
    struct Row {
        const char* name;
        std::vector<std::string> argv;
        int exit_status;
        std::string out;
        std::string err;   ///< part of standard error
        std::string line;  ///< part of the service log
    };
    const std::string upper_dn = "CN=USER11@GENERATED.EXAMPLE,OU=PEOPLE,DC=GENERATED,DC=EXAMPLE";
    const std::string skipped = "Directory - Binding the access user, skipping the MFA process...";
    const std::string invalid = "ldap_bind: Invalid credentials (49)";
    std::string not_utf8_name = "user1\xff@generated.example";
    const std::vector<Row> rows = {
        {"the access user by its DN", search_argv(port, generated_dn(11), "Password-11", find_access_user), 0, found,
         "", skipped},
        {"the access user by its DN in capitals", search_argv(port, upper_dn, "Password-11", find_access_user), 0,
         found, "", skipped},
        {"the access user by its principal name in mixed case",
         search_argv(port, "User11@Generated.Example", "Password-11", find_access_user), 0, found, "", skipped},
        {"the access user as DOMAIN\\user", search_argv(port, "GENERATED.EXAMPLE\\USER11", "Password-11",
                                                        find_access_user),
         0, found, "", skipped},
        {"the access user with a wrong password", search_argv(port, upper_dn, "wrong", find_access_user), 49, "",
         invalid, "Directory - User USER11@GENERATED.EXAMPLE tried to log in with incorrect credentials."},
        {"another user with a wrong password", search_argv(port, "user1@generated.example", "wrong", find_access_user),
         49, "", invalid, "Directory - User user1@generated.example tried to log in with incorrect credentials."},
        {"ldapsearch with LDAP version 2",
         [&] {
             auto argv = search_argv(port, generated_dn(11), "Password-11", find_access_user);
             argv.insert(argv.begin() + 1, {"-P", "2"});
             return argv;
         }(),
         2, "", "ldap_bind: Protocol error (2)\n\tadditional info: Version 2 not supported", ""},
        // (ldapwhoami has no -P: the Who am I? operation needs version 3)
        {"ldapcompare with LDAP version 2",
         [&] {
             auto argv = tool("ldapcompare", port, generated_dn(11), "Password-11");
             argv.insert(argv.begin() + 1, {"-P", "2"});
             argv.insert(argv.end(), {generated_dn(11), "sn:User 11"});
             return argv;
         }(),
         2, "", "ldap_bind: Protocol error (2)\n\tadditional info: Version 2 not supported", ""},
        {"a critical bind control the server does not know",
         [&] {
             auto argv = tool("ldapwhoami", port, generated_dn(11), "Password-11");
             argv.insert(argv.end(), {"-e", "!bauthzid"});
             return argv;
         }(),
         12, "",
         "ldap_bind: Critical extension is unavailable (12)\n\tadditional info: Critical control "
         "2.16.840.1.113730.3.4.16 is not supported",
         ""},
        {"a SASL bind",
         {"ldapwhoami", "-O", "none", "-Y", "PLAIN", "-U", "user11", "-w", "Password-11", "-H", url_of(port)}, 7, "",
         "Authentication method not supported (7)", "Directory - SASL Auth is currently not supported!"},
        {"a password that is not UTF-8", search_argv(port, "user1@generated.example", "pass\xff", find_access_user),
         49, "", invalid, "Directory - The bind password from 127.0.0.1 is not UTF-8 text. Denying access."},
        {"a name that is not UTF-8", search_argv(port, not_utf8_name, "Password-1", find_access_user), 34, "",
         "Invalid DN syntax (34)", "Responding with LDAPInvalidDNSyntax code"},
        {"a name that cannot be parsed", search_argv(port, "@generated.example", "Password-1", find_access_user), 34,
         "", "Invalid DN syntax (34)",
         "Directory - Got invalid bind identity in the request: @generated.example. Responding with "
         "LDAPInvalidDNSyntax code. Exception: Unable to parse bind identity from: @generated.example"},
        {"an anonymous bind, which is off", search_argv(port, "", "", find_access_user), 49, "", invalid,
         "Directory - Anonymous bind was disabled in the configuration of LDAP Proxy, bind requests require "
         "credentials. Denying access."},
        {"a name with an empty password is anonymous too", search_argv(port, generated_dn(11), "", find_access_user),
         49, "", invalid, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t skipped_before = service->log_count(skipped);
        const auto result = run_tool(row.argv);
        EXPECT_EQ(result.exit_status, row.exit_status) << described(result) << log();
        EXPECT_EQ(result.out, row.out) << described(result);
        if (!row.err.empty()) {
            EXPECT_THAT(result.err, HasSubstr(row.err)) << described(result);
        }
        if (!row.line.empty()) {
            EXPECT_TRUE(service->log_has(row.line)) << row.line << "\n" << log();
        }
        if (row.line == skipped) {
            EXPECT_EQ(service->log_count(skipped), skipped_before + 1);
        }
    }
    // none of them reached the MFA service
    EXPECT_EQ(all_mfa_inits(), 0u) << test::shared_emulator().requests().dump(2);
}

// ---- searches ----------------------------------------------------------------------------

TEST_F(EntraLdapClientsTest, SearchesBeforeAndAfterABindWithAnonymousBindsOff) {
    start(small(false, ", access_user: 'alice@corp.example'"));

    // an application that reads the root DSE and the schema before it binds
    const auto refused = run_app(port, {"--base", BASE, "--before-bind", "--bind-dn", "alice@corp.example",
                                        "--password", "wrong"});
    EXPECT_EQ(refused, nlohmann::json::parse(R"({
        "beforeBind": {"rootDse": {"code": 50, "error": "InsufficientAccessError"},
                       "subschema": {"code": 50, "error": "InsufficientAccessError"}},
        "bind": {"code": 49, "error": "InvalidCredentialsError"}})"))
        << refused.dump(2);
    // nothing was read from the snapshot for them
    EXPECT_EQ(graph_fetches(small_tenant()), 0u);
    const auto bound = run_app(port, {"--base", BASE, "--before-bind", "--bind-dn", "alice@corp.example",
                                      "--password", ALICE_PASSWORD, "--user", "bob@corp.example"});
    ASSERT_FALSE(bound.is_null());
    EXPECT_EQ(bound["beforeBind"]["rootDse"]["code"], 50) << bound.dump(2);
    EXPECT_EQ(bound["beforeBind"]["subschema"]["code"], 50) << bound.dump(2);
    EXPECT_EQ(bound["bind"], nlohmann::json({{"code", 0}})) << bound.dump(2);
    EXPECT_EQ(bound["users"][0]["found"][0]["dn"], user_dn("bob")) << bound.dump(2);

    // the OpenLDAP programs bind before they search: anonymously, or as a user
    const std::string root_entry = "dn: dc=corp,dc=example\nobjectClass: top\nobjectClass: domain\ndc: corp\n\n";
    const auto with_tls = [&](const char* option) {
        auto argv = search_argv(port, "alice@corp.example", ALICE_PASSWORD, {"-b", "", "-s", "base"});
        argv.insert(argv.begin() + 1, option);
        return argv;
    };
    struct Row {
        const char* name;
        std::vector<std::string> argv;
        int exit_status;
        std::string out;
        std::string err;
    };
    const std::vector<Row> rows = {
        {"an anonymous ldapsearch is refused at its bind",
         search_argv(port, "", "", {"-b", BASE, "(uid=bob@corp.example)", "1.1"}), 49, "",
         "ldap_bind: Invalid credentials (49)"},
        {"after a bind the snapshot answers",
         search_argv(port, "alice@corp.example", ALICE_PASSWORD, {"-b", BASE, "(uid=bob@corp.example)", "1.1"}), 0,
         "dn: " + user_dn("bob") + "\n\n", ""},
        {"the root DSE after a bind",
         search_argv(port, "alice@corp.example", ALICE_PASSWORD, {"-b", "", "-s", "base", "(objectClass=*)"}), 0,
         root_entry, ""},
        {"StartTLS demanded, on a server without a certificate", with_tls("-ZZ"), 1, "",
         "ldap_start_tls: Server is unavailable (52)"},
        {"StartTLS asked for, on a server without a certificate: the search goes on in the clear", with_tls("-Z"), 0,
         root_entry, "ldap_start_tls: Server is unavailable (52)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run_tool(row.argv);
        EXPECT_EQ(result.exit_status, row.exit_status) << described(result) << log();
        EXPECT_EQ(result.out, row.out) << described(result);
        if (!row.err.empty()) {
            EXPECT_THAT(result.err, HasSubstr(row.err)) << described(result);
        }
    }
    const auto schema = run_tool(search_argv(port, "alice@corp.example", ALICE_PASSWORD,
                                             {"-b", "cn=Subschema", "-s", "base", "(objectClass=subschema)",
                                              "attributeTypes"}));
    EXPECT_EQ(schema.exit_status, 0) << described(schema);
    EXPECT_THAT(dns_of(schema.out), ElementsAre(SUBSCHEMA));
    EXPECT_EQ(lines_of(schema.out, "attributeTypes").size(), 18u) << schema.out;
    // the access user's binds took no second factor
    EXPECT_EQ(all_mfa_inits(), 0u);
}

TEST_F(EntraLdapClientsTest, TheRootDseTheSchemaAndBasesOutsideTheTree) {
    start(small(true));
    struct Row {
        const char* name;
        std::vector<std::string> rest;
        std::vector<std::string> dns;
        std::size_t object_classes = 0;  ///< "objectClasses" lines
        std::size_t attribute_types = 0;
    };
    const std::vector<Row> rows = {
        {"the root DSE", {"-b", "", "-s", "base", "(objectClass=*)"}, {BASE}},
        {"the schema as clients ask for it",
         {"-b", "cn=Subschema", "-s", "base", "(objectClass=subschema)", "objectClasses", "attributeTypes"},
         {SUBSCHEMA},
         9,
         18},
        {"the schema with any base", {"-b", "ou=nowhere", "-s", "base", "(objectClass=*)", "attributeTypes"},
         {SUBSCHEMA},
         0,
         18},
        {"the schema's children: none", {"-b", "cn=Subschema", "-s", "one", "(objectClass=*)", "objectClasses"}, {}},
        {"operational attributes of cn=Subschema: not a schema query, the root does not match",
         {"-b", "cn=Subschema", "-s", "base", "(objectClass=subschema)", "+"},
         {}},
        {"a base of another tree is searched from the root",
         {"-b", "dc=other,dc=example", "-s", "sub", "(uid=jane.doe@corp.example)", "1.1"},
         {user_dn("jane.doe")}},
        {"a user that does not exist, scope base: the root entry instead",
         {"-b", "cn=nobody@corp.example" + PEOPLE, "-s", "base", "(objectClass=*)", "1.1"},
         {BASE}},
        {"a base that is not a DN is the root", {"-b", "not a dn", "-s", "one", "(objectClass=*)", "1.1"},
         {"ou=People," + std::string(BASE), "ou=Groups," + std::string(BASE), SUBSCHEMA}},
        {"the users' container in capitals, scope one",
         {"-b", "OU=PEOPLE,DC=CORP,DC=EXAMPLE", "-s", "one", "(objectClass=*)", "1.1"},
         user_dns(ALL_USERS)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run_tool(search_argv(port, "", "", row.rest));
        EXPECT_EQ(result.exit_status, 0) << described(result) << log();
        EXPECT_THAT(dns_of(result.out), ElementsAreArray(row.dns)) << result.out;
        EXPECT_EQ(lines_of(result.out, "objectClasses").size(), row.object_classes) << result.out;
        EXPECT_EQ(lines_of(result.out, "attributeTypes").size(), row.attribute_types) << result.out;
    }

    // with anonymous binds on, an empty password binds anonymously whatever the name, with no second factor
    const auto named =
        run_tool(search_argv(port, "alice@corp.example", "", {"-b", BASE, "(cn=Engineering)", "1.1"}));
    EXPECT_EQ(named.exit_status, 0) << described(named);
    EXPECT_EQ(named.out, "dn: " + ENGINEERING + "\n\n");
    EXPECT_EQ(all_mfa_inits(), 0u);
    EXPECT_EQ(password_grants(small_tenant()), 0u);
}

TEST_F(EntraLdapClientsTest, FiltersOfEveryKindReturnTheirEntries) {
    start(small(true));
    struct Row {
        const char* name;
        std::string filter;
        std::vector<std::string> dns;
    };
    const std::vector<std::string> with_mail = user_dns({"alice", "jane.doe", "noprincipal", "carol", "dave", "erin"});
    const std::vector<Row> rows = {
        {"presence", "(memberOf=*)", user_dns({"alice", "bob", "jane.doe", "carol"})},
        {"presence of an attribute with an empty value", "(&(objectClass=user)(mail=*))", user_dns(ALL_USERS)},
        {"equality, case ignored", "(mail=JANE.DOE@Corp.Example)", {user_dn("jane.doe")}},
        {"equality on a DN value", "(member=CN=BOB@CORP.EXAMPLE,OU=People,DC=corp,DC=example)", {ENGINEERING}},
        {"equality on a value with a comma", "(cn=Sales, EU)", {SALES}},
        {"equality with an escaped asterisk matches no value", "(cn=Sales\\2a)", {}},
        {"substrings, initial", "(cn=ca*)", {user_dn("carol")}},
        {"substrings, any", "(sn=*TERACT*)", {user_dn("dave")}},
        {"substrings, final", "(&(objectClass=user)(mail=*@corp.example))", with_mail},
        {"substrings, initial, any and final", "(givenName=J*n*e)", {user_dn("jane.doe")}},
        {"greater or equal", "(sn>=m)", user_dns({"noprincipal", "carol"})},
        {"less or equal", "(sn<=C)", {user_dn("bob")}},
        {"approximate", "(givenName~=ALICE)", {user_dn("alice")}},
        {"extensible, a rule by name", "(cn:caseExactMatch:=Engineering)", {ENGINEERING}},
        {"extensible, a rule by name that does not match", "(cn:caseExactMatch:=engineering)", {}},
        {"extensible, a rule by number", "(cn:2.5.13.2:=EMPTY GROUP)", {EMPTY_GROUP}},
        {"extensible, DN attributes", "(&(objectClass=organizationalUnit)(ou:dn:=Groups))",
         {"ou=Groups," + std::string(BASE)}},
        {"and", "(&(objectClass=user)(memberOf=" + ENGINEERING + "))", user_dns({"bob", "carol"})},
        {"or", "(|(uid=erin@corp.example)(cn=Empty Group)(dc=corp))", {BASE, user_dn("erin"), EMPTY_GROUP}},
        {"not", "(&(objectClass=user)(!(memberOf=*)))", user_dns({"noprincipal", "dave", "erin"})},
        {"nested", "(&(|(objectClass=group)(objectClass=domain))(!(member=*)))", {BASE, EMPTY_GROUP}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run_tool(search_argv(port, "", "", {"-b", BASE, row.filter, "1.1"}));
        EXPECT_EQ(result.exit_status, 0) << described(result) << log();
        EXPECT_THAT(dns_of(result.out), ElementsAreArray(row.dns)) << row.filter << "\n" << result.out;
    }
    // a matching rule the tree does not know fails the search
    const auto unknown = run_tool(search_argv(port, "", "", {"-b", BASE, "(cn:1.2.3.4:=x)", "1.1"}));
    EXPECT_EQ(unknown.exit_status, 53) << described(unknown);
    EXPECT_THAT(unknown.err, HasSubstr("Server is unwilling to perform (53)"));
    EXPECT_TRUE(service->log_has("Directory - Search error: ")) << log();
}

TEST_F(EntraLdapClientsTest, AttributeSelectionSizeLimitsAndPaging) {
    start(small(true));
    const std::string alice_all = "dn: " + user_dn("alice") +
                                  "\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
                                  "objectClass: user\ncn: alice@corp.example\nsn: Example\ngivenName: Alice\n"
                                  "mail: alice@corp.example\nuid: alice@corp.example\n"
                                  "objectCategory: CN=Person,CN=Schema,CN=Configuration,dc=corp,dc=example\n"
                                  "memberOf: " +
                                  SALES + "\n\n";
    const std::string alice_dn_only = "dn: " + user_dn("alice") + "\n\n";
    struct Row {
        const char* name;
        std::vector<std::string> attributes;
        std::string out;
    };
    const std::vector<Row> rows = {
        {"none named: all", {}, alice_all},
        {"\"*\": all user attributes", {"*"}, alice_all},
        {"\"+\": the operational ones, of which there are none", {"+"}, alice_dn_only},
        {"\"*\" and \"+\"", {"*", "+"}, alice_all},
        {"\"1.1\": none", {"1.1"}, alice_dn_only},
        {"a named list, in the entry's order", {"uid", "SN", "memberof"},
         "dn: " + user_dn("alice") + "\nsn: Example\nuid: alice@corp.example\nmemberOf: " + SALES + "\n\n"},
        {"an alias of a declared name", {"surname", "gn"},
         "dn: " + user_dn("alice") + "\nsn: Example\ngivenName: Alice\n\n"},
        {"a name the entry does not have", {"telephoneNumber"}, alice_dn_only},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> rest = {"-b", BASE, "(uid=alice@corp.example)"};
        rest.insert(rest.end(), row.attributes.begin(), row.attributes.end());
        const auto result = run_tool(search_argv(port, "", "", rest));
        EXPECT_EQ(result.exit_status, 0) << described(result) << log();
        EXPECT_EQ(result.out, row.out) << described(result);
    }

    // limits and paging are not applied: every match at once, then success
    struct Limit {
        const char* name;
        std::vector<std::string> options;
    };
    const std::vector<Limit> limits = {
        {"a size limit of 1", {"-z", "1"}},
        {"a time limit of 1 s", {"-l", "1"}},
        {"pages of 100", {"-E", "pr=100/noprompt"}},
        {"pages of 2", {"-E", "pr=2/noprompt"}},
    };
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.name);
        std::vector<std::string> rest = limit.options;
        rest.insert(rest.end(), {"-b", BASE, "(objectClass=user)", "1.1"});
        const auto result = run_tool(search_argv(port, "", "", rest));
        EXPECT_EQ(result.exit_status, 0) << described(result) << log();
        EXPECT_THAT(dns_of(result.out), ElementsAreArray(user_dns(ALL_USERS))) << described(result);
    }
    // the one page carries no paging control back, so the client asks for no second one
    const std::string searches = "Directory - LDAPSearchRequest request received from 127.0.0.1.";
    const std::size_t searches_before = service->log_count(searches);
    auto paged = tool("ldapsearch", port);
    paged.insert(paged.end(), {"-E", "pr=2/noprompt", "-b", BASE, "(objectClass=user)", "1.1"});
    const auto result = run_tool(paged);
    EXPECT_EQ(result.exit_status, 0) << described(result);
    EXPECT_THAT(result.out, HasSubstr("# with pagedResults control: size=2\n"));
    EXPECT_THAT(result.out, HasSubstr("result: 0 Success\n\n# numResponses: 8\n# numEntries: 7\n"));
    EXPECT_THAT(result.out, Not(HasSubstr("# pagedresults:"))) << result.out;
    EXPECT_EQ(service->log_count(searches), searches_before + 1) << log();
}

TEST_F(EntraLdapClientsTest, OtherOperationsAreUnwillingToPerformInAResponseOfTheirOwnType) {
    start(small(true));
    test::TempDir files;
    const auto add = files.write("add.ldif", "dn: cn=new@corp.example" + PEOPLE +
                                                 "\nobjectClass: top\nobjectClass: person\ncn: new@corp.example\n"
                                                 "sn: New\n");
    const auto modify = files.write("modify.ldif", "dn: " + user_dn("bob") + "\nchangetype: modify\nreplace: sn\n"
                                                                             "sn: Other\n");
    struct Row {
        const char* name;
        std::vector<std::string> argv;
        int exit_status;
        std::string said;  ///< what the program says, on standard output or error
    };
    const auto with = [&](const std::string& program, std::vector<std::string> more) {
        auto argv = tool(program, port);
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    // each program reads a response of the type it asked for, or it would fail otherwise
    const std::string refused = "Server is unwilling to perform (53)\n\tadditional info: This server only answers "
                                "bind and search.";
    const std::string result_refused = "Server is unwilling to perform (53)\nAdditional info: This server only "
                                       "answers bind and search.";
    const std::vector<Row> rows = {
        {"add", with("ldapmodify", {"-a", "-f", add.string()}), 53, "ldap_add: " + refused},
        {"modify", with("ldapmodify", {"-f", modify.string()}), 53, "ldap_modify: " + refused},
        {"delete", with("ldapdelete", {user_dn("bob")}), 53, "ldap_delete: " + refused},
        {"modify DN", with("ldapmodrdn", {user_dn("bob"), "cn=robert@corp.example"}), 53,
         "Rename Result: " + result_refused},
        {"compare", with("ldapcompare", {user_dn("bob"), "sn:Builder"}), 53,
         "Compare Result: " + result_refused + "\nUNDEFINED"},
        {"password modify (extended)", with("ldappasswd", {"-s", "new-secret", user_dn("bob")}), 1,
         "Result: " + result_refused},
        {"who am I (extended)", with("ldapwhoami", {}), 1, "Result: " + result_refused},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run_tool(row.argv);
        EXPECT_EQ(result.exit_status, row.exit_status) << described(result) << log();
        EXPECT_THAT(result.out + result.err, HasSubstr(row.said)) << described(result);
    }
    // nothing changed
    const auto bob = run_tool(search_argv(port, "", "", {"-b", BASE, "(uid=bob@corp.example)", "sn"}));
    EXPECT_EQ(bob.out, "dn: " + user_dn("bob") + "\nsn: Builder\n\n") << described(bob);
}

TEST_F(EntraLdapClientsTest, StartTlsWithTheServersCertificate) {
    test::TempDir files;
    const test::TestPki pki = test::make_test_pki("DNS:localhost,IP:127.0.0.1");
    const auto ca = files.write("ca.pem", pki.ca_cert);
    const auto cert = files.write("server.pem", pki.server_cert);
    const auto key = files.write("server-key.pem", pki.server_key);
    start(small(true, "", ", cert_path: '" + cert.string() + "', pkey_path: '" + key.string() + "'"));
    const ToolEnv trusting = {{"LDAPTLS_CACERT", ca.string()}, {"LDAPTLS_REQCERT", "demand"}};
    const auto tls = [](std::vector<std::string> argv) {
        argv.insert(argv.begin() + 1, "-ZZ");
        return argv;
    };
    struct Row {
        const char* name;
        std::vector<std::string> argv;
        ToolEnv env;
        int exit_status;
        std::string out;
        std::string err;
    };
    const test::TestPki other = test::make_test_pki("DNS:localhost,IP:127.0.0.1");
    const auto other_ca = files.write("other-ca.pem", other.ca_cert);
    const std::vector<Row> rows = {
        {"an anonymous search over TLS",
         tls(search_argv(port, "", "", {"-b", BASE, "(uid=bob@corp.example)", "1.1"})), trusting, 0,
         "dn: " + user_dn("bob") + "\n\n", ""},
        {"a user's bind with its second factor over TLS",
         tls(search_argv(port, "jane.doe@corp.example", "jane-password", {"-b", BASE, "(cn=Sales, EU)", "cn"})),
         trusting, 0, "dn: " + SALES + "\ncn: Sales, EU\n\n", ""},
        {"a client that does not trust the certificate gives up",
         tls(search_argv(port, "", "", {"-b", BASE, "(uid=bob@corp.example)", "1.1"})),
         {{"LDAPTLS_CACERT", other_ca.string()}, {"LDAPTLS_REQCERT", "demand"}}, 1, "",
         "ldap_start_tls: Connect error (-11)"},
        {"a client may stay in the clear", search_argv(port, "", "", {"-b", BASE, "(uid=bob@corp.example)", "1.1"}),
         {}, 0, "dn: " + user_dn("bob") + "\n\n", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run_tool(row.argv, row.env);
        EXPECT_EQ(result.exit_status, row.exit_status) << described(result) << log();
        EXPECT_EQ(result.out, row.out) << described(result);
        if (!row.err.empty()) {
            EXPECT_THAT(result.err, HasSubstr(row.err)) << described(result);
        }
    }
    EXPECT_EQ(mfa_inits("jane.doe"), 1u);

    // a certificate without its key ends start-up, as on any LDAP listener
    test::TempDir config, logs;
    config.write("config.yaml",
                 service_config(test::free_tcp_port(), small(true, "", ", cert_path: '" + cert.string() + "'")));
    test::ProcessOptions options;
    options.env = {{"KORVEL_VERIFY_SSL", "false"}};
    const auto refused = test::run_process({(test::build_root() / "bin" / "korvelauthproxy").string(),
                                            "--config-dir-path", config.path().string(), "--logs-dir-path",
                                            logs.path().string()},
                                           20s, options);
    EXPECT_EQ(refused.exit_status, 1) << described(refused);
    EXPECT_THAT(test::read_file(logs.path() / "korvel-authproxy.log"),
                HasSubstr("Directory - `cert_path` and `pkey_path` are both needed for SSL configuration. Please make "
                          "sure to specify both of them!"));
}

// ---- an application on a real LDAP client library --------------------------------------

TEST_F(EntraLdapClientsTest, AnApplicationOnLdaptsResolvesMembershipBothWaysAndPagesThroughTheUsers) {
    if (!std::filesystem::exists(app_client_folder() / "node_modules" / "ldapts"))
        FAIL() << "the application's packages are missing: run npm ci --prefix tests/tools/ldap_app_client";
    start(small(false));
    const auto report = run_app(port, {"--base", BASE, "--bind-dn", "jane.doe@corp.example", "--password",
                                       "jane-password", "--user", "alice@corp.example", "--user",
                                       "bob@corp.example", "--user", "dave@corp.example", "--group", "Sales, EU",
                                       "--group", "Engineering", "--group", "Empty Group", "--page-size", "2"});
    const auto expected = nlohmann::json::parse(R"({
      "bind": {"code": 0},
      "users": [
        {"uid": "alice@corp.example", "found": [
          {"dn": "cn=alice@corp.example,ou=People,dc=corp,dc=example",
           "memberOf": ["cn=\"Sales\\, EU_22222222-2222-4222-8222-000000000001\",ou=Groups,dc=corp,dc=example"],
           "groups": [{"dn": "cn=\"Sales\\, EU_22222222-2222-4222-8222-000000000001\",ou=Groups,dc=corp,dc=example",
                       "cn": ["Sales, EU"]}]}]},
        {"uid": "bob@corp.example", "found": [
          {"dn": "cn=bob@corp.example,ou=People,dc=corp,dc=example",
           "memberOf": ["cn=Engineering_22222222-2222-4222-8222-000000000002,ou=Groups,dc=corp,dc=example"],
           "groups": [{"dn": "cn=Engineering_22222222-2222-4222-8222-000000000002,ou=Groups,dc=corp,dc=example",
                       "cn": ["Engineering"]}]}]},
        {"uid": "dave@corp.example", "found": [
          {"dn": "cn=dave@corp.example,ou=People,dc=corp,dc=example", "memberOf": [], "groups": []}]}
      ],
      "groups": [
        {"cn": "Sales, EU", "found": [
          {"dn": "cn=\"Sales\\, EU_22222222-2222-4222-8222-000000000001\",ou=Groups,dc=corp,dc=example",
           "member": ["cn=alice@corp.example,ou=People,dc=corp,dc=example",
                      "cn=jane.doe@corp.example,ou=People,dc=corp,dc=example"],
           "members": [
             {"dn": "cn=alice@corp.example,ou=People,dc=corp,dc=example",
              "uid": ["alice@corp.example"], "mail": ["alice@corp.example"]},
             {"dn": "cn=jane.doe@corp.example,ou=People,dc=corp,dc=example",
              "uid": ["jane.doe@corp.example"], "mail": ["jane.doe@corp.example"]}]}]},
        {"cn": "Engineering", "found": [
          {"dn": "cn=Engineering_22222222-2222-4222-8222-000000000002,ou=Groups,dc=corp,dc=example",
           "member": ["cn=bob@corp.example,ou=People,dc=corp,dc=example",
                      "cn=carol@corp.example,ou=People,dc=corp,dc=example"],
           "members": [
             {"dn": "cn=bob@corp.example,ou=People,dc=corp,dc=example",
              "uid": ["bob@corp.example"], "mail": [""]},
             {"dn": "cn=carol@corp.example,ou=People,dc=corp,dc=example",
              "uid": ["carol@corp.example"], "mail": ["carol@corp.example"]}]}]},
        {"cn": "Empty Group", "found": [
          {"dn": "cn=Empty Group_22222222-2222-4222-8222-000000000003,ou=Groups,dc=corp,dc=example",
           "member": [], "members": []}]}
      ],
      "paged": {"pageSize": 2, "pages": [7],
                "uids": ["alice@corp.example", "bob@corp.example", "jane.doe@corp.example", "",
                         "carol@corp.example", "dave@corp.example", "erin@corp.example"]}
    })");
    EXPECT_EQ(report, expected) << report.dump(2) << log();
    // the one bind took the second factor; every read came from one snapshot
    EXPECT_EQ(mfa_inits("jane.doe"), 1u);
    EXPECT_EQ(graph_fetches(small_tenant()), 1u);
}

}  // namespace
}  // namespace korvel
