// The LDAP proxy server in front of an Active Directory domain controller
// (Samba): the OpenLDAP client programs -> korvelauthproxy (LDAP proxy
// servers) -> Samba, with the MFA service emulator as the second factor.
// Users bind with the names AD takes (a down-level name, a principal name,
// a full DN whose first attribute is the common name), and the MFA service
// must be asked about the account name the directory holds for them, which
// the proxy looks up on the user's own session. The group condition is
// memberOf as AD evaluates it; paged searches are relayed page by page; a
// DC that requires strong authentication refuses simple binds over plain
// LDAP itself, and a StartTLS source gets past that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/ldap/ldap_frame_reader.hpp"
#include "proto/ldap/ldap_message.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/samba_dc.hpp"
#include "support/second_factor_fixture.hpp"
#include "support/service_process.hpp"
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
using namespace std::chrono_literals;

/// The sources' access user, an ordinary account.
constexpr const char* READER = "svc-reader";
constexpr const char* READER_PASSWORD = "Re4der-Passw0rd";
constexpr const char* GROUP = "vpn-users";
/// A group that is itself a member of vpn-users.
constexpr const char* NESTED_GROUP = "vpn-contractors";
constexpr const char* MANY_OU = "OU=Many,DC=corp,DC=test";
/// Entries below OU=Many for the paged searches.
constexpr int MANY_ENTRIES = 25;

constexpr const char* STRONGER_AUTH_WARNING =
    "LDAP bind failed with result code 8 (strongerAuthRequired). The LDAP server requires a secure authentication "
    "method (SSL/TLS or signing). Set transport_type to \"ssl\" or \"starttls\" in the KVX auth source "
    "configuration, or modify Active Directory domain policy to allow plain LDAP connections.";
constexpr const char* NOT_FOUND_LINE =
    "Error occurred while retrieving the username from DN: No results returned when retrieving username attribute.";

/// One account: sAMAccountName `name`, a common name of two words unlike
/// it, so that a DN names the user by something other than the account
/// name.
struct Person {
    std::string name;
    std::string cn;
    std::string password;
    /// userPrincipalName; "<name>@corp.test" when absent.
    std::optional<std::string> upn{};
};

const std::vector<Person>& people() {
    static const std::vector<Person> all = {
        {"alice", "Alice Archer", "Al1ce-Passw0rd"},   {"bob", "Bob Baker", "B0b-Passw0rd!"},
        {"carol", "Carol Cruz", "C4rol-Passw0rd"},     {"dave", "Dave Dunn", "D4ve-Passw0rd"},
        {"erin", "Erin East", "Er1n-Passw0rd"},        {"frank", "Frank Fox", "Fr4nk-Passw0rd", "frank.fox@corp.test"},
        {"grace", "Grace Grant", "Gr4ce-Passw0rd"},    {"heidi", "Heidi Hall", "He1di-Passw0rd"},
        {"ivan", "Ivan Ives", "Iv4n-Passw0rd"},        {"judy", "Judy Jones", "Ju4dy-Passw0rd"},
        {"mallory", "Mallory Moss", "M4llory-Passw0rd"}, {"niaj", "Niaj North", "N1aj-Passw0rd"},
        {"olivia", "Olivia Orr", "Ol1via-Passw0rd"},   {"peggy", "Peggy Pike", "P3ggy-Passw0rd"},
        {"rupert", "Rupert Reed", "Rup3rt-Passw0rd"},  {"sybil", "Sybil Snow", "Syb1l-Passw0rd"},
    };
    return all;
}

const Person& person(const std::string& name) {
    for (const auto& one : people()) {
        if (one.name == name) return one;
    }
    throw std::logic_error("no person " + name);
}

std::string dn_of(const std::string& name) { return SambaDc::user_dn(person(name).cn); }
std::string down_level(const std::string& name) { return std::string(SambaDc::NETBIOS_DOMAIN) + "\\" + name; }
std::string principal(const std::string& name) { return name + "@corp.test"; }
std::string password_of(const std::string& name) { return person(name).password; }
std::string reader_dn() { return SambaDc::user_dn(READER); }

/// The access user and every person; vpn-users holds alice, dave, ivan,
/// olivia, peggy and the group vpn-contractors, which holds erin.
SambaDcOptions directory() {
    SambaDcOptions options;
    SambaUser reader;
    reader.name = READER;
    reader.password = READER_PASSWORD;
    options.users.push_back(reader);
    for (const auto& one : people()) {
        SambaUser user;
        user.name = one.name;
        user.cn = one.cn;
        user.password = one.password;
        user.user_principal_name = one.upn;
        options.users.push_back(user);
    }
    SambaGroup nested;
    nested.name = NESTED_GROUP;
    nested.members = {"erin"};
    SambaGroup group;
    group.name = GROUP;
    group.members = {"alice", "dave", "ivan", "olivia", "peggy", NESTED_GROUP};
    options.groups = {group, nested};
    return options;
}

/// OU=Many with MANY_ENTRIES disabled accounts many-1000, many-1001, ...
void add_many(const SambaDc& dc) {
    dc.apply_ldif(std::string("dn: ") + MANY_OU + "\nobjectClass: organizationalUnit\n\n");
    std::vector<SambaUser> many;
    for (int i = 0; i < MANY_ENTRIES; ++i) {
        SambaUser one;
        one.name = "many-" + std::to_string(1000 + i);
        one.enabled = false;
        one.parent_dn = MANY_OU;
        one.attributes = {{"description", "entry " + std::to_string(i)}};
        many.push_back(one);
    }
    dc.add(many);
}

/// One LDAP entry of "auth_sources" for the DC; `extra` adds keys.
std::string source_entry(const std::string& name, std::uint16_t port, const std::string& extra = "") {
    return "  - {type: LDAP, name: " + name + ", ip: " + SambaDc::HOST + ", port: " + std::to_string(port) +
           ", timeout: 5, search_dn: '" + SambaDc::BASE_DN +
           "', username_attribute: sAMAccountName, email_attribute: mail, access_user_dn: '" + reader_dn() +
           "', access_user_password: '" + READER_PASSWORD + "'" + extra + "}\n";
}

/// An LDAP proxy server on 127.0.0.1, second factor by push within 3 s;
/// `extra` adds keys. A user who has just had an answer must wait 3 s
/// before the next second factor, so each case binds a user of its own.
std::string proxy_entry(const std::string& name, std::uint16_t port, const std::string& sources,
                        const std::string& extra = "") {
    return "  - {type: LDAP, name: " + name + ", ip: 127.0.0.1, port: " + std::to_string(port) +
           ", auth_source: '" + sources + "', auth_method: push, auth_timeout: 3" + extra + "}\n";
}

/// The service against the shared MFA emulator, with debug lines.
std::string service_config(const std::string& sources, const std::string& servers) {
    return "log:\n  debug: true\n"
           "korvel:\n  api_server: " +
           test::shared_emulator().url() + "\n  system_token: " + test::MfaEmulatorRunner::TOKEN +
           "\n  secret_key: " + test::MfaEmulatorRunner::SECRET + "\n" + "auth_sources:\n" + sources +
           "proxy_servers:\n" + servers;
}

/// The user names the MFA service was asked to open a transaction for, oldest first.
std::vector<std::string> mfa_users() {
    std::vector<std::string> out;
    for (const auto& entry : test::shared_emulator().requests("/api/transaction/init")) {
        out.push_back(entry["body"].value("username", ""));
    }
    return out;
}

// ---- the OpenLDAP client programs ------------------------------------------------------

using ToolEnv = std::map<std::string, std::string>;

/// Runs an OpenLDAP client program with `env`; without any, no
/// configuration at all is read.
ProcessResult run_tool(const std::vector<std::string>& argv, const ToolEnv& env = {}) {
    test::ProcessOptions options;
    options.unset_env = {"LDAPTLS_CERT", "LDAPTLS_KEY", "LDAPRC", "LDAPCONF", "LDAPNOINIT", "LDAPTLS_CACERT"};
    options.env = env.empty() ? ToolEnv{{"LDAPNOINIT", "1"}} : env;
    return test::run_process(argv, 30s, options);
}

std::string described(const ProcessResult& result) {
    return "exit " + std::to_string(result.exit_status) + (result.timed_out ? " (timed out)" : "") +
           "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

std::string url_of(std::uint16_t port) { return "ldap://127.0.0.1:" + std::to_string(port); }

/// The DN of an account of the directory.
std::string account_dn(const std::string& name) { return name == READER ? reader_dn() : dn_of(name); }

/// ldapsearch with a simple bind of `name`, reading the sAMAccountName of
/// `account`'s entry (of the domain when empty). AD answers no search on an
/// anonymous session, so the entry shows that the session is bound.
std::vector<std::string> login_argv(const std::string& url, const std::string& name, const std::string& password,
                                    const std::string& account, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-o", "nettimeout=10",
                                     "-H",         url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-D", name, "-w", password, "-b",
                             account.empty() ? std::string(SambaDc::BASE_DN) : account_dn(account), "-s", "base",
                             "sAMAccountName"});
    return argv;
}

/// The output of `login_argv` for `account`.
std::string entry_of(const std::string& account) {
    return account.empty() ? "" : "dn: " + account_dn(account) + "\nsAMAccountName: " + account + "\n\n";
}

/// The values of `attribute` in the entries of an LDIF text.
std::vector<std::string> ldif_values(const std::string& ldif, const std::string& attribute) {
    std::vector<std::string> out;
    const std::string lead = attribute + ": ";
    std::size_t at = 0;
    while (at < ldif.size()) {
        const auto end = ldif.find('\n', at);
        const std::string line = ldif.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.starts_with(lead)) out.push_back(line.substr(lead.size()));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// ---- raw LDAP messages -------------------------------------------------------------------

/// Writes `requests` at once to 127.0.0.1:`port` and reads until each of
/// `ids` has had its final answer, the peer closes, or 15 s pass: for a
/// session the client programs cannot hold (a request after a refused bind).
std::vector<ldap::LdapMessage> exchange(std::uint16_t port, const std::vector<ldap::LdapMessage>& requests,
                                        std::vector<std::int32_t> ids) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    ldap::Bytes octets;
    for (const auto& request : requests) {
        const auto one = ldap::encode(request);
        octets.insert(octets.end(), one.begin(), one.end());
    }
    std::size_t sent = 0;
    while (sent < octets.size()) {
        const auto n = ::send(fd, octets.data() + sent, octets.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::vector<ldap::LdapMessage> out;
    ldap::LdapFrameReader reader;
    const auto deadline = std::chrono::steady_clock::now() + test::WAIT_LIMIT;
    while (!ids.empty() && std::chrono::steady_clock::now() < deadline) {
        if (auto frame = reader.next()) {
            out.push_back(ldap::decode(*frame));
            const auto& last = out.back();
            if (!last.is<ldap::SearchResultEntry>() && !last.is<ldap::SearchResultReference>()) {
                std::erase(ids, last.message_id);
            }
            continue;
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        std::uint8_t buffer[16384];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reader.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return out;
}

ldap::LdapMessage simple_bind(std::int32_t id, const std::string& name, const std::string& password) {
    return {id, ldap::BindRequest{3, name, ldap::SimpleAuthentication{password}}, {}};
}

/// A base search of `dn` for its sAMAccountName.
ldap::LdapMessage read_entry(std::int32_t id, const std::string& dn) {
    ldap::SearchRequest search;
    search.base_object = dn;
    search.scope = ldap::SearchScope::BaseObject;
    search.attributes = {"sAMAccountName"};
    return {id, search, {}};
}

/// "<id> <operation> [<result code>]", for example "1 BindResponse 53".
std::vector<std::string> summaries(const std::vector<ldap::LdapMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) {
        std::string text = std::to_string(message.message_id) + " " + std::string(ldap::operation_name(message.op));
        std::visit(
            [&text](const auto& op) {
                if constexpr (requires { op.result.result_code; }) text += " " + std::to_string(op.result.result_code);
            },
            message.op);
        out.push_back(text);
    }
    return out;
}

// ---- the fixture --------------------------------------------------------------------------

class LdapProxySambaTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = SambaDc::unavailable_reason()) GTEST_SKIP() << *reason;
        test::shared_emulator().reset();
        test::shared_emulator().set_defaults({{"outcome", "approve"}, {"outcomeDelayMs", 100}});
    }

    /// The listening port of `server`, chosen once.
    std::uint16_t port(const std::string& server) {
        auto it = ports_.find(server);
        if (it == ports_.end()) it = ports_.emplace(server, test::free_tcp_port()).first;
        return it->second;
    }

    std::map<std::string, std::uint16_t> ports_;
};

/// How one login (ldapsearch) through one server should end.
struct Login {
    std::string what;
    std::string server;
    std::string name;  ///< the bind name as typed
    std::string password;
    int exit_status = 0;
    std::string account;   ///< whose entry the bound session reads; empty when the bind fails
    std::string err;       ///< part of its standard error
    std::string mfa_user;  ///< the one name the MFA service is asked about; empty: no MFA call
    std::vector<std::string> lines{};  ///< lines of the service log, each after "<server> - "
};

/// How many times the log holds each of `lines` after "<server> - ".
std::vector<std::size_t> line_counts(const test::ServiceProcess& service, const std::string& server,
                                     const std::vector<std::string>& lines) {
    std::vector<std::size_t> out;
    for (const auto& line : lines) out.push_back(service.log_count(server + " - " + line));
    return out;
}

/// Each of `lines` is logged once more than `before` counted.
void expect_new_lines(const test::ServiceProcess& service, const std::string& server,
                      const std::vector<std::string>& lines, const std::vector<std::size_t>& before) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string line = server + " - " + lines[i];
        test::wait_until([&] { return service.log_count(line) > before[i]; });
        EXPECT_EQ(service.log_count(line), before[i] + 1) << line << "\n" << service.log();
    }
}

std::string received(const std::string& typed_user) {
    return "Received a user's (" + typed_user + ") bind request.";
}

// ---- bind names and the group condition ---------------------------------------------------

TEST_F(LdapProxySambaTest, EveryFormOfBindNameAsksTheMfaServiceAboutTheAccountName) {
    SambaDcOptions options = directory();
    options.require_strong_auth = false;
    SambaDc dc(options);
    test::ServiceProcess service(
        service_config(source_entry("dc", dc.port()) +
                           source_entry("grouped", dc.port(), ", security_group_dn: '" + SambaDc::user_dn(GROUP) + "'"),
                       proxy_entry("Plain", port("Plain"), "dc") + proxy_entry("Grouped", port("Grouped"), "grouped")),
        2);
    auto& emulator = test::shared_emulator();
    for (const char* denied : {"erin", "frank", "grace"}) emulator.set_user(denied, {{"outcome", "deny"}});

    const std::string invalid = "ldap_bind: Invalid credentials (49)";
    const std::string unwilling = "ldap_bind: Server is unwilling to perform (53)";
    const std::string searching = "Performing an LDAP Search...";
    const std::vector<Login> logins = {
        // approved: the account name from the directory, whatever the form typed
        {"down-level name", "Plain", down_level("alice"), password_of("alice"), 0, "alice", "", "alice",
         {received("alice"), "User alice successfully completed primary authentication."}},
        {"principal name", "Plain", principal("bob"), password_of("bob"), 0, "bob", "", "bob",
         {received("bob"), "User bob successfully completed primary authentication."}},
        // the DN names the user by the common name; the account name is looked up below it
        {"full DN", "Plain", dn_of("carol"), password_of("carol"), 0, "carol", "", "carol",
         {received("Carol Cruz"), "User Carol Cruz successfully completed primary authentication.", searching}},
        {"full DN in lower case", "Plain", "cn=dave dunn,cn=users,dc=corp,dc=test", password_of("dave"), 0,
         "dave", "", "dave", {received("dave dunn")}},
        // the directory's spelling of the account, not the one typed
        {"down-level name in upper case", "Plain", "corp\\HEIDI", password_of("heidi"), 0, "heidi", "",
         "heidi", {received("HEIDI")}},
        // denied: 49 after the directory accepted the password
        {"denied down-level name", "Plain", down_level("erin"), password_of("erin"), 49, "", invalid, "erin"},
        {"denied principal name", "Plain", principal("grace"), password_of("grace"), 49, "", invalid, "grace"},
        {"denied full DN", "Plain", dn_of("frank"), password_of("frank"), 49, "", invalid, "frank"},
        // the directory's own refusals: no second factor
        {"wrong password, down-level name", "Plain", down_level("ivan"), "Wr0ng-Passw0rd", 49, "", invalid, "",
         {"User ivan tried to log in with incorrect credentials."}},
        {"wrong password, full DN", "Plain", dn_of("ivan"), password_of("judy"), 49, "", invalid, "",
         {"User Ivan Ives tried to log in with incorrect credentials."}},
        {"unknown account", "Plain", down_level("nobody"), "N0body-Passw0rd", 49, "", invalid, ""},
        // AD accepts a principal name unlike the account name, which the
        // proxy then searches as an account name and does not find
        {"principal name that is not the account name", "Plain", "frank.fox@corp.test", password_of("frank"), 53, "",
         unwilling, "", {received("frank.fox"), NOT_FOUND_LINE}},
        // the access user is relayed without a second factor
        {"access user", "Plain", reader_dn(), READER_PASSWORD, 0, READER, "", "",
         {"Binding the access user, skipping the MFA process..."}},

        // memberOf as AD evaluates it: direct members only
        {"member, down-level name", "Grouped", down_level("olivia"), password_of("olivia"), 0, "olivia",
         "", "olivia", {searching}},
        {"member, principal name", "Grouped", principal("peggy"), password_of("peggy"), 0, "peggy", "",
         "peggy"},
        {"member, full DN", "Grouped", dn_of("ivan"), password_of("ivan"), 0, "ivan", "", "ivan"},
        {"not a member, down-level name", "Grouped", down_level("judy"), password_of("judy"), 53, "", unwilling, "",
         {received("judy"), "User judy successfully completed primary authentication.", NOT_FOUND_LINE}},
        {"not a member, full DN", "Grouped", dn_of("mallory"), password_of("mallory"), 53, "", unwilling, "",
         {NOT_FOUND_LINE}},
        {"member of a group inside the group", "Grouped", down_level("erin"), password_of("erin"), 53, "", unwilling,
         ""},
        {"not a member, wrong password", "Grouped", down_level("niaj"), "Wr0ng-Passw0rd", 49, "", invalid, ""},
    };
    for (const auto& c : logins) {
        SCOPED_TRACE(c.what + " through " + c.server + ": '" + c.name + "'");
        const auto before = mfa_users();
        const auto lines_before = line_counts(service, c.server, c.lines);
        const auto run = run_tool(login_argv(url_of(port(c.server)), c.name, c.password, c.account));
        EXPECT_EQ(run.exit_status, c.exit_status) << described(run) << service.log();
        EXPECT_EQ(run.out, entry_of(c.account)) << described(run);
        EXPECT_THAT(run.err, HasSubstr(c.err)) << described(run);
        auto asked = mfa_users();
        asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before.size()));
        EXPECT_EQ(asked, c.mfa_user.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.mfa_user})
            << test::shared_emulator().requests().dump(2);
        expect_new_lines(service, c.server, c.lines, lines_before);
    }

    // a bind refused after the directory accepted it leaves the session
    // anonymous: the search behind it, which AD answers only on a bound
    // session, is refused (operationsError)
    struct Session {
        std::string what;
        std::string server;
        std::string user;
        std::string name;  ///< the bind name as typed
        std::vector<std::string> answers;
    };
    emulator.set_user("rupert", {{"outcome", "deny"}});
    const std::vector<Session> sessions = {
        {"not a member", "Grouped", "mallory", down_level("mallory"),
         {"1 BindResponse 53", "2 SearchResultDone 1"}},
        {"denied", "Plain", "rupert", dn_of("rupert"), {"1 BindResponse 49", "2 SearchResultDone 1"}},
        {"approved", "Plain", "sybil", principal("sybil"),
         {"1 BindResponse 0", "2 SearchResultEntry", "2 SearchResultDone 0"}},
    };
    for (const auto& s : sessions) {
        SCOPED_TRACE("session: " + s.what + " through " + s.server);
        const auto answers = exchange(
            port(s.server), {simple_bind(1, s.name, password_of(s.user)), read_entry(2, dn_of(s.user))}, {1, 2});
        EXPECT_EQ(summaries(answers), s.answers) << service.log();
    }
}

// ---- paged searches -----------------------------------------------------------------------

TEST_F(LdapProxySambaTest, PagedSearchesRelayEveryEntryOfTheDirectory) {
    SambaDcOptions options = directory();
    options.require_strong_auth = false;
    SambaDc dc(options);
    add_many(dc);
    test::ServiceProcess service(
        service_config(source_entry("dc", dc.port()), proxy_entry("Plain", port("Plain"), "dc")));

    struct Case {
        std::string what;
        std::string name;
        std::string password;
        std::vector<std::string> extra;
        std::string mfa_user;  ///< empty: no MFA call
    };
    const std::vector<Case> cases = {
        {"access user, pages of 2", reader_dn(), READER_PASSWORD, {"-E", "pr=2/noprompt"}, ""},
        {"access user, pages of 7", reader_dn(), READER_PASSWORD, {"-E", "pr=7/noprompt"}, ""},
        {"access user, one search", reader_dn(), READER_PASSWORD, {}, ""},
        {"approved user, pages of 2", down_level("alice"), password_of("alice"), {"-E", "pr=2/noprompt"}, "alice"},
        {"approved user by DN, pages of 3", dn_of("bob"), password_of("bob"), {"-E", "pr=3/noprompt"}, "bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto argv_for = [&](const std::string& url) {
            std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-o",    "ldif-wrap=no", "-H", url,
                                             "-D",         c.name, "-w", c.password, "-b", MANY_OU, "-s", "one"};
            argv.insert(argv.end(), c.extra.begin(), c.extra.end());
            argv.insert(argv.end(), {"(objectClass=user)", "sAMAccountName", "description"});
            return argv;
        };
        const auto before = mfa_users();
        const auto proxied = run_tool(argv_for(url_of(port("Plain"))));
        const auto direct = run_tool(argv_for(dc.url()));
        ASSERT_EQ(proxied.exit_status, 0) << described(proxied) << service.log();
        ASSERT_EQ(direct.exit_status, 0) << described(direct);
        EXPECT_EQ(ldif_values(proxied.out, "sAMAccountName").size(), static_cast<std::size_t>(MANY_ENTRIES))
            << proxied.out;
        EXPECT_EQ(ldif_values(proxied.out, "description").size(), static_cast<std::size_t>(MANY_ENTRIES));
        // the directory's answer, entry for entry
        EXPECT_EQ(proxied.out, direct.out);
        auto asked = mfa_users();
        asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before.size()));
        EXPECT_EQ(asked, c.mfa_user.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.mfa_user});
    }
}

// ---- strong authentication ----------------------------------------------------------------

TEST_F(LdapProxySambaTest, StrongAuthRefusesPlainBindsAndAStartTlsSourceLogsIn) {
    SambaDcOptions options = directory();
    options.tls_subject_alt_names = {"DNS:dc1.corp.test", "IP:127.0.0.2"};
    SambaDc dc(options);  // requires strong authentication, as AD does by default

    test::TempDir files;
    const test::TempDir trusted;
    trusted.write("dc-ca.pem", test::read_file(dc.ca_cert_path()));
    // the StartTLS listeners have a CA of their own, which the clients trust
    const auto pki = test::make_test_pki("DNS:localhost,IP:127.0.0.1");
    const std::string client_ca = files.write("proxy-ca.pem", pki.ca_cert).string();
    const std::string listener_files = ", cert_path: '" + files.write("proxy.pem", pki.server_cert).string() +
                                       "', pkey_path: '" + files.write("proxy.key", pki.server_key).string() + "'";
    const std::string tls_source = ", transport_type: starttls, ca_certs_dir_path: '" + trusted.path().string() + "'";

    test::ServiceProcess service(
        service_config(source_entry("plain", dc.port()) +
                           source_entry("starttls", dc.port(), tls_source + ", tls_verify_hostname: dc1.corp.test") +
                           source_entry("misnamed", dc.port(), tls_source + ", tls_verify_hostname: dc2.corp.test"),
                       proxy_entry("Plain", port("Plain"), "plain") +
                           proxy_entry("StartTls", port("StartTls"), "starttls", listener_files) +
                           proxy_entry("Misnamed", port("Misnamed"), "misnamed", listener_files)),
        3);
    test::shared_emulator().set_user("dave", {{"outcome", "deny"}});

    const ToolEnv tls_client = {{"LDAPTLS_CACERT", client_ca}, {"LDAPTLS_REQCERT", "demand"}};
    const std::string stronger = "ldap_bind: Strong(er) authentication required (8)";
    const std::string invalid = "ldap_bind: Invalid credentials (49)";
    struct Case {
        Login login;
        /// The same bind straight at the DC (over plain LDAP) gives the same
        /// status and output.
        bool as_directory = false;
    };
    const std::vector<Case> cases = {
        // Samba's own refusal, word for word, and the operator's hint
        {{"down-level name over a plain source", "Plain", down_level("alice"), password_of("alice"), 8, "", stronger,
          "", {received("alice"), STRONGER_AUTH_WARNING}},
         true},
        {{"full DN over a plain source", "Plain", dn_of("alice"), password_of("alice"), 8, "", stronger, "",
          {received("Alice Archer")}},
         true},
        {{"access user over a plain source", "Plain", reader_dn(), READER_PASSWORD, 8, "", stronger, ""}, true},
        // over StartTLS to the DC, checked against its CA and name
        {{"down-level name over StartTLS", "StartTls", down_level("bob"), password_of("bob"), 0, "bob",
          "", "bob", {"User bob successfully completed primary authentication."}}},
        {{"principal name over StartTLS", "StartTls", principal("carol"), password_of("carol"), 0,
          "carol", "", "carol"}},
        {{"full DN over StartTLS", "StartTls", dn_of("erin"), password_of("erin"), 0, "erin", "", "erin",
          {"Performing an LDAP Search..."}}},
        {{"denied over StartTLS", "StartTls", down_level("dave"), password_of("dave"), 49, "", invalid, "dave"}},
        {{"wrong password over StartTLS", "StartTls", down_level("frank"), "Wr0ng-Passw0rd", 49, "", invalid, "",
          {"User frank tried to log in with incorrect credentials."}}},
        {{"access user over StartTLS", "StartTls", reader_dn(), READER_PASSWORD, 0, READER, "", ""}},
        // a DC whose certificate does not carry the configured name is not used
        {{"source checking another name", "Misnamed", down_level("grace"), password_of("grace"), 52, "",
          "ldap_bind: Server is unavailable (52)", "", {"Unable to connect to the proxied LDAP server: "}}},
    };
    for (const auto& [c, as_directory] : cases) {
        SCOPED_TRACE(c.what + " through " + c.server + ": '" + c.name + "'");
        const bool tls = c.server != "Plain";
        const auto before = mfa_users();
        const auto lines_before = line_counts(service, c.server, c.lines);
        const auto run = run_tool(login_argv(url_of(port(c.server)), c.name, c.password, c.account,
                                             tls ? std::vector<std::string>{"-ZZ"} : std::vector<std::string>{}),
                                  tls ? tls_client : ToolEnv{});
        EXPECT_EQ(run.exit_status, c.exit_status) << described(run) << service.log();
        EXPECT_EQ(run.out, entry_of(c.account)) << described(run);
        EXPECT_THAT(run.err, HasSubstr(c.err)) << described(run);
        auto asked = mfa_users();
        asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before.size()));
        EXPECT_EQ(asked, c.mfa_user.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.mfa_user})
            << test::shared_emulator().requests().dump(2);
        expect_new_lines(service, c.server, c.lines, lines_before);
        if (as_directory) {
            const auto direct = run_tool(login_argv(dc.url(), c.name, c.password, c.account));
            EXPECT_EQ(run.exit_status, direct.exit_status) << described(direct);
            EXPECT_EQ(run.out, direct.out);
            EXPECT_EQ(run.err, direct.err);
        }
    }
    EXPECT_EQ(service.log_count("Plain - " + std::string(STRONGER_AUTH_WARNING)), 3u) << service.log();
}

}  // namespace
}  // namespace korvel
