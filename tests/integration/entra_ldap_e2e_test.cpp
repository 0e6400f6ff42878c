// The Entra-backed LDAP server end to end: ldapsearch -> korvelauthproxy (an
// LDAP proxy server whose source is Entra ID) -> the Entra emulator for the
// password and the directory snapshot, the MFA service emulator for the
// second factor.
#include <gmock/gmock.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/entra_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/second_factor_fixture.hpp"
#include "support/service_process.hpp"

namespace korvel {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Serves both as the source's base_dn and as the search base of most tests, and the DNs in the
// expected LDIF end with it, so a change here has to be carried into those literals.
constexpr const char* BASE = "dc=corp,dc=example";
// Holds a space, &, =, + and %, which form encoding has to escape. A bind with it succeeds only if
// the password survives the way from the LDAP bind to the token request unchanged.
constexpr const char* ALICE_PASSWORD = "P@ss w0rd&=+%!";

// The function-local static starts the emulator on the first call and keeps it for the rest of the
// process. Its request log and scripted answers therefore outlive a test, which is why SetUp
// resets it.
test::EntraEmulatorRunner& entra() {
    static test::EntraEmulatorRunner emulator;
    return emulator;
}

// Builds one YAML flow mapping. The text in `extra` lands inside the braces, so it must start with
// a comma, as in ", access_user: 'X'". The base DN is quoted because its own commas would
// otherwise end the value.
std::string entra_source(const std::string& extra = "") {
    const auto tenant = entra().tenant();
    return "  - {type: ENTRA, name: entra, tenant_id: " + tenant["tenantId"].get<std::string>() +
           ", client_id: " + tenant["clientId"].get<std::string>() + ", client_secret: " +
           tenant["clientSecret"].get<std::string>() + ", base_dn: '" + BASE + "', login_endpoint: '" +
           entra().base_url() + "', graph_root: '" + entra().graph_root() + "', http_timeout_seconds: 3" + extra +
           "}\n";
}

// Offers three places to add settings: `source_extra` and `server_extra` go inside the braces of
// their flow mappings and need a leading comma, while `more` follows as top-level YAML and needs
// its own line end. The source's name, entra, must match the server's auth_source.
std::string service_config(std::uint16_t port, const std::string& server_extra = "",
                           const std::string& source_extra = "", const std::string& more = "") {
    return "log:\n  debug: true\nkorvel:\n  api_server: " + test::shared_emulator().url() + "\n  system_token: " +
           test::MfaEmulatorRunner::TOKEN + "\n  secret_key: " + test::MfaEmulatorRunner::SECRET +
           "\nauth_sources:\n" + entra_source(source_extra) +
           "proxy_servers:\n  - {type: LDAP, name: Directory, ip: 127.0.0.1, port: " + std::to_string(port) +
           ", auth_source: entra, auth_method: push, auth_timeout: 5" + server_extra + "}\n" + more;
}

std::string described(const test::ProcessResult& result) {
    return "exit " + std::to_string(result.exit_status) + "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

/// ldapsearch over the server, bound as `name` (anonymous when empty), LDIF
/// without comments; `attributes` after the filter, a "-s SCOPE" pair of
/// them before it.
test::ProcessResult search(std::uint16_t port, const std::string& name, const std::string& password,
                           const std::string& base, const std::string& filter,
                           std::vector<std::string> attributes = {}) {
    // Unwrapped LDIF keeps a long value on one line, which both values() and the exact comparisons
    // of the output depend on. The network timeout of 20 s is shorter than the 30 s given to the
    // process, so a silent server shows up as an ldapsearch error first.
    std::vector<std::string> argv = {"ldapsearch", "-x",      "-LLL", "-o", "ldif-wrap=no", "-o", "nettimeout=20",
                                     "-H",         "ldap://127.0.0.1:" + std::to_string(port), "-b", base};
    // The bind options are left out only when name and password are both empty. A name with an
    // empty password is still sent as such, which is the case the refusal table needs for its
    // anonymous row.
    if (!name.empty() || !password.empty()) argv.insert(argv.end(), {"-D", name, "-w", password});
    // ldapsearch takes the first argument that is not an option as the filter and the rest as
    // attributes, so the scope pair has to be moved ahead of the filter. {"-s", "base",
    // "attributeTypes"} becomes "-s base", the filter, then attributeTypes.
    if (attributes.size() >= 2 && attributes[0] == "-s") {
        argv.insert(argv.end(), attributes.begin(), attributes.begin() + 2);
        attributes.erase(attributes.begin(), attributes.begin() + 2);
    }
    argv.push_back(filter);
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    return test::run_process(argv, 30s);
}

/// The values of `attribute` in an LDIF text.
std::vector<std::string> values(const std::string& ldif, const std::string& attribute) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // The colon and space belong to the prefix, so "cn" picks "Sales, EU" out of "cn: Sales, EU"
    // but matches neither "dn: cn=..." nor a base64 value, which LDIF writes with two colons. The
    // match is case-sensitive.
    const std::string lead = attribute + ": ";
    while (at < ldif.size()) {
        const auto end = ldif.find('\n', at);
        // A last line without a newline is still examined: substr then runs to the end of the
        // text, and the break below ends the loop.
        const std::string line = ldif.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.starts_with(lead)) out.push_back(line.substr(lead.size()));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

/// MFA transactions opened for `username`.
std::size_t mfa_inits(const std::string& username) {
    std::size_t count = 0;
    // Counts from the emulator's request log, comparing names exactly, so "alice" and "Alice" are
    // separate users here. An entry without a username counts as the empty name.
    for (const auto& entry : test::shared_emulator().requests("/api/transaction/init")) {
        if (entry["body"].value("username", "") == username) ++count;
    }
    return count;
}

// Gives every test a fresh port and two emulators put back to a known state, with pushes approved
// after 100 ms, well within the server's auth_timeout of 5. Each test then starts its own service,
// so no directory snapshot carries over from one test to the next. Without ldapsearch the tests
// are skipped, not failed.
class EntraLdapE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/ldapsearch", X_OK) != 0) GTEST_SKIP() << "ldapsearch (ldap-utils) is missing";
        entra().reset();
        test::shared_emulator().reset();
        test::shared_emulator().set_defaults({{"outcome", "approve"}, {"outcomeDelayMs", 100}});
    }

    // Measures snapshot fetches by the client-credentials token requests in Entra's log, one being
    // expected per fetch. The type check comes first because reading a JSON body of another type
    // as a string would throw.
    std::size_t graph_fetches() const {
        std::size_t count = 0;
        for (const auto& request : entra().request_log()) {
            if (request["body"].is_string() &&
                request["body"].get<std::string>().find("grant_type=client_credentials") != std::string::npos)
                ++count;
        }
        return count;
    }

    std::uint16_t port = test::free_tcp_port();
};

TEST_F(EntraLdapE2eTest, ABindTakesEntraAndTheSecondFactorAndSearchesReadTheSnapshot) {
    test::ServiceProcess service(service_config(port));
    const auto found = search(port, "alice@corp.example", ALICE_PASSWORD, BASE, "(uid=jane.doe@corp.example)",
                              {"cn", "mail", "memberOf"});
    ASSERT_EQ(found.exit_status, 0) << described(found) << service.log();
    // The group name "Sales, EU" contains a comma, so the DN carries it quoted and escaped,
    // followed by an underscore and the group's id. Comparing the whole text also pins the order
    // of the attributes and the blank line after the entry.
    EXPECT_EQ(found.out,
              "dn: cn=jane.doe@corp.example,ou=People,dc=corp,dc=example\n"
              "cn: jane.doe@corp.example\n"
              "mail: jane.doe@corp.example\n"
              "memberOf: cn=\"Sales\\, EU_22222222-2222-4222-8222-000000000001\",ou=Groups,dc=corp,dc=example\n\n");
    // the MFA service knows the short name
    EXPECT_EQ(mfa_inits("alice"), 1u);
    EXPECT_TRUE(service.log_has("Directory - User alice@corp.example started Entra ID authentication."));

    // a second connection: same snapshot, no second fetch
    const auto groups = search(port, "bob@corp.example", "bob-password", BASE, "(objectClass=group)", {"cn"});
    ASSERT_EQ(groups.exit_status, 0) << described(groups);
    EXPECT_THAT(values(groups.out, "cn"), ElementsAre("Sales, EU", "Engineering", "Empty Group"));
    // Two connections by two users gave one token request, so the second search was answered from
    // the snapshot the first one loaded.
    EXPECT_EQ(graph_fetches(), 1u);
}

TEST_F(EntraLdapE2eTest, BindRefusalsAndTheAccessUser) {
    // The access user is configured in capitals while the rows bind in other spellings, so the
    // table also shows that the comparison ignores case.
    test::ServiceProcess service(service_config(port, "", ", access_user: 'ALICE@CORP.EXAMPLE'"));
    test::shared_emulator().set_user("bob", {{"outcome", "deny"}});
    struct Row {
        const char* name;
        std::string bind_name;
        std::string password;
        int exit_status;
        std::size_t mfa;  ///< transactions opened for the short name
        std::string line;
    };
    // Exit status 49 is LDAP's invalidCredentials, which ldapsearch passes on as its own. An empty
    // last field means no log line is checked for that row.
    const std::vector<Row> rows = {
        {"the access user skips the second factor", "alice@corp.example", ALICE_PASSWORD, 0, 0,
         "Directory - Binding the access user, skipping the MFA process..."},
        {"the access user with a wrong password", "Alice@Corp.Example", "wrong", 49, 0,
         "Directory - User Alice@Corp.Example tried to log in with incorrect credentials."},
        {"a refused push", "bob@corp.example", "bob-password", 49, 1, ""},
        {"a wrong password", "jane.doe@corp.example", "wrong", 49, 0,
         "Directory - User jane.doe@corp.example tried to log in with incorrect credentials."},
        {"Entra asks for MFA", "carol@corp.example", "carol-password", 49, 0, ""},
        {"a name without a domain", "dave", "dave-password", 49, 0,
         "Directory - Bind identity 'dave' does not include a domain. Domain is required for Entra Auth Source login."},
        {"an empty password is anonymous, which is off", "alice@corp.example", "", 49, 0,
         "Directory - Anonymous bind was disabled in the configuration of LDAP Proxy, bind requests require "
         "credentials. Denying access."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The emulator is not reset between rows, so the count is taken before and after the bind
        // and the difference compared. For bob it goes from 0 to 1. Both spellings of alice are
        // added up because a transaction could be opened under either.
        const std::size_t before = mfa_inits("bob") + mfa_inits("alice") + mfa_inits("Alice");
        // The attribute "1.1" asks LDAP for entries without attributes, since only the bind result
        // matters here.
        const auto result = search(port, row.bind_name, row.password, BASE, "(uid=alice@corp.example)", {"1.1"});
        EXPECT_EQ(result.exit_status, row.exit_status) << described(result) << service.log();
        EXPECT_EQ(mfa_inits("bob") + mfa_inits("alice") + mfa_inits("Alice") - before, row.mfa);
        if (!row.line.empty()) EXPECT_TRUE(service.log_has(row.line)) << row.line << "\n" << service.log();
    }
}

TEST_F(EntraLdapE2eTest, AnonymousReadsOfTheRootAndTheSchemaAndAFetchThatFails) {
    test::ServiceProcess service(service_config(port, ", allow_anonymous_bind: true"));
    // An empty search base with base scope reads the root, and the answer is the entry of the
    // configured base DN.
    const auto root = search(port, "", "", "", "(objectClass=*)", {"-s", "base"});
    ASSERT_EQ(root.exit_status, 0) << described(root) << service.log();
    EXPECT_EQ(root.out, "dn: dc=corp,dc=example\nobjectClass: top\nobjectClass: domain\ndc: corp\n\n");

    const auto schema = search(port, "", "", "cn=anything", "(objectClass=*)", {"-s", "base", "attributeTypes"});
    ASSERT_EQ(schema.exit_status, 0) << described(schema);
    // Pins the number of attribute types in the published schema, so adding or removing one there
    // changes this figure.
    EXPECT_EQ(values(schema.out, "attributeTypes").size(), 18u) << schema.out;
}

TEST_F(EntraLdapE2eTest, AFailedFetchIsUnwillingToPerformAndTheNextSearchFetchesAgain) {
    // Scripts a single 500 for the batch request of this group. The first search uses it up, which
    // lets the second one succeed without touching the emulator again.
    entra().set_batch_script("22222222-2222-4222-8222-000000000001", {500});
    test::ServiceProcess service(service_config(port, ", allow_anonymous_bind: true"));
    const auto failed = search(port, "", "", BASE, "(objectClass=group)", {"cn"});
    // 53 is LDAP's unwillingToPerform, so the client sees an error and not an empty result that
    // would look like a directory without groups.
    EXPECT_EQ(failed.exit_status, 53) << described(failed) << service.log();
    EXPECT_TRUE(service.log_has("Directory - Error handling LDAP search request: ")) << service.log();
    const auto again = search(port, "", "", BASE, "(objectClass=group)", {"cn"});
    ASSERT_EQ(again.exit_status, 0) << described(again) << service.log();
    EXPECT_THAT(values(again.out, "cn"), ElementsAre("Sales, EU", "Engineering", "Empty Group"));
    // The second token request shows that the failed attempt left no snapshot behind to answer
    // from.
    EXPECT_EQ(graph_fetches(), 2u);
}

TEST_F(EntraLdapE2eTest, HostsOutsideTheWhitelistAreRefused) {
    test::ServiceProcess service(service_config(port, "", "", "hosts_whitelist: ['10.9.9.9']\n"));
    const auto result = search(port, "alice@corp.example", ALICE_PASSWORD, BASE, "(objectClass=*)");
    EXPECT_EQ(result.exit_status, 53) << described(result);
    EXPECT_TRUE(service.log_has("Directory - Dropping packet from host: 127.0.0.1. Host not found in the hosts whitelist."));
    EXPECT_EQ(mfa_inits("alice"), 0u);
    // The log must be empty even though the password was right: the host is turned away before any
    // password check, and starting the service makes no Entra request either.
    EXPECT_TRUE(entra().request_log().empty());
}

}  // namespace
}  // namespace korvel
