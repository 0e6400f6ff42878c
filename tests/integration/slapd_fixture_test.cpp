// The OpenLDAP test server (support/slapd_server), checked with the OpenLDAP
// client programs: binds on each transport, certificate checks both ways,
// the seed with memberOf and a referral, and the outages it can stage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/slapd_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

using test::ProcessResult;
using test::SlapdOptions;
using test::SlapdPerson;
using test::SlapdServer;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// PEOPLE, ALICE, REFERRAL_URL and many DNs in the tests spell this suffix out again, so a new
// suffix has to be changed in all of them together.
constexpr const char* SUFFIX = "dc=example,dc=test";
constexpr const char* PEOPLE = "ou=people,dc=example,dc=test";
constexpr const char* ALICE = "uid=alice,ou=people,dc=example,dc=test";
constexpr const char* ALICE_PASSWORD = "alice-secret";
// The tests only look for this text in the client's output. They never need the host to exist,
// because the expected result 10 means that the referral is handed back and not followed.
constexpr const char* REFERRAL_URL = "ldap://other.example:389/ou=elsewhere,dc=example,dc=test";

// Asked by the suite's set-up and by every test, so that a machine without OpenLDAP skips these
// tests and does not fail them.
bool slapd_missing() { return !SlapdServer::installed(); }

SlapdPerson person(const std::string& uid, const std::string& password, const std::string& cn = "",
                   const std::string& mail = "") {
    SlapdPerson out;
    out.uid = uid;
    out.password = password;
    out.cn = cn;
    out.mail = mail;
    return out;
}

/// Alice alone, below ou=people.
std::string alice_only() {
    // The unit goes before the person, since an LDAP entry needs its parent to exist when it is
    // added.
    return SlapdServer::organizational_unit_ldif("people", SUFFIX) +
           SlapdServer::person_ldif(PEOPLE, person("alice", ALICE_PASSWORD));
}

/// People, a group and a referral object. The group comes before its
/// members: the server adds groups last, so memberOf is still written.
std::string seed() {
    // Several tests depend on these details: staff holds Alice alone, only Alice has a mail
    // address, and Zoë's name has non-ASCII letters for the UTF-8 search.
    return SlapdServer::organizational_unit_ldif("people", SUFFIX) +
           SlapdServer::organizational_unit_ldif("groups", SUFFIX) +
           SlapdServer::group_ldif("staff", std::string("ou=groups,") + SUFFIX, {ALICE}) +
           SlapdServer::person_ldif(PEOPLE, person("alice", ALICE_PASSWORD, "Alice Example", "alice@example.test")) +
           SlapdServer::person_ldif(PEOPLE, person("zoe", "zoe-secret", "Zoë Ünal")) +
           SlapdServer::referral_ldif("elsewhere", SUFFIX, REFERRAL_URL);
}

/// Runs an OpenLDAP client program that trusts only the server's test CA and
/// checks the server's name; `env` adds to (or overrides) that.
ProcessResult run_client(const SlapdServer& server, const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds limit = test::WAIT_LIMIT) {
    test::ProcessOptions options;
    // With "demand" the client gives up when the certificate does not verify, so a successful TLS
    // run also shows that the certificate and its name were accepted.
    options.env = {{"LDAPTLS_CACERT", server.ca_cert_path().string()}, {"LDAPTLS_REQCERT", "demand"}};
    // Assigning by name replaces a default or adds a variable: another LDAPTLS_CACERT takes the
    // place of the server's CA, while LDAPTLS_CERT comes on top of both defaults.
    for (const auto& [name, value] : env) options.env[name] = value;
    // Settings in the developer's own environment could otherwise change the outcome. The client
    // certificate test passes LDAPTLS_CERT and LDAPTLS_KEY through `env` as well, so run_process
    // has to remove these names before it sets the new values.
    options.unset_env = {"LDAPTLS_CERT", "LDAPTLS_KEY", "LDAPRC", "LDAPCONF"};
    return test::run_process(argv, limit, options);
}

// Text for failed checks: without the client's own output a bare exit status would say little
// about the cause.
std::string described(const ProcessResult& result) {
    return "exit " + std::to_string(result.exit_status) + (result.timed_out ? " (timed out)" : "") + "\n" +
           result.out + result.err;
}

/// A simple bind as Alice with ldapwhoami; `transport` is "plain",
/// "starttls" or "ldaps".
std::vector<std::string> whoami_alice(const SlapdServer& server, const std::string& transport,
                                      const std::string& password = ALICE_PASSWORD) {
    std::vector<std::string> argv = {"ldapwhoami", "-x", "-o", "nettimeout=3"};
    // StartTLS begins on the ordinary LDAP port, so only "ldaps" takes the other URL. An unknown
    // transport name would silently run as "plain".
    argv.insert(argv.end(), {"-H", transport == "ldaps" ? server.ldaps_url() : server.url()});
    // The doubled Z makes the client stop when StartTLS fails. With a single Z it would go on
    // without TLS, and the tests of bad certificates would see a successful bind.
    if (transport == "starttls") argv.push_back("-ZZ");
    argv.insert(argv.end(), {"-D", ALICE, "-w", password});
    return argv;
}

// One server serves the whole suite, so what a test writes stays for the tests after it: once
// carol is added, she remains until the suite ends.
class SlapdFixtureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves server_ null; SetUp then skips each test before anything uses the pointer.
        if (slapd_missing()) return;
        SlapdOptions options;
        options.seed_ldif = seed();
        server_ = std::make_unique<SlapdServer>(options);
    }
    // Ends the server with the suite, not at the destruction of static objects when the program
    // exits.
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        // Has to come before the null check, because without slapd the pointer is null as planned
        // and the assertion would turn a skip into a failure.
        if (slapd_missing()) GTEST_SKIP() << "slapd or the OpenLDAP client programs are not installed";
        ASSERT_NE(server_, nullptr) << "the shared server did not start";
    }

    static std::unique_ptr<SlapdServer> server_;
};

std::unique_ptr<SlapdServer> SlapdFixtureTest::server_;

TEST_F(SlapdFixtureTest, SeededUserBindsOnEveryTransport) {
    for (const char* transport : {"plain", "starttls", "ldaps"}) {
        SCOPED_TRACE(transport);
        const auto result = run_client(*server_, whoami_alice(*server_, transport));
        EXPECT_EQ(result.exit_status, 0) << described(result);
        // An anonymous "who am I" also exits with 0, so the printed identity is what proves that
        // the bind was Alice's.
        EXPECT_THAT(result.out, HasSubstr(std::string("dn:") + ALICE));
    }
}

TEST_F(SlapdFixtureTest, ClientRequestsGetTheExpectedAnswers) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        // Usually the LDAP result code: 49 for invalid credentials, 10 for a referral. A library
        // error of -1 appears as 255, since a process status keeps only eight bits. A failed
        // StartTLS ends the client with 1.
        int exit_status;
        const char* in_output;
        // Rows that leave this out get null, and the loop then makes no check for absent text.
        const char* not_in_output = nullptr;
    };
    const SlapdServer& s = *server_;
    // a CA the clients may trust, but not the one of the server's certificate
    test::TempDir files;
    // Every make_test_pki call here is for the same host name as a normal server certificate, so
    // the signer is the only thing wrong. The environment holds just a path, so `files` must live
    // until the last client has run.
    const std::map<std::string, std::string> other_ca = {
        {"LDAPTLS_CACERT", files.write("other-ca.pem", test::make_test_pki("DNS:localhost").ca_cert).string()}};
    // -LLL drops the header in which ldapsearch repeats the requested attributes; with it, the
    // check that "userPassword" is absent would match the client's own echo. The two searches
    // based at or below the referral leave -LLL out, because they need the "result: 10 Referral"
    // form of output.
    const std::vector<std::string> search = {"ldapsearch", "-x", "-LLL", "-H", s.url(), "-b", SUFFIX};
    // Works on a copy, so each case starts from the same base arguments. As these end with the
    // search base, `more` may begin with options such as "-s one" or directly with the filter.
    auto searching = [&](std::vector<std::string> more) {
        auto argv = search;
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    // A wrong password and an unknown user must give the same answer, 49, so that a client cannot
    // find out which names exist. A search that starts at or below the referral object ends with
    // 10, whereas one that starts above it succeeds and carries the URL as a reference beside the
    // entries. The attribute name "1.1" asks for no attributes.
    const std::vector<Case> cases = {
        {"wrong password", whoami_alice(s, "plain", "wrong"), {}, 49, "Invalid credentials"},
        {"unknown user", {"ldapwhoami", "-x", "-H", s.url(), "-D", "uid=nobody,ou=people,dc=example,dc=test", "-w", "x"},
         {}, 49, "Invalid credentials"},
        {"root DN", {"ldapwhoami", "-x", "-H", s.url(), "-D", s.root_dn(), "-w", s.root_password()}, {}, 0,
         "dn:cn=admin,dc=example,dc=test"},
        // memberOf is operational: present when asked for, not among the user attributes
        {"memberOf by name", searching({"(uid=alice)", "memberOf"}), {}, 0,
         "memberOf: cn=staff,ou=groups,dc=example,dc=test"},
        {"no memberOf in *", searching({"(uid=alice)", "*"}), {}, 0, "mail: alice@example.test", "memberOf"},
        {"password hidden from anonymous", searching({"(uid=alice)", "userPassword"}), {}, 0, "dn: ",
         "userPassword"},
        {"UTF-8 value", searching({"(cn=Zoë Ünal)", "uid"}), {}, 0, "uid: zoe"},
        {"search at the referral", {"ldapsearch", "-x", "-H", s.url(), "-b", "ou=elsewhere,dc=example,dc=test"}, {},
         10, REFERRAL_URL},
        {"search below the referral", {"ldapsearch", "-x", "-H", s.url(), "-b", "ou=x,ou=elsewhere,dc=example,dc=test"},
         {}, 10, "result: 10 Referral"},
        {"search reference above the referral", searching({"-s", "one", "(objectClass=*)", "1.1"}), {}, 0,
         REFERRAL_URL},
        {"ldaps trusting another CA", whoami_alice(s, "ldaps"), other_ca, 255, "Can't contact LDAP server"},
        {"StartTLS trusting another CA", whoami_alice(s, "starttls"), other_ca, 1, "ldap_start_tls: Connect error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run_client(s, c.argv, c.env);
        EXPECT_EQ(result.exit_status, c.exit_status) << described(result);
        // Entries arrive on standard output and most error texts on standard error, so both are
        // searched and a row need not say which.
        EXPECT_THAT(result.out + result.err, HasSubstr(c.in_output));
        if (c.not_in_output != nullptr) {
            EXPECT_THAT(result.out + result.err, Not(HasSubstr(c.not_in_output)));
        }
    }
}

TEST_F(SlapdFixtureTest, AppliedChangesTakeEffect) {
    // The modify record is appended directly, so person_ldif has to end with the blank line that
    // separates LDIF records. Carol is created first because memberOf is written to a member's
    // entry at the moment the group changes.
    server_->apply_ldif(SlapdServer::person_ldif(PEOPLE, person("carol", "carol-1")) +
                        "dn: cn=staff,ou=groups,dc=example,dc=test\nchangetype: modify\nadd: member\n"
                        "member: uid=carol,ou=people,dc=example,dc=test\n");
    const auto result = run_client(*server_, {"ldapsearch", "-x", "-LLL", "-H", server_->url(), "-b", PEOPLE,
                                              "(memberOf=cn=staff,ou=groups,dc=example,dc=test)", "1.1"});
    EXPECT_EQ(result.exit_status, 0) << described(result);
    EXPECT_THAT(result.out, HasSubstr("dn: uid=carol,ou=people,dc=example,dc=test"));
    // Alice must still match: "add: member" extends the list, where a replace would have dropped
    // her.
    EXPECT_THAT(result.out, HasSubstr(std::string("dn: ") + ALICE));

    // an entry that exists already
    EXPECT_THROW(server_->apply_ldif(SlapdServer::person_ldif(PEOPLE, person("carol", ""))), std::runtime_error);
}

TEST(SlapdServerTest, ServerCertificateForAnotherNameFailsTheHostNameCheck) {
    if (slapd_missing()) GTEST_SKIP() << "slapd or the OpenLDAP client programs are not installed";
    SlapdOptions options;
    options.seed_ldif = alice_only();
    // The client connects through the server's own URL, which does not carry this name. Its CA is
    // the one run_client trusts, so the chain itself verifies.
    options.pki = test::make_test_pki("DNS:ldap.other.test");
    SlapdServer server(options);
    for (const char* transport : {"starttls", "ldaps"}) {
        SCOPED_TRACE(transport);
        const auto result = run_client(server, whoami_alice(server, transport));
        // Any failure will do, since the status depends on the transport: the untrusted CA cases
        // above end with 255 for ldaps and 1 for StartTLS.
        EXPECT_NE(result.exit_status, 0) << described(result);
        // trusted CA, valid dates: only the name is wrong, and a client that
        // tolerates a bad certificate gets through
        const auto unchecked = run_client(server, whoami_alice(server, transport), {{"LDAPTLS_REQCERT", "allow"}});
        EXPECT_EQ(unchecked.exit_status, 0) << described(unchecked);
    }
}

TEST(SlapdServerTest, RequiredClientCertificateMustComeFromTheTestCa) {
    if (slapd_missing()) GTEST_SKIP() << "slapd or the OpenLDAP client programs are not installed";
    SlapdOptions options;
    options.seed_ldif = alice_only();
    options.require_client_cert = true;
    SlapdServer server(options);
    test::TempDir files;
    const auto trusted = test::issue_client_cert(server.pki(), "korvel client");
    // Issued in the same way as the trusted one but by a CA made on the spot, so the two differ in
    // their signer and subject.
    const auto stranger = test::issue_client_cert(test::make_test_pki("DNS:localhost"), "stranger");
    const std::map<std::string, std::string> no_cert;
    const std::map<std::string, std::string> trusted_cert = {
        {"LDAPTLS_CERT", files.write("trusted.pem", trusted.cert).string()},
        {"LDAPTLS_KEY", files.write("trusted.key", trusted.key).string()}};
    const std::map<std::string, std::string> stranger_cert = {
        {"LDAPTLS_CERT", files.write("stranger.pem", stranger.cert).string()},
        {"LDAPTLS_KEY", files.write("stranger.key", stranger.key).string()}};

    struct Case {
        const char* name;
        const char* transport;
        // A reference, so the maps must be named objects that outlive the table; a temporary
        // written into a row would be gone before the loop reads it.
        const std::map<std::string, std::string>& env;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"no certificate, ldaps", "ldaps", no_cert, false},
        {"no certificate, StartTLS", "starttls", no_cert, false},
        {"certificate from the CA, ldaps", "ldaps", trusted_cert, true},
        {"certificate from the CA, StartTLS", "starttls", trusted_cert, true},
        {"certificate from another CA, ldaps", "ldaps", stranger_cert, false},
        // without TLS there is no handshake to refuse
        {"no certificate, plain", "plain", no_cert, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run_client(server, whoami_alice(server, c.transport), c.env);
        // Compares success with the expected flag and not an exact status, as refusals end
        // differently on ldaps and StartTLS.
        EXPECT_EQ(result.exit_status == 0, c.accepted) << described(result);
    }

    // the server saw the certificate: SASL EXTERNAL binds as its subject
    auto external = run_client(server, {"ldapwhoami", "-Y", "EXTERNAL", "-H", server.ldaps_url()}, trusted_cert);
    // EXTERNAL sends neither a DN nor a password, so the identity can only come from the
    // certificate of the TLS session. The ldaps URL has that session in place before the bind.
    EXPECT_EQ(external.exit_status, 0) << described(external);
    EXPECT_THAT(external.out, HasSubstr("dn:cn=korvel client"));
}

TEST(SlapdServerTest, PausedServerHangsAndStoppedServerRefuses) {
    if (slapd_missing()) GTEST_SKIP() << "slapd or the OpenLDAP client programs are not installed";
    SlapdOptions options;
    options.seed_ldif = alice_only();
    options.tls = false;
    SlapdServer server(options);
    // Without TLS there is no ldaps listener, and 0 stands for "no port".
    EXPECT_EQ(server.ldaps_port(), 0);

    server.pause();
    // The limit of 2 s is shorter than the client's own nettimeout of 3 s, so the run is cut off
    // here and shows as timed out, not as a connection error.
    const auto paused = run_client(server, whoami_alice(server, "plain"), {}, 2s);
    EXPECT_TRUE(paused.timed_out) << described(paused);
    server.resume();
    // The same process answers again without a restart, so the pause lost nothing.
    const auto resumed = run_client(server, whoami_alice(server, "plain"));
    EXPECT_EQ(resumed.exit_status, 0) << described(resumed);

    // Kept to show later that start() made a new process and did not wake the old one.
    const int first_pid = server.pid();
    server.stop();
    EXPECT_EQ(server.pid(), -1);
    const auto stopped = run_client(server, whoami_alice(server, "plain"));
    // Unlike the paused server, a stopped one has no listener, so the client fails by itself: the
    // library's -1, seen as 255.
    EXPECT_EQ(stopped.exit_status, 255) << described(stopped);
    EXPECT_THAT(stopped.err, HasSubstr("Can't contact LDAP server"));

    // back on the same port, with the same data
    server.start();
    EXPECT_NE(server.pid(), first_pid);
    const auto restarted = run_client(server, whoami_alice(server, "plain"));
    EXPECT_EQ(restarted.exit_status, 0) << described(restarted);
}

TEST(SlapdServerTest, ConfigurationErrorIsReportedWithSlapdsOutput) {
    if (slapd_missing()) GTEST_SKIP() << "slapd or the OpenLDAP client programs are not installed";
    try {
        SlapdOptions options;
        options.database_config = {"no-such-directive yes"};
        SlapdServer server(options);
        // Reached only when the constructor returns. It records the failure without throwing, so
        // the handler below does not hide it.
        ADD_FAILURE() << "slapd started with an unknown directive";
    } catch (const std::runtime_error& e) {
        // Finding the directive's name in the message shows that slapd's own complaint reaches the
        // caller.
        EXPECT_THAT(e.what(), HasSubstr("no-such-directive"));
    }
}

}  // namespace
}  // namespace korvel
