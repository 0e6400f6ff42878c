// The Samba AD domain controller fixture, checked with OpenLDAP's and
// OpenSSL's command-line clients: simple binds the way Active Directory
// answers them, memberOf and nested groups, the TLS certificate and its
// names, and a DC that stops, pauses and goes away cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "net/tls_host_name_check.hpp"
#include "support/process.hpp"
#include "support/samba_dc.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

using test::ProcessResult;
using test::SambaDc;
using test::SambaDcOptions;
using test::SambaGroup;
using test::SambaUser;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr const char* ALICE_PASSWORD = "Al1ce-Passw0rd";
constexpr const char* BOB_PASSWORD = "B0b-Passw0rd!";
constexpr const char* JSMITH_PASSWORD = "J0hn-Sm1th!";
// The accented letters are spelled as UTF-8 bytes. A hex escape takes every hex digit that follows
// it, so it ends here only because "s" is not one; a letter from a to f straight after it would be
// swallowed into the escape.
constexpr const char* JUERGEN_PASSWORD = "P\xc3\xa4sSw0rd-\xc3\xbc";  // "PäsSw0rd-ü"

// Sets only the name and password; the other fields keep SambaUser's defaults, so a test that
// needs a mail, a CN, a parent DN or a disabled account sets that field on the result.
SambaUser user(const std::string& name, const std::string& password) {
    SambaUser out;
    out.name = name;
    out.password = password;
    return out;
}

// Members are given by account name, and a member may itself be a group, as vpn-users is in
// all-staff.
SambaGroup group(const std::string& name, std::vector<std::string> members) {
    SambaGroup out;
    out.name = name;
    out.members = std::move(members);
    return out;
}

/// A domain controller with just alice.
SambaDcOptions with_alice() {
    SambaDcOptions options;
    options.users = {user("alice", ALICE_PASSWORD)};
    return options;
}

/// alice (with mail), bob (disabled), jsmith (CN "Smith, John"), jürgen
/// (non-ASCII name and password); vpn-users = {alice, jsmith} and
/// all-staff = {vpn-users, bob}, all-staff listed first.
SambaDcOptions seeded() {
    SambaDcOptions options;
    // The order matters: the lines below change alice, bob and jsmith by index 0, 1 and 2, so a
    // new user belongs at the end.
    options.users = {user("alice", ALICE_PASSWORD), user("bob", BOB_PASSWORD), user("jsmith", JSMITH_PASSWORD),
                     user("j\xc3\xbcrgen", JUERGEN_PASSWORD)};
    options.users[0].mail = "alice@corp.test";
    options.users[1].enabled = false;
    options.users[2].cn = "Smith, John";
    // all-staff names vpn-users before that group is listed, so seeding also has to cope with a
    // member that comes later; the nested group test depends on this order.
    options.groups = {group("all-staff", {"vpn-users", "bob"}), group("vpn-users", {"alice", "jsmith"})};
    return options;
}

// StartTLS shares the plain URL and port and differs only in the upgrade the client asks for;
// ldaps has its own URL and port.
enum class Transport { plain, start_tls, ldaps };

const char* name_of(Transport transport) {
    switch (transport) {
        case Transport::plain:
            return "ldap://";
        case Transport::start_tls:
            return "ldap:// with StartTLS";
        case Transport::ldaps:
            return "ldaps://";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch, a
    // compiler can still warn when a new enumerator is left out.
    return "?";
}

/// ldapsearch bound as `who` (anonymous when empty): exit status 0 or the
/// LDAP result code of the failed bind or search.
ProcessResult search(const SambaDc& dc, Transport transport, const std::string& who, const std::string& password,
                     const std::string& base, const std::string& scope, const std::vector<std::string>& filter_and_attrs,
                     std::chrono::milliseconds limit = test::WAIT_LIMIT) {
    // Unwrapped LDIF keeps each value on one line, which values_of() relies on since it does not
    // join continuation lines. The network timeout is in seconds and is separate from `limit`,
    // which bounds the whole process.
    std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-o", "nettimeout=5", "-H",
                                     transport == Transport::ldaps ? dc.ldaps_url() : dc.url()};
    // With the doubled Z the client gives up unless StartTLS succeeds; a single Z would carry on
    // unencrypted and let a StartTLS case pass over plain LDAP.
    if (transport == Transport::start_tls) argv.push_back("-ZZ");
    if (!who.empty()) argv.insert(argv.end(), {"-D", who, "-w", password});
    // The filter and attribute names are positional, so they go in after the last option, with the
    // filter first.
    argv.insert(argv.end(), {"-b", base, "-s", scope});
    argv.insert(argv.end(), filter_and_attrs.begin(), filter_and_attrs.end());
    test::ProcessOptions options;
    options.env = dc.ldap_client_env();
    return test::run_process(argv, limit, options);
}

/// Binds as `who` and reads the root DSE.
ProcessResult bind_as(const SambaDc& dc, Transport transport, const std::string& who, const std::string& password) {
    // The root DSE is the entry with an empty DN read at base scope. A refused bind ends
    // ldapsearch before the search, so the exit status is then the bind's result code.
    return search(dc, transport, who, password, "", "base", {"(objectClass=*)", "dnsHostName"});
}

/// Every value of `attribute` in ldapsearch's LDIF (plain "name: value" lines only).
std::vector<std::string> values_of(const std::string& ldif, const std::string& attribute) {
    std::vector<std::string> out;
    std::istringstream in(ldif);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(attribute + ": ")) out.push_back(line.substr(attribute.size() + 2));
    }
    return out;
}

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Deleter>;

// Reads the first certificate in the PEM file; the result is null when none can be parsed, so
// callers assert on it before use.
Cert read_cert(const std::filesystem::path& path) {
    const std::string pem = test::read_file(path);
    // The memory BIO reads straight from `pem` without copying it, so the string has to outlive
    // the BIO.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

/// openssl s_client's handshake with the DC, checking the certificate
/// against `ca` and `name` (an IP address is checked as one); true when
/// the check passed.
bool openssl_verifies(const SambaDc& dc, Transport transport, const std::filesystem::path& ca, const std::string& name,
                      std::string& output) {
    // OpenSSL checks addresses and host names through different options: an address is compared
    // with the certificate's IP entries only, never with its DNS names or common name.
    const bool ip = is_ip_address_literal(name);
    // Without -verify_return_error, s_client reports a failed check but completes the handshake,
    // and the exit status would no longer tell the two outcomes apart. The server name sent stays
    // the DC's own even when `name` is a deliberate mismatch.
    std::vector<std::string> argv = {"openssl", "s_client", "-brief", "-CAfile", ca.string(), "-verify_return_error",
                                     ip ? "-verify_ip" : "-verify_hostname", name,
                                     // the name a client asks for, as the proxy's does
                                     "-servername", dc.tls_host_name()};
    // StartTLS begins on the plain LDAP port, where s_client first sends the LDAP upgrade request;
    // ldaps speaks TLS from the first byte on its own port.
    if (transport == Transport::start_tls) {
        argv.insert(argv.end(), {"-starttls", "ldap", "-connect", dc.host() + ":" + std::to_string(dc.port())});
    } else {
        argv.insert(argv.end(), {"-connect", dc.host() + ":" + std::to_string(dc.ldaps_port())});
    }
    const auto result = test::run_process(argv, 20s);
    output = result.out + result.err;
    return result.exit_status == 0;
}

/// Whether 127.0.0.2:389 refuses a TCP connection.
bool ldap_port_refuses() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(SambaDc::LDAP_PORT);
    ::inet_pton(AF_INET, SambaDc::HOST, &addr.sin_addr);
    // errno is read in the same expression, before close() could overwrite it. A timeout or any
    // other error counts as not refused, so only a port with no listener gives true.
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

/// Whether another open file description could take the DC lock now.
bool lock_is_free() {
    // flock() works on a read-only descriptor, and opening without O_CREAT leaves no lock file
    // behind. The fresh open matters: flock() locks belong to the open file description, so this
    // one conflicts even with a lock held elsewhere in this same process.
    const int fd = ::open(SambaDc::lock_path().c_str(), O_RDONLY | O_CLOEXEC);
    // A lock file that can't be opened is taken as one nobody holds.
    if (fd < 0) return true;
    // LOCK_NB makes a held lock fail at once instead of blocking the test. If the lock is won,
    // closing the descriptor gives it back, so the probe keeps nothing.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

/// Whether this process has `path` open (another test process may take the
/// lock as soon as this one lets it go, so the lock itself may not be free).
bool this_process_has_open(const std::filesystem::path& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The link's text is compared, so `path` must be absolute and spelled as the kernel
        // reports it. A descriptor that can't be read gives an empty path, which doesn't match.
        if (std::filesystem::read_symlink(entry.path(), ec) == path) return true;
    }
    return false;
}

/// The processes of process group `group`.
std::vector<int> processes_in_group(int group) {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes; the rest, such as "self" or
        // "meminfo", are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::read_file(entry.path() / "stat");
        // The command name stands in parentheses and may itself hold spaces or parentheses, so the
        // last ")" is the one that ends it. In "42 (a) b) S 1 40" the fields start two characters
        // after it, giving state S, parent 1 and group 40.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // after the command: state, ppid, pgrp
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        int pgrp = 0;
        if (fields >> state >> ppid >> pgrp && pgrp == group) out.push_back(std::stoi(name));
    }
    return out;
}

class SambaDcTest : public ::testing::Test {
protected:
    // A skip raised in SetUp() keeps the test body from running, so no test builds a DC on a
    // machine that can't run one.
    void SetUp() override {
        if (auto reason = SambaDc::unavailable_reason()) GTEST_SKIP() << *reason;
    }
};

TEST_F(SambaDcTest, SimpleBindsAreAnsweredAsByActiveDirectory) {
    SambaDc dc(seeded());
    // `result` is the expected ldapsearch exit status, which is the LDAP result code of the bind,
    // and `diagnostic` is text its error output must contain.
    struct Case {
        const char* what;
        Transport transport;
        std::string who;
        std::string password;
        int result;
        std::string diagnostic;
    };
    // Result 8 is strongerAuthRequired and 49 is invalidCredentials. The "data" code narrows down
    // a 49: 52e is a failed logon, the same for a wrong password and an unknown user, while 533 is
    // a disabled account, shown here with the right password.
    const std::vector<Case> cases = {
        {"down-level name", Transport::ldaps, "CORP\\alice", ALICE_PASSWORD, 0, ""},
        {"user principal name", Transport::ldaps, "alice@corp.test", ALICE_PASSWORD, 0, ""},
        {"DN", Transport::ldaps, SambaDc::user_dn("alice"), ALICE_PASSWORD, 0, ""},
        {"DN with an escaped comma", Transport::ldaps, "CN=Smith\\, John,CN=Users,DC=corp,DC=test", JSMITH_PASSWORD, 0,
         ""},
        {"non-ASCII name and password", Transport::ldaps, "CORP\\j\xc3\xbcrgen", JUERGEN_PASSWORD, 0, ""},
        {"StartTLS", Transport::start_tls, "CORP\\alice", ALICE_PASSWORD, 0, ""},
        {"plain, strong auth required", Transport::plain, "CORP\\alice", ALICE_PASSWORD, 8,
         "Transport encryption required"},
        {"wrong password", Transport::ldaps, "CORP\\alice", "Wr0ng-Passw0rd", 49, "data 52e"},
        {"unknown user", Transport::ldaps, "CORP\\nobody", ALICE_PASSWORD, 49, "data 52e"},
        {"disabled account, right password", Transport::ldaps, "CORP\\bob", BOB_PASSWORD, 49, "data 533"},
        {"bare account name", Transport::ldaps, "alice", ALICE_PASSWORD, 49, "data 52e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " over " + name_of(c.transport) + " as " + c.who);
        const auto result = bind_as(dc, c.transport, c.who, c.password);
        EXPECT_EQ(result.exit_status, c.result) << result.out << result.err;
        // An empty diagnostic is a substring of any text, so the successful cases pass this check
        // whatever the client prints.
        EXPECT_THAT(result.err, HasSubstr(c.diagnostic));
        if (c.result == 0) {
            EXPECT_THAT(values_of(result.out, "dnsHostName"), ::testing::ElementsAre("dc1.corp.test"));
        }
    }
}

TEST_F(SambaDcTest, PlainSimpleBindFollowsRequireStrongAuth) {
    struct Case {
        bool require_strong_auth;
        int result;
    };
    // Each setting gets a DC of its own, destroyed at the end of its round before the next one
    // starts. When strong auth is required, the plain bind is turned down with 8 whatever the
    // password; otherwise a wrong password reaches the check and gives 49.
    for (const auto& c : {Case{true, 8}, Case{false, 0}}) {
        SCOPED_TRACE(c.require_strong_auth ? "strong auth required" : "strong auth not required");
        SambaDcOptions options = with_alice();
        options.require_strong_auth = c.require_strong_auth;
        SambaDc dc(options);
        const auto result = bind_as(dc, Transport::plain, "CORP\\alice", ALICE_PASSWORD);
        EXPECT_EQ(result.exit_status, c.result) << result.err;
        // a wrong password stays wrong either way
        EXPECT_EQ(bind_as(dc, Transport::plain, "CORP\\alice", "Wr0ng-Passw0rd").exit_status, c.result == 0 ? 49 : 8);
    }
}

TEST_F(SambaDcTest, GroupMembersCarryMemberOfAndNestedGroupsChain) {
    SambaDc dc(seeded());
    const std::string vpn_users = SambaDc::user_dn("vpn-users");
    const std::string all_staff = SambaDc::user_dn("all-staff");

    const auto alice = search(dc, Transport::ldaps, "CORP\\alice", ALICE_PASSWORD, SambaDc::user_dn("alice"), "base",
                              {"(objectClass=user)", "memberOf", "mail", "userAccountControl", "sAMAccountName"});
    ASSERT_EQ(alice.exit_status, 0) << alice.err;
    // memberOf holds the direct groups only
    EXPECT_THAT(values_of(alice.out, "memberOf"), UnorderedElementsAre(vpn_users));
    EXPECT_THAT(values_of(alice.out, "mail"), UnorderedElementsAre("alice@corp.test"));
    // 512 is the flag for a normal, enabled account.
    EXPECT_THAT(values_of(alice.out, "userAccountControl"), UnorderedElementsAre("512"));

    // alice reads bob's entry because bob's account is disabled and can't bind for itself.
    const auto bob = search(dc, Transport::ldaps, "CORP\\alice", ALICE_PASSWORD, SambaDc::user_dn("bob"), "base",
                            {"(objectClass=user)", "memberOf", "userAccountControl"});
    ASSERT_EQ(bob.exit_status, 0) << bob.err;
    EXPECT_THAT(values_of(bob.out, "memberOf"), UnorderedElementsAre(all_staff));
    // 514 is 512 for a normal account plus 2 for disabled.
    EXPECT_THAT(values_of(bob.out, "userAccountControl"), UnorderedElementsAre("514"));

    // vpn-users was added after all-staff named it as a member
    const auto chain = search(dc, Transport::start_tls, "CORP\\alice", ALICE_PASSWORD, dc.base_dn(), "sub",
                              {"(memberOf:1.2.840.113556.1.4.1941:=" + all_staff + ")", "sAMAccountName"});
    ASSERT_EQ(chain.exit_status, 0) << chain.err;
    // The matching rule in the filter follows membership through any depth: bob and vpn-users are
    // direct members of all-staff, and alice and jsmith come in through vpn-users. The filter
    // names no object class, so the group itself is returned among the users.
    EXPECT_THAT(values_of(chain.out, "sAMAccountName"), UnorderedElementsAre("alice", "bob", "jsmith", "vpn-users"));
}

TEST_F(SambaDcTest, SeedsOrganizationalUnitsAndResolvesMembersByAccountName) {
    SambaDc dc;
    // The unit has to exist before carol is added, as her parent DN points into it.
    dc.apply_ldif("dn: OU=Staff,DC=corp,DC=test\nobjectClass: organizationalUnit\n");
    SambaUser carol = user("carol", "C4rol-Passw0rd");
    carol.cn = "Carol Jones";
    carol.parent_dn = "OU=Staff,DC=corp,DC=test";
    // The group names her by account name, "carol", while her CN is "Carol Jones"; the checks
    // below show that the membership still reaches the right entry.
    dc.add({carol}, {group("staff-vpn", {"carol"})});

    const std::string carol_dn = "CN=Carol Jones,OU=Staff,DC=corp,DC=test";
    EXPECT_EQ(bind_as(dc, Transport::ldaps, carol_dn, "C4rol-Passw0rd").exit_status, 0);
    const auto entry = search(dc, Transport::ldaps, "CORP\\carol", "C4rol-Passw0rd", carol_dn, "base",
                              {"(objectClass=user)", "memberOf", "userPrincipalName"});
    ASSERT_EQ(entry.exit_status, 0) << entry.err;
    EXPECT_THAT(values_of(entry.out, "memberOf"), UnorderedElementsAre(SambaDc::user_dn("staff-vpn")));
    // No principal name was set, so this one comes from the account name and the domain, not from
    // the CN.
    EXPECT_THAT(values_of(entry.out, "userPrincipalName"), UnorderedElementsAre("carol@corp.test"));

    const auto members = dc.samba_tool({"group", "listmembers", "staff-vpn"});
    EXPECT_EQ(members.exit_status, 0) << members.err;
    EXPECT_EQ(members.out, "carol\n");
}

TEST_F(SambaDcTest, SambasOwnCertificateNamesTheDcInItsSubjectOnly) {
    SambaDc dc;
    const auto cert = read_cert(dc.server_cert_path());
    ASSERT_NE(cert, nullptr);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "DC1.corp.test");
    // A null result here means the certificate has no subject alternative name extension.
    EXPECT_EQ(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr), nullptr);
    // a check by subject alternative names only, as this system's, finds no name
    EXPECT_FALSE(certificate_matches_host(cert.get(), dc.tls_host_name()));

    // OpenSSL's default check falls back to the common name
    struct Case {
        Transport transport;
        std::string name;
        bool verified;
    };
    // Host names compare without regard to case, so the upper-case name passes. The parent domain
    // doesn't match a host inside it, and the IP address fails because the common name isn't
    // consulted for addresses.
    const std::vector<Case> cases = {
        {Transport::ldaps, "dc1.corp.test", true},
        {Transport::start_tls, "dc1.corp.test", true},
        {Transport::ldaps, "DC1.CORP.TEST", true},
        {Transport::ldaps, "dc2.corp.test", false},
        {Transport::start_tls, "corp.test", false},
        {Transport::ldaps, "127.0.0.2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " over " + name_of(c.transport));
        std::string output;
        EXPECT_EQ(openssl_verifies(dc, c.transport, dc.ca_cert_path(), c.name, output), c.verified) << output;
    }
}

TEST_F(SambaDcTest, CertificateWithSubjectAltNamesPassesFullChecks) {
    SambaDcOptions options = with_alice();
    // Both forms are needed: the DNS entry answers checks by host name, the IP entry checks by
    // address, and neither stands in for the other.
    options.tls_subject_alt_names = {"DNS:dc1.corp.test", "IP:127.0.0.2"};
    SambaDc dc(options);
    const auto cert = read_cert(dc.server_cert_path());
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(certificate_matches_host(cert.get(), dc.tls_host_name()));
    EXPECT_TRUE(certificate_matches_host(cert.get(), dc.host()));

    std::string output;
    EXPECT_TRUE(openssl_verifies(dc, Transport::start_tls, dc.ca_cert_path(), dc.tls_host_name(), output)) << output;

    // libldap checks the URL's IP address against the certificate's IP entry
    const test::TempDir scratch;
    // This CA belongs to a separate PKI and did not sign the DC's certificate, although it was
    // made for the same host name; only the trust chain can make that case fail.
    const auto other_ca = scratch.write("other-ca.pem", test::make_test_pki("DNS:dc1.corp.test").ca_cert);
    struct Case {
        std::filesystem::path ca;
        bool verified;
    };
    for (const auto& c : {Case{dc.ca_cert_path(), true}, Case{other_ca, false}}) {
        SCOPED_TRACE(c.ca.string());
        test::ProcessOptions client;
        // The client's environment is set by hand, since search() always uses the DC's own and
        // could not be pointed at another CA. "demand" makes ldapsearch give up on a certificate
        // it can't verify.
        client.env = {{"LDAPTLS_CACERT", c.ca.string()}, {"LDAPTLS_REQCERT", "demand"}};
        const auto result = test::run_process({"ldapsearch", "-x", "-LLL", "-o", "nettimeout=5", "-H", dc.ldaps_url(),
                                               "-D", "CORP\\alice", "-w", ALICE_PASSWORD, "-s", "base", "-b", "",
                                               "dnsHostName"},
                                              30s, client);
        // Only success or failure is compared, as the exact exit status of a failed TLS connection
        // is not the point here.
        EXPECT_EQ(result.exit_status == 0, c.verified) << result.out << result.err;
    }
}

TEST_F(SambaDcTest, StopsStartsPausesAndResumesWithItsData) {
    SambaDc dc(with_alice());

    dc.stop();
    EXPECT_EQ(dc.pid(), -1);
    EXPECT_TRUE(ldap_port_refuses());
    // A stopped DC still holds the lock, so no other test process can take the address between
    // stop() and start().
    EXPECT_FALSE(lock_is_free());

    dc.start();
    EXPECT_EQ(bind_as(dc, Transport::ldaps, "CORP\\alice", ALICE_PASSWORD).exit_status, 0) << dc.log();

    // the kernel takes the connection; nothing answers
    dc.pause();
    // The 2 s limit is shorter than the client's 5 s network timeout, so the process is cut off by
    // run_process() and reported as timed out, rather than ending with an error of its own.
    EXPECT_TRUE(search(dc, Transport::plain, "", "", "", "base", {"(objectClass=*)"}, 2s).timed_out);
    dc.resume();
    EXPECT_EQ(bind_as(dc, Transport::start_tls, "CORP\\alice", ALICE_PASSWORD).exit_status, 0) << dc.log();
}

TEST_F(SambaDcTest, GoingAwayEndsSambaFreesThePortsAndTheLock) {
    // Both process models are covered because prefork leaves child processes that must end along
    // with the parent.
    for (const bool single_process : {true, false}) {
        SCOPED_TRACE(single_process ? "single process" : "prefork");
        SambaDcOptions options;
        options.single_process = single_process;
        auto dc = std::make_unique<SambaDc>(options);
        // The pid and directory are copied now, as the object that knows them is gone after
        // reset().
        const int pid = dc->pid();
        const auto dir = dc->dir();
        // The DC's pid doubles as its process group id. A single process is alone in the group;
        // prefork adds workers, so the count exceeds one.
        EXPECT_EQ(processes_in_group(pid).size() > 1, !single_process);
        EXPECT_FALSE(lock_is_free());
        EXPECT_TRUE(this_process_has_open(SambaDc::lock_path()));

        dc.reset();
        EXPECT_THAT(processes_in_group(pid), ::testing::IsEmpty());
        EXPECT_FALSE(std::filesystem::exists(dir));
        EXPECT_TRUE(ldap_port_refuses());
        // Looks at this process's own descriptors instead of lock_is_free(), which could be false
        // merely because a waiting test process took the lock first.
        EXPECT_FALSE(this_process_has_open(SambaDc::lock_path()));
    }
}

}  // namespace
}  // namespace korvel
