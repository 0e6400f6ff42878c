// The LDAP proxy server end to end: the OpenLDAP client programs (and, for
// sessions they cannot hold, a client of raw LDAP messages) -> korvelauthproxy
// (LDAP proxy servers) -> slapd, with the MFA service emulator as the second
// factor. A bind the directory accepts is answered only after the second
// factor; a refusal leaves the directory session anonymous; everything else
// is the directory's own answer under the client's message IDs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proto/ldap/ldap_frame_reader.hpp"
#include "proto/ldap/ldap_message.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/second_factor_fixture.hpp"
#include "support/service_process.hpp"
#include "support/slapd_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

using test::ProcessResult;
using test::SlapdOptions;
using test::SlapdPerson;
using test::SlapdServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr const char* SUFFIX = "dc=example,dc=test";
constexpr const char* PEOPLE = "ou=people,dc=example,dc=test";
constexpr const char* SERVICES = "ou=services,dc=example,dc=test";
constexpr const char* GROUPS = "ou=groups,dc=example,dc=test";
constexpr const char* MANY = "ou=many,dc=example,dc=test";
constexpr const char* VPN_GROUP = "cn=vpn,ou=groups,dc=example,dc=test";
/// The sources' access user, outside the people.
constexpr const char* READER_DN = "uid=reader,ou=services,dc=example,dc=test";
constexpr const char* READER_PASSWORD = "reader-secret";
/// The "Who am I?" extended operation.
constexpr const char* WHOAMI_OID = "1.3.6.1.4.1.4203.1.11.3";
/// Readable by bound users only, writable by each user on their own entry.
constexpr const char* PRIVATE_ATTRIBUTE = "description";
/// Entries below ou=many.
constexpr int MANY_ENTRIES = 500;

std::string dn_of(const std::string& uid) { return "uid=" + uid + "," + PEOPLE; }
std::string password_of(const std::string& uid) { return uid + "-secret"; }
std::string note_of(const std::string& uid) { return "note of " + uid; }

const std::vector<std::string>& people() {
    static const std::vector<std::string> all = {"alice", "bob",   "carol", "dave", "erin",
                                                 "frank", "grace", "heidi", "ivan", "judy"};
    return all;
}

/// People below ou=people (password "<uid>-secret", mail, a private note),
/// the access user below ou=services, the group cn=vpn of alice and erin;
/// with `many`, MANY_ENTRIES more people below ou=many. Each user may write
/// their own note and every bound user may read and compare notes;
/// anonymous clients see none.
SlapdOptions directory(bool many = false) {
    SlapdOptions options;
    options.database_config = {
        "limits * size=unlimited",
        std::string("access to attrs=") + PRIVATE_ATTRIBUTE + "\n  by self write\n  by users read\n  by * none"};
    options.seed_ldif = SlapdServer::organizational_unit_ldif("people", SUFFIX) +
                        SlapdServer::organizational_unit_ldif("services", SUFFIX) +
                        SlapdServer::organizational_unit_ldif("groups", SUFFIX);
    SlapdPerson reader;
    reader.uid = "reader";
    reader.password = READER_PASSWORD;
    options.seed_ldif += SlapdServer::person_ldif(SERVICES, reader);
    for (const auto& uid : people()) {
        SlapdPerson one;
        one.uid = uid;
        one.password = password_of(uid);
        one.mail = uid + "@example.test";
        one.attributes = {{PRIVATE_ATTRIBUTE, note_of(uid)}};
        options.seed_ldif += SlapdServer::person_ldif(PEOPLE, one);
    }
    options.seed_ldif += SlapdServer::group_ldif("vpn", GROUPS, {dn_of("alice"), dn_of("erin")});
    if (many) {
        options.seed_ldif += SlapdServer::organizational_unit_ldif("many", SUFFIX);
        for (int i = 0; i < MANY_ENTRIES; ++i) {
            SlapdPerson one;
            one.uid = "many-" + std::to_string(1000 + i);
            one.mail = one.uid + "@example.test";
            options.seed_ldif += SlapdServer::person_ldif(MANY, one);
        }
    }
    return options;
}

/// One LDAP entry of "auth_sources"; `extra` adds keys.
std::string source_entry(const std::string& name, std::uint16_t port, const std::string& extra = "") {
    return "  - {type: LDAP, name: " + name + ", ip: 127.0.0.1, port: " + std::to_string(port) +
           ", timeout: 3, search_dn: '" + PEOPLE + "', username_attribute: uid, email_attribute: mail, "
           "access_user_dn: '" + READER_DN + "', access_user_password: " + READER_PASSWORD + extra + "}\n";
}

/// An LDAP proxy server on 127.0.0.1, second factor by push within 3 s;
/// `extra` adds keys. A user who has just had an answer must wait those 3 s
/// before the next second factor, so each case binds a user of its own.
std::string proxy_entry(const std::string& name, std::uint16_t port, const std::string& sources,
                        const std::string& extra = "") {
    return "  - {type: LDAP, name: " + name + ", ip: 127.0.0.1, port: " + std::to_string(port) +
           ", auth_source: '" + sources + "', auth_method: push, auth_timeout: 3" + extra + "}\n";
}

/// The service against the shared MFA emulator, with debug lines.
std::string service_config(const std::string& sources, const std::string& servers, const std::string& more = "") {
    return "log:\n  debug: true\n"
           "korvel:\n  api_server: " +
           test::shared_emulator().url() + "\n  system_token: " + test::MfaEmulatorRunner::TOKEN +
           "\n  secret_key: " + test::MfaEmulatorRunner::SECRET + "\n" + "auth_sources:\n" + sources +
           "proxy_servers:\n" + servers + more;
}

/// How many times the MFA service was asked to open a transaction for `username`.
std::size_t mfa_inits(const std::string& username) {
    std::size_t count = 0;
    for (const auto& entry : test::shared_emulator().requests("/api/transaction/init")) {
        if (entry["body"].value("username", "") == username) ++count;
    }
    return count;
}

/// How many transactions the MFA service was asked to open, for anyone.
std::size_t mfa_inits() { return test::shared_emulator().requests("/api/transaction/init").size(); }

// ---- the OpenLDAP client programs ------------------------------------------------------

struct ToolRun {
    ProcessResult result;
    std::chrono::milliseconds elapsed{0};
};

/// Settings of the OpenLDAP client library, as environment variables.
using ToolEnv = std::map<std::string, std::string>;

/// The client trusts only the CA in `ca_file` and checks the server's name.
ToolEnv trusting(const std::string& ca_file) {
    return {{"LDAPTLS_CACERT", ca_file}, {"LDAPTLS_REQCERT", "demand"}};
}

/// The client connects from `address` (a loopback address other than 127.0.0.1).
ToolEnv from_address(const std::string& address) { return {{"LDAPSOCKET_BIND_ADDRESSES", address}}; }

/// Runs an OpenLDAP client program with `env`; without any, no
/// configuration at all is read.
ToolRun run_tool(const std::vector<std::string>& argv, const ToolEnv& env = {}) {
    test::ProcessOptions options;
    options.unset_env = {"LDAPTLS_CERT", "LDAPTLS_KEY", "LDAPRC", "LDAPCONF", "LDAPNOINIT", "LDAPTLS_CACERT"};
    options.env = env.empty() ? ToolEnv{{"LDAPNOINIT", "1"}} : env;
    const auto start = std::chrono::steady_clock::now();
    ToolRun run;
    run.result = test::run_process(argv, 30s, options);
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return run;
}

std::string described(const ProcessResult& result) {
    return "exit " + std::to_string(result.exit_status) + (result.timed_out ? " (timed out)" : "") +
           "\nstdout:\n" + result.out + "stderr:\n" + result.err;
}

std::string url_of(std::uint16_t port, const std::string& scheme = "ldap") {
    return scheme + "://127.0.0.1:" + std::to_string(port);
}

/// ldapwhoami with a simple bind of `name` (anonymous when empty).
std::vector<std::string> whoami_argv(const std::string& url, const std::string& name, const std::string& password,
                                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"ldapwhoami", "-x", "-o", "nettimeout=10", "-H", url};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!name.empty() || !password.empty()) {
        argv.insert(argv.end(), {"-D", name, "-w", password});
    }
    return argv;
}

/// The values of `attribute` in the entries of an LDIF text.
std::vector<std::string> ldif_values(const std::string& ldif, const std::string& attribute) {
    std::vector<std::string> out;
    std::size_t at = 0;
    const std::string lead = attribute + ": ";
    while (at < ldif.size()) {
        const auto end = ldif.find('\n', at);
        const std::string line = ldif.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.starts_with(lead)) out.push_back(line.substr(lead.size()));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

/// `attributes` of the entry `dn` read directly at slapd as its root DN.
std::string read_as_root(const SlapdServer& slapd, const std::string& dn, const std::vector<std::string>& attributes) {
    std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-H", slapd.url(), "-D", slapd.root_dn(),
                                     "-w",         slapd.root_password(), "-b", dn, "-s", "base"};
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    const auto run = run_tool(argv);
    if (run.result.exit_status != 0) return "<" + described(run.result) + ">";
    return run.result.out;
}

/// The messages of the log lines that hold `lead` (for example
/// " - ERROR   - Server - "), each without its time stamp and `lead`.
std::vector<std::string> messages_of(const std::string& log, const std::string& lead) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = log.find(lead, at)) != std::string::npos) {
        at += lead.size();
        const auto end = log.find('\n', at);
        out.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
}

// ---- raw LDAP messages over one connection -----------------------------------------------

/// One TCP connection that writes LDAP messages as given and reads the
/// answers one by one: for sessions the client programs cannot hold (requests
/// after a refused bind, requests sent before the bind is answered, a SASL
/// bind followed by more requests).
class RawLdapConnection {
public:
    /// Connects to `host`:`port`, from `source` when given.
    RawLdapConnection(const std::string& host, std::uint16_t port, const std::string& source = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (!source.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                ::close(fd_);
                throw std::runtime_error("cannot bind to " + source);
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const std::string why = std::strerror(errno);
            ::close(fd_);
            throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port) + ": " + why);
        }
    }
    ~RawLdapConnection() { ::close(fd_); }
    RawLdapConnection(const RawLdapConnection&) = delete;
    RawLdapConnection& operator=(const RawLdapConnection&) = delete;

    /// Writes all of `messages` at once; a peer that has gone is found out by `receive`.
    void send(const std::vector<ldap::LdapMessage>& messages) {
        ldap::Bytes octets;
        for (const auto& message : messages) {
            const auto one = ldap::encode(message);
            octets.insert(octets.end(), one.begin(), one.end());
        }
        std::size_t done = 0;
        while (done < octets.size()) {
            const auto n = ::send(fd_, octets.data() + done, octets.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    /// The next message; absent when the peer closed the connection or
    /// nothing came within `limit`.
    std::optional<ldap::LdapMessage> receive(std::chrono::milliseconds limit = test::WAIT_LIMIT) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto frame = reader_.next()) return ldap::decode(*frame);
            if (closed_) return std::nullopt;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            std::uint8_t buffer[16384];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                continue;
            }
            reader_.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
        }
    }

    /// The messages received until each of `ids` has had its final answer
    /// (the directory may answer concurrent requests in any order).
    std::vector<ldap::LdapMessage> receive_through(std::vector<std::int32_t> ids,
                                                   std::chrono::milliseconds limit = test::WAIT_LIMIT) {
        std::vector<ldap::LdapMessage> out;
        while (!ids.empty()) {
            auto message = receive(limit);
            if (!message) break;
            out.push_back(std::move(*message));
            const auto& last = out.back();
            const bool more = last.is<ldap::SearchResultEntry>() || last.is<ldap::SearchResultReference>() ||
                              last.is<ldap::IntermediateResponse>();
            if (!more) std::erase(ids, last.message_id);
        }
        return out;
    }

    /// Whether the peer closed the connection within `limit` (with nothing more to read).
    bool closed_by_peer(std::chrono::milliseconds limit = test::WAIT_LIMIT) { return !receive(limit) && closed_; }

private:
    int fd_ = -1;
    ldap::LdapFrameReader reader_;
    bool closed_ = false;
};

ldap::LdapMessage simple_bind(std::int32_t id, const std::string& name, const std::string& password) {
    return {id, ldap::BindRequest{3, name, ldap::SimpleAuthentication{password}}, {}};
}

ldap::LdapMessage sasl_bind(std::int32_t id, const std::string& mechanism, std::optional<std::string> credentials) {
    return {id, ldap::BindRequest{3, "", ldap::SaslCredentials{mechanism, std::move(credentials)}}, {}};
}

/// A base search of `dn` for `attribute`.
ldap::LdapMessage read_entry(std::int32_t id, const std::string& dn, const std::string& attribute) {
    ldap::SearchRequest search;
    search.base_object = dn;
    search.scope = ldap::SearchScope::BaseObject;
    search.attributes = {attribute};
    return {id, search, {}};
}

ldap::LdapMessage whoami(std::int32_t id) { return {id, ldap::ExtendedRequest{WHOAMI_OID, std::nullopt}, {}}; }

/// "<id> <operation> [<result code>]", for example "1 BindResponse 49".
std::string summary(const ldap::LdapMessage& message) {
    std::string text = std::to_string(message.message_id) + " " + std::string(ldap::operation_name(message.op));
    std::visit(
        [&text](const auto& op) {
            if constexpr (requires { op.result.result_code; }) text += " " + std::to_string(op.result.result_code);
        },
        message.op);
    return text;
}

std::vector<std::string> summaries(const std::vector<ldap::LdapMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages) out.push_back(summary(message));
    return out;
}

/// The values of `attribute` in the search entries among `messages`.
std::vector<std::string> entry_values(const std::vector<ldap::LdapMessage>& messages, const std::string& attribute) {
    std::vector<std::string> out;
    for (const auto& message : messages) {
        if (!message.is<ldap::SearchResultEntry>()) continue;
        for (const auto& partial : message.as<ldap::SearchResultEntry>().attributes) {
            if (partial.type == attribute) out.insert(out.end(), partial.vals.begin(), partial.vals.end());
        }
    }
    return out;
}

/// The authorization identity of the "Who am I?" answer among `messages`.
std::optional<std::string> whoami_value(const std::vector<ldap::LdapMessage>& messages) {
    for (const auto& message : messages) {
        if (message.is<ldap::ExtendedResponse>()) {
            return message.as<ldap::ExtendedResponse>().response_value.value_or("");
        }
    }
    return std::nullopt;
}

/// A TCP port held open (listening) on 127.0.0.1 for the object's life.
class TakenPort {
public:
    TakenPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot hold a port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~TakenPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// ---- the fixture --------------------------------------------------------------------------

class LdapProxyE2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!SlapdServer::installed()) GTEST_SKIP() << "slapd or ldap-utils is missing";
    }

    void SetUp() override {
        if (!SlapdServer::installed()) GTEST_SKIP() << "slapd or ldap-utils is missing";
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

// ---- binds through a plain listener -------------------------------------------------------

/// How one ldapwhoami through one server should end.
struct WhoAmI {
    std::string server;
    std::string name;  ///< bind DN; anonymous with an empty password
    std::string password;
    int exit_status = 0;
    std::string out;           ///< ldapwhoami's standard output, exactly
    std::string err;           ///< part of its standard error
    std::string mfa_user;      ///< asked of the MFA service once; empty: no MFA call at all
    bool as_directory = false; ///< the same output and status as the same bind directly at slapd
    std::chrono::milliseconds at_least{0};
    std::vector<std::string> lines;  ///< lines of the service log, each after "<server> - "
};

TEST_F(LdapProxyE2eTest, SimpleBindsWaitForTheSecondFactorAndRefusalsAre49) {
    SlapdServer slapd(directory());
    test::ServiceProcess service(
        service_config(source_entry("dir", slapd.port()) +
                           source_entry("grouped", slapd.port(),
                                        std::string(", security_group_dn: '") + VPN_GROUP + "'"),
                       proxy_entry("Plain", port("Plain"), "dir") +
                           proxy_entry("Open", port("Open"), "dir", ", allow_anonymous_bind: true") +
                           proxy_entry("Grouped", port("Grouped"), "grouped")),
        3);
    auto& emulator = test::shared_emulator();
    emulator.set_user("alice", {{"outcomeDelayMs", 1500}});
    emulator.set_user("bob", {{"outcome", "deny"}});
    emulator.set_user("carol", {{"outcome", "none"}});

    const std::string invalid = "ldap_bind: Invalid credentials (49)";
    const std::vector<WhoAmI> cases = {
        {"Plain", dn_of("alice"), password_of("alice"), 0, "dn:" + dn_of("alice") + "\n", "", "alice", false, 1500ms,
         {"Received a user's (alice) bind request.", "User alice successfully completed primary authentication."}},
        {"Plain", dn_of("bob"), password_of("bob"), 49, "", invalid, "bob", false, 0ms,
         {"User bob successfully completed primary authentication."}},
        // no answer from the user: refused when the wait ends
        {"Plain", dn_of("carol"), password_of("carol"), 49, "", invalid, "carol", false, 2500ms, {}},
        // the directory's own refusal, word for word, and no second factor
        {"Plain", dn_of("dave"), "wrong", 49, "", invalid, "", true, 0ms,
         {"User dave tried to log in with incorrect credentials."}},
        {"Plain", dn_of("nobody"), "nobody-secret", 49, "", invalid, "", true, 0ms,
         {"User nobody tried to log in with incorrect credentials."}},
        {"Plain", dn_of("erin"), password_of("frank"), 49, "", invalid, "", true, 0ms, {}},
        // the access user is relayed without a second factor
        {"Plain", READER_DN, READER_PASSWORD, 0, std::string("dn:") + READER_DN + "\n", "", "", true, 0ms,
         {"Binding the access user, skipping the MFA process..."}},
        {"Plain", READER_DN, "wrong", 49, "", invalid, "", true, 0ms,
         {"Failed to bind the access user - invalid credentials."}},
        // anonymous binds: refused here, relayed where allowed
        {"Plain", "", "", 49, "", invalid, "", false, 0ms,
         {"Anonymous bind was disabled in the configuration of LDAP Proxy, bind requests require credentials. "
          "Denying access."}},
        {"Plain", dn_of("frank"), "", 49, "", invalid, "", false, 0ms, {}},
        {"Open", "", "", 0, "anonymous\n", "", "", true, 0ms, {}},
        // a name without a password is the directory's to refuse
        {"Open", dn_of("frank"), "", 53, "",
         "ldap_bind: Server is unwilling to perform (53)\n\tadditional info: unauthenticated bind (DN with no "
         "password) disallowed",
         "", true, 0ms, {}},
        {"Open", dn_of("grace"), password_of("grace"), 0, "dn:" + dn_of("grace") + "\n", "", "grace", false, 0ms, {}},
        // with a group the user is looked up: a member gets the second factor, others 53
        {"Grouped", dn_of("erin"), password_of("erin"), 0, "dn:" + dn_of("erin") + "\n", "", "erin", false, 0ms,
         {"Performing an LDAP Search..."}},
        {"Grouped", dn_of("heidi"), password_of("heidi"), 53, "", "ldap_bind: Server is unwilling to perform (53)",
         "", false, 0ms, {"Error occurred while retrieving the username from DN: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server + ": '" + c.name + "' with '" + c.password + "'");
        const std::size_t inits_before_all = mfa_inits();
        const std::size_t inits_before = c.mfa_user.empty() ? 0 : mfa_inits(c.mfa_user);
        const auto run = run_tool(whoami_argv(url_of(port(c.server)), c.name, c.password));

        EXPECT_EQ(run.result.exit_status, c.exit_status) << described(run.result) << service.log();
        EXPECT_EQ(run.result.out, c.out) << described(run.result);
        EXPECT_THAT(run.result.err, HasSubstr(c.err)) << described(run.result);
        EXPECT_GE(run.elapsed, c.at_least) << described(run.result);
        if (c.mfa_user.empty()) {
            EXPECT_EQ(mfa_inits(), inits_before_all) << test::shared_emulator().requests().dump(2);
        } else {
            EXPECT_EQ(mfa_inits(c.mfa_user), inits_before + 1) << test::shared_emulator().requests().dump(2);
        }
        if (c.as_directory) {
            const auto direct = run_tool(whoami_argv(slapd.url(), c.name, c.password));
            EXPECT_EQ(run.result.exit_status, direct.result.exit_status) << described(direct.result);
            EXPECT_EQ(run.result.out, direct.result.out);
            EXPECT_EQ(run.result.err, direct.result.err);
        }
        for (const auto& line : c.lines) {
            EXPECT_TRUE(service.log_has(c.server + " - " + line)) << line << "\n" << service.log();
        }
    }
}

// ---- one session past its bind ------------------------------------------------------------

/// A bind sent with a search and a "Who am I?" behind it, all in one write.
struct Session {
    std::string name;
    std::string password;
    int bind_code = 0;
    std::string identity;        ///< the "Who am I?" answer after the bind
    bool sees_private = false;   ///< the search returns the bound-only note
    std::chrono::milliseconds at_least{0};
};

TEST_F(LdapProxyE2eTest, RequestsBehindABindWaitForItsAnswerAndRunWithItsOutcome) {
    SlapdServer slapd(directory());
    test::ServiceProcess service(service_config(source_entry("dir", slapd.port()),
                                                proxy_entry("Plain", port("Plain"), "dir")));
    test::shared_emulator().set_user("alice", {{"outcomeDelayMs", 1500}});
    test::shared_emulator().set_user("bob", {{"outcome", "deny"}, {"outcomeDelayMs", 500}});

    const std::vector<Session> cases = {
        {dn_of("alice"), password_of("alice"), 0, "dn:" + dn_of("alice"), true, 1500ms},
        // the directory accepted bob; the proxy must not leave its session bound as him
        {dn_of("bob"), password_of("bob"), 49, "", false, 500ms},
        {dn_of("carol"), "wrong", 49, "", false, 0ms},
        {READER_DN, READER_PASSWORD, 0, std::string("dn:") + READER_DN, true, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawLdapConnection connection("127.0.0.1", port("Plain"));
        const auto start = std::chrono::steady_clock::now();
        connection.send({simple_bind(1, c.name, c.password), read_entry(2, dn_of("judy"), PRIVATE_ATTRIBUTE),
                         whoami(3)});
        const auto first = connection.receive();
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(first.has_value()) << service.log();
        EXPECT_EQ(summary(*first), "1 BindResponse " + std::to_string(c.bind_code)) << service.log();
        EXPECT_GE(waited, c.at_least);
        // nothing behind the bind overtook it; the two behind it are answered in either order
        const auto rest = connection.receive_through({2, 3});
        EXPECT_THAT(summaries(rest), UnorderedElementsAre("2 SearchResultEntry", "2 SearchResultDone 0",
                                                          "3 ExtendedResponse 0"))
            << service.log();
        EXPECT_EQ(whoami_value(rest), c.identity);
        EXPECT_EQ(entry_values(rest, PRIVATE_ATTRIBUTE),
                  c.sees_private ? std::vector<std::string>{note_of("judy")} : std::vector<std::string>{});
    }
    EXPECT_EQ(mfa_inits("carol"), 0u);
}

// ---- SASL and StartTLS on a plain listener -------------------------------------------------

TEST_F(LdapProxyE2eTest, SaslAndStartTlsAreRefusedAndTheConnectionStaysUsable) {
    SlapdServer slapd(directory());
    test::ServiceProcess service(service_config(source_entry("dir", slapd.port()),
                                                proxy_entry("Plain", port("Plain"), "dir")));
    const std::string url = url_of(port("Plain"));

    struct Case {
        std::string what;
        std::vector<std::string> argv;
        int exit_status;
        std::string out;
        std::string err;
    };
    const std::string sasl_refused =
        "ldap_sasl_interactive_bind: Authentication method not supported (7)\n\tadditional info: SASL Auth is "
        "currently not supported!";
    const std::vector<Case> cases = {
        {"SASL PLAIN",
         {"ldapwhoami", "-O", "none", "-Y", "PLAIN", "-U", "alice", "-w", password_of("alice"), "-H", url},
         7, "", sasl_refused},
        {"SASL DIGEST-MD5", {"ldapwhoami", "-Y", "DIGEST-MD5", "-U", "alice", "-w", password_of("alice"), "-H", url},
         7, "", sasl_refused},
        // StartTLS demanded: the client gives up
        {"StartTLS demanded", whoami_argv(url, READER_DN, READER_PASSWORD, {"-ZZ"}), 1, "",
         "ldap_start_tls: Server is unavailable (52)"},
        // StartTLS asked for: the client goes on in the clear on the same connection
        {"StartTLS asked for", whoami_argv(url, READER_DN, READER_PASSWORD, {"-Z"}), 0,
         std::string("dn:") + READER_DN + "\n", "ldap_start_tls: Server is unavailable (52)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = run_tool(c.argv);
        EXPECT_EQ(run.result.exit_status, c.exit_status) << described(run.result) << service.log();
        EXPECT_EQ(run.result.out, c.out) << described(run.result);
        EXPECT_THAT(run.result.err, HasSubstr(c.err)) << described(run.result);
    }
    EXPECT_TRUE(service.log_has("Plain - SASL Auth is currently not supported!")) << service.log();
    EXPECT_EQ(mfa_inits(), 0u) << test::shared_emulator().requests().dump(2);

    // after a refused SASL bind and a refused StartTLS the same connection binds and asks
    RawLdapConnection connection("127.0.0.1", port("Plain"));
    connection.send({sasl_bind(1, "PLAIN", std::string("\0alice\0", 7) + password_of("alice"))});
    const auto sasl = connection.receive_through({1});
    EXPECT_THAT(summaries(sasl), ElementsAre("1 BindResponse 7")) << service.log();
    if (!sasl.empty() && sasl[0].is<ldap::BindResponse>()) {
        EXPECT_EQ(sasl[0].as<ldap::BindResponse>().result.diagnostic_message,
                  "SASL Auth is currently not supported!");
    }
    connection.send({{2, ldap::ExtendedRequest{std::string(ldap::START_TLS_OID), std::nullopt}, {}}});
    EXPECT_THAT(summaries(connection.receive_through({2})), ElementsAre("2 ExtendedResponse 52")) << service.log();
    connection.send({simple_bind(3, READER_DN, READER_PASSWORD), whoami(4)});
    const auto after = connection.receive_through({3, 4});
    EXPECT_THAT(summaries(after), ElementsAre("3 BindResponse 0", "4 ExtendedResponse 0")) << service.log();
    EXPECT_EQ(whoami_value(after), std::string("dn:") + READER_DN);
}

// ---- the hosts whitelist -------------------------------------------------------------------

TEST_F(LdapProxyE2eTest, ClientsOutsideTheWhitelistGetUnwillingToPerformForEveryOperation) {
    SlapdServer slapd(directory());
    // clients connect from 127.0.0.1 unless they choose 127.0.0.2, the one listed
    const std::string listed = "127.0.0.2";
    test::ServiceProcess service(service_config(source_entry("dir", slapd.port()),
                                                proxy_entry("Proxy", port("Proxy"), "dir"),
                                                "hosts_whitelist: ['" + listed + "']\n"));
    const std::string url = url_of(port("Proxy"));
    test::TempDir files;
    const auto change_of = [&](const std::string& uid) {
        return files
            .write(uid + ".ldif", "dn: " + dn_of(uid) + "\nchangetype: modify\nreplace: " + PRIVATE_ATTRIBUTE +
                                      "\n" + PRIVATE_ATTRIBUTE + ": changed by " + uid + "\n")
            .string();
    };
    const auto as = [](const std::string& uid) {
        return std::vector<std::string>{"-x", "-D", dn_of(uid), "-w", password_of(uid)};
    };
    const auto tool = [&](const std::string& program, const std::vector<std::string>& bind,
                          const std::vector<std::string>& args) {
        std::vector<std::string> argv = {program, "-H", url};
        argv.insert(argv.end(), bind.begin(), bind.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };

    struct Case {
        std::string what;
        std::vector<std::string> argv;
        int listed_exit;  ///< the directory's answer for a listed client
        std::string mfa_user;
    };
    const std::vector<Case> cases = {
        {"anonymous bind", tool("ldapwhoami", {"-x"}, {}), 49, ""},
        {"user bind", tool("ldapwhoami", as("alice"), {}), 0, "alice"},
        {"search", tool("ldapsearch", {"-x", "-D", READER_DN, "-w", READER_PASSWORD}, {"-b", PEOPLE, "uid"}), 0, ""},
        {"modify", tool("ldapmodify", as("bob"), {"-f", change_of("bob")}), 0, "bob"},
        {"compare", tool("ldapcompare", as("carol"), {dn_of("carol"), "uid:carol"}), 6, "carol"},
        {"password change", tool("ldappasswd", as("dave"), {"-s", "dave-new-secret"}), 0, "dave"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto refused = run_tool(c.argv);
        EXPECT_EQ(refused.result.exit_status, 53) << described(refused.result) << service.log();
        EXPECT_THAT(refused.result.err, HasSubstr("Server is unwilling to perform (53)")) << described(refused.result);
        EXPECT_EQ(mfa_inits(), 0u) << test::shared_emulator().requests().dump(2);
    }
    EXPECT_TRUE(service.log_has("Proxy - Dropping packet from host: 127.0.0.1. Host not found in the hosts whitelist."))
        << service.log();
    // the directory saw no change
    EXPECT_THAT(read_as_root(slapd, dn_of("bob"), {PRIVATE_ATTRIBUTE}), HasSubstr(note_of("bob")));
    EXPECT_EQ(run_tool(whoami_argv(slapd.url(), dn_of("dave"), password_of("dave"))).result.exit_status, 0);

    // the same programs from the listed address get the directory's answers
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what + " from " + listed);
        const auto run = run_tool(c.argv, from_address(listed));
        EXPECT_EQ(run.result.exit_status, c.listed_exit) << described(run.result) << service.log();
        if (!c.mfa_user.empty()) {
            EXPECT_EQ(mfa_inits(c.mfa_user), 1u);
        }
    }
    EXPECT_EQ(service.log_count("Dropping packet from host: " + listed), 0u) << service.log();
    EXPECT_THAT(read_as_root(slapd, dn_of("bob"), {PRIVATE_ATTRIBUTE}), HasSubstr("changed by bob"));

    // without a bind first: each request is answered with a response of its own type
    const ldap::ModifyRequest modify{dn_of("erin"),
                                     {{ldap::ModifyOperation::Replace, {PRIVATE_ATTRIBUTE, {"changed"}}}}};
    const ldap::AddRequest add{"uid=intruder," + std::string(PEOPLE),
                               {{"objectClass", {"inetOrgPerson"}},
                                {"uid", {"intruder"}},
                                {"cn", {"x"}},
                                {"sn", {"x"}}}};
    const std::vector<ldap::LdapMessage> requests = {
        read_entry(1, dn_of("erin"), "uid"),
        {2, modify, {}},
        {3, add, {}},
        {4, ldap::DelRequest{dn_of("frank")}, {}},
        {5, ldap::ModifyDnRequest{dn_of("grace"), "uid=moved", true, std::nullopt}, {}},
        {6, ldap::CompareRequest{dn_of("erin"), "uid", "erin"}, {}},
        whoami(7),
        simple_bind(8, READER_DN, READER_PASSWORD),
    };
    RawLdapConnection outsider("127.0.0.1", port("Proxy"));
    outsider.send(requests);
    EXPECT_THAT(summaries(outsider.receive_through({1, 2, 3, 4, 5, 6, 7, 8})),
                ElementsAre("1 SearchResultDone 53", "2 ModifyResponse 53", "3 AddResponse 53", "4 DelResponse 53",
                            "5 ModifyDNResponse 53", "6 CompareResponse 53", "7 ExtendedResponse 53",
                            "8 BindResponse 53"))
        << service.log();
    // from the listed address the directory answers each: anonymous clients may read and compare, not write
    RawLdapConnection insider("127.0.0.1", port("Proxy"), listed);
    insider.send({requests.begin(), requests.end() - 1});
    EXPECT_THAT(summaries(insider.receive_through({1, 2, 3, 4, 5, 6, 7})),
                UnorderedElementsAre("1 SearchResultEntry", "1 SearchResultDone 0", "2 ModifyResponse 8",
                                     "3 AddResponse 8", "4 DelResponse 8", "5 ModifyDNResponse 8",
                                     "6 CompareResponse 6", "7 ExtendedResponse 0"))
        << service.log();
    // slapd drops the requests still open when a bind comes: the bind goes alone
    insider.send({requests.back()});
    EXPECT_THAT(summaries(insider.receive_through({8})), ElementsAre("8 BindResponse 0")) << service.log();
    EXPECT_THAT(read_as_root(slapd, dn_of("erin"), {PRIVATE_ATTRIBUTE}), HasSubstr(note_of("erin")));
    EXPECT_THAT(read_as_root(slapd, dn_of("frank"), {"uid"}), HasSubstr("uid: frank"));
    EXPECT_THAT(read_as_root(slapd, dn_of("grace"), {"uid"}), HasSubstr("uid: grace"));
    EXPECT_THAT(read_as_root(slapd, "uid=intruder," + std::string(PEOPLE), {"uid"}), HasSubstr("exit 32"));
}

// ---- operations as the bound user ----------------------------------------------------------

TEST_F(LdapProxyE2eTest, ModifyCompareAndPasswordChangeRunAsTheApprovedUser) {
    SlapdServer slapd(directory());
    test::ServiceProcess service(service_config(source_entry("dir", slapd.port()),
                                                proxy_entry("Plain", port("Plain"), "dir")));
    test::TempDir files;
    const auto change_of = [&](const std::string& uid, const std::string& value) {
        return files
            .write("change-" + uid + ".ldif", "dn: " + dn_of(uid) + "\nchangetype: modify\nreplace: " +
                                                  PRIVATE_ATTRIBUTE + "\n" + PRIVATE_ATTRIBUTE + ": " + value + "\n")
            .string();
    };
    const std::string judy_note = std::string(PRIVATE_ATTRIBUTE) + ":" + note_of("judy");

    struct Case {
        std::string what;
        std::string uid;  ///< who binds, a user of their own per case
        std::string program;
        std::vector<std::string> args;
        int exit_status;
        std::string out;  ///< part of the standard output
        std::string err;  ///< part of the standard error
    };
    const std::vector<Case> cases = {
        {"own note changed", "alice", "ldapmodify", {"-f", change_of("alice", "changed by alice")}, 0,
         "modifying entry \"" + dn_of("alice") + "\"", ""},
        // only a user's own entry is theirs to write
        {"another user's note", "bob", "ldapmodify", {"-f", change_of("carol", "changed by bob")}, 50, "",
         "Insufficient access (50)"},
        // anonymous clients may not compare notes; bound users may
        {"note compared", "carol", "ldapcompare", {dn_of("judy"), judy_note}, 6, "TRUE", ""},
        {"note compared, no match", "dave", "ldapcompare",
         {dn_of("judy"), std::string(PRIVATE_ATTRIBUTE) + ":other"}, 5, "FALSE", ""},
        {"own password changed", "erin", "ldappasswd", {"-s", "erin-new-secret"}, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {c.program, "-x", "-H", url_of(port("Plain")), "-D", dn_of(c.uid),
                                         "-w",      password_of(c.uid)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = run_tool(argv);
        EXPECT_EQ(run.result.exit_status, c.exit_status) << described(run.result) << service.log();
        EXPECT_THAT(run.result.out, HasSubstr(c.out)) << described(run.result);
        EXPECT_THAT(run.result.err, HasSubstr(c.err)) << described(run.result);
        // the program's bind went through the second factor
        EXPECT_EQ(mfa_inits(c.uid), 1u) << test::shared_emulator().requests().dump(2);
    }
    // an anonymous compare of the note is refused by the directory itself
    const auto anonymous =
        run_tool({"ldapcompare", "-x", "-H", slapd.url(), dn_of("judy"), judy_note});
    EXPECT_NE(anonymous.result.exit_status, 6) << described(anonymous.result);

    const std::string alice = read_as_root(slapd, dn_of("alice"), {PRIVATE_ATTRIBUTE, "modifiersName"});
    EXPECT_EQ(ldif_values(alice, PRIVATE_ATTRIBUTE), std::vector<std::string>{"changed by alice"}) << alice;
    EXPECT_EQ(ldif_values(alice, "modifiersName"), std::vector<std::string>{dn_of("alice")}) << alice;
    EXPECT_EQ(ldif_values(read_as_root(slapd, dn_of("carol"), {PRIVATE_ATTRIBUTE}), PRIVATE_ATTRIBUTE),
              std::vector<std::string>{note_of("carol")});
    // the new password is the directory's now
    EXPECT_EQ(run_tool(whoami_argv(slapd.url(), dn_of("erin"), "erin-new-secret")).result.exit_status, 0);
    EXPECT_EQ(run_tool(whoami_argv(slapd.url(), dn_of("erin"), password_of("erin"))).result.exit_status, 49);
}

// ---- many entries -------------------------------------------------------------------------

TEST_F(LdapProxyE2eTest, LargeAndPagedSearchesReturnEveryEntry) {
    SlapdServer slapd(directory(true));
    test::ServiceProcess service(service_config(source_entry("dir", slapd.port()),
                                                proxy_entry("Plain", port("Plain"), "dir")));

    struct Case {
        std::string what;
        std::vector<std::string> extra;
    };
    const std::vector<Case> cases = {
        {"one search", {}},
        {"pages of 50", {"-E", "pr=50/noprompt"}},
        {"pages of 7", {"-E", "pr=7/noprompt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto argv_for = [&](const std::string& url) {
            std::vector<std::string> argv = {"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", url, "-D",
                                             READER_DN,    "-w", READER_PASSWORD, "-b", MANY, "-s", "one"};
            argv.insert(argv.end(), c.extra.begin(), c.extra.end());
            argv.insert(argv.end(), {"(objectClass=inetOrgPerson)", "uid", "mail"});
            return argv;
        };
        const auto proxied = run_tool(argv_for(url_of(port("Plain"))));
        const auto direct = run_tool(argv_for(slapd.url()));
        ASSERT_EQ(proxied.result.exit_status, 0) << described(proxied.result) << service.log();
        EXPECT_EQ(ldif_values(proxied.result.out, "uid").size(), static_cast<std::size_t>(MANY_ENTRIES));
        EXPECT_EQ(ldif_values(proxied.result.out, "mail").size(), static_cast<std::size_t>(MANY_ENTRIES));
        // the directory's answer, entry for entry
        EXPECT_EQ(proxied.result.out, direct.result.out);
    }
}

// ---- TLS listeners ------------------------------------------------------------------------

TEST_F(LdapProxyE2eTest, StartTlsAndLdapsListenersRunTheSecondFactor) {
    SlapdOptions options = directory();
    // nothing, not even a bind, without TLS: a bind that succeeds went over TLS to the directory
    options.database_config.insert(options.database_config.begin(),
                                   "access to *\n  by tls_ssf=1 +0 break\n  by * none");
    SlapdServer slapd(options);
    test::TempDir files;
    const test::TempDir trusted;
    trusted.write("directory-ca.pem", slapd.ca_cert_pem());
    // the listeners have a CA of their own, which the clients trust
    const auto pki = test::make_test_pki("DNS:localhost,IP:127.0.0.1");
    const auto client_ca = files.write("proxy-ca.pem", pki.ca_cert).string();
    const auto cert = files.write("proxy.pem", pki.server_cert).string();
    const auto key = files.write("proxy.key", pki.server_key).string();
    const auto locked_key = files.write("proxy-locked.key", test::encrypt_key_pem(pki.server_key, "key-pass")).string();
    const std::string checked =
        ", ca_certs_dir_path: '" + trusted.path().string() + "', tls_verify_hostname: localhost";

    test::ServiceProcess service(
        service_config(source_entry("starttls", slapd.port(), ", transport_type: starttls" + checked) +
                           source_entry("ldaps", slapd.ldaps_port(), ", transport_type: ssl" + checked),
                       proxy_entry("StartTls", port("StartTls"), "starttls",
                                   ", cert_path: '" + cert + "', pkey_path: '" + key + "'") +
                           proxy_entry("Ldaps", port("Ldaps"), "ldaps",
                                       ", cert_path: '" + cert + "', pkey_path: '" + locked_key +
                                           "', pkey_password: key-pass")),
        2);
    test::shared_emulator().set_user("bob", {{"outcome", "deny"}});
    test::shared_emulator().set_user("dave", {{"outcome", "deny"}});
    test::shared_emulator().set_user("alice", {{"outcomeDelayMs", 1000}});

    struct Case {
        std::string url;
        std::vector<std::string> extra;
        std::string uid;
        std::string password;
        int exit_status;
        std::string out;
        std::string err;
        std::chrono::milliseconds at_least{0};
        bool mfa = true;
    };
    const std::string starttls = url_of(port("StartTls"));
    const std::string ldaps = url_of(port("Ldaps"), "ldaps");
    const std::string invalid = "ldap_bind: Invalid credentials (49)";
    const std::vector<Case> cases = {
        {starttls, {"-ZZ"}, "alice", password_of("alice"), 0, "dn:" + dn_of("alice") + "\n", "", 1000ms},
        {starttls, {"-ZZ"}, "bob", password_of("bob"), 49, "", invalid},
        {starttls, {"-ZZ"}, "carol", "wrong", 49, "", invalid, 0ms, false},
        {ldaps, {}, "erin", password_of("erin"), 0, "dn:" + dn_of("erin") + "\n", ""},
        {ldaps, {}, "dave", password_of("dave"), 49, "", invalid},
        {ldaps, {}, "frank", "wrong", 49, "", invalid, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.uid);
        const std::size_t inits_before = mfa_inits(c.uid);
        const auto run = run_tool(whoami_argv(c.url, dn_of(c.uid), c.password, c.extra), trusting(client_ca));
        EXPECT_EQ(run.result.exit_status, c.exit_status) << described(run.result) << service.log();
        EXPECT_EQ(run.result.out, c.out) << described(run.result);
        EXPECT_THAT(run.result.err, HasSubstr(c.err)) << described(run.result);
        EXPECT_GE(run.elapsed, c.at_least);
        EXPECT_EQ(mfa_inits(c.uid), inits_before + (c.mfa ? 1 : 0)) << test::shared_emulator().requests().dump(2);
    }
    // a client that does not trust the listener's CA gets nowhere
    const auto stranger =
        run_tool(whoami_argv(ldaps, dn_of("grace"), password_of("grace")), trusting(slapd.ca_cert_path()));
    EXPECT_NE(stranger.result.exit_status, 0) << described(stranger.result);
    EXPECT_EQ(mfa_inits("grace"), 0u);
}

// ---- directories that cannot be reached ----------------------------------------------------

TEST_F(LdapProxyE2eTest, AnUnreachableDirectoryAnswersBindsWith52AndTheNextSourceServes) {
    SlapdServer slapd(directory());
    const std::uint16_t closed = test::free_tcp_port();
    test::ServiceProcess service(service_config(source_entry("closed", closed) + source_entry("live", slapd.port()),
                                                proxy_entry("Down", port("Down"), "closed") +
                                                    proxy_entry("FailOver", port("FailOver"), "closed,live")),
                                 2);
    const std::string closed_line = "Connection to 127.0.0.1:" + std::to_string(closed) + " failed.";

    struct Case {
        std::string server;
        int attempts;  ///< connections made one after the other, each with the same outcome
        int exit_status;
        std::string out;
        std::string err;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        // the directory's failure may be known before the client's bind arrives, or after: both get 52
        {"Down", 5, 52, "", "ldap_bind: Server is unavailable (52)",
         {closed_line, "All auth sources servers are unavailable.",
          "Unable to connect to the proxied LDAP server: LdapProxyException: All auth sources are unavailable."}},
        {"FailOver", 1, 0, "dn:" + dn_of("alice") + "\n", "",
         {closed_line, "Successfully connected to 127.0.0.1:" + std::to_string(slapd.port())}},
    };
    for (const auto& c : cases) {
        for (int attempt = 1; attempt <= c.attempts; ++attempt) {
            SCOPED_TRACE(c.server + ", connection " + std::to_string(attempt));
            const auto run = run_tool(whoami_argv(url_of(port(c.server)), dn_of("alice"), password_of("alice")));
            EXPECT_EQ(run.result.exit_status, c.exit_status) << described(run.result) << service.log();
            EXPECT_EQ(run.result.out, c.out) << described(run.result);
            EXPECT_THAT(run.result.err, HasSubstr(c.err)) << described(run.result);
        }
        for (const auto& line : c.lines) {
            EXPECT_TRUE(service.log_has(c.server + " - " + line)) << line << "\n" << service.log();
        }
    }
    EXPECT_EQ(mfa_inits("alice"), 1u);

    // the bind is answered, then the connection closes, whether it came at once or a little later
    for (const auto delay : {0ms, 300ms}) {
        SCOPED_TRACE("bind sent " + std::to_string(delay.count()) + " ms after connecting");
        RawLdapConnection connection("127.0.0.1", port("Down"));
        std::this_thread::sleep_for(delay);
        connection.send({simple_bind(1, dn_of("bob"), password_of("bob"))});
        EXPECT_THAT(summaries(connection.receive_through({1})), ElementsAre("1 BindResponse 52"))
            << service.log();
        EXPECT_TRUE(connection.closed_by_peer());
    }
    EXPECT_EQ(mfa_inits("bob"), 0u);
}

// ---- start-up failures ---------------------------------------------------------------------

TEST_F(LdapProxyE2eTest, UnusableTlsFilesOrATakenPortStopTheServiceWithStatus1) {
    test::TempDir files;
    const auto pki = test::make_test_pki("DNS:localhost,IP:127.0.0.1");
    const auto other = test::make_test_pki("DNS:localhost,IP:127.0.0.1");
    const std::string cert = files.write("proxy.pem", pki.server_cert).string();
    const std::string key = files.write("proxy.key", pki.server_key).string();
    const std::string other_key = files.write("other.key", other.server_key).string();
    const std::string locked_key = files.write("locked.key", test::encrypt_key_pem(pki.server_key, "right")).string();
    const std::string missing_cert = (files.path() / "missing.pem").string();
    const std::string missing_key = (files.path() / "missing.key").string();
    const TakenPort taken;
    const std::string tls_source = source_entry("dir", test::free_tcp_port(), ", transport_type: starttls");
    const std::string plain_source = source_entry("dir", test::free_tcp_port());
    const std::string key_error_tail =
        ". Make sure the file exists and is in correct `.pem` format. If it's encrypted, remember to provide the "
        "correct password in the config file or none if it's not.";

    struct Case {
        std::string what;
        std::string source;
        std::uint16_t port;
        std::string extra;
        std::string error;  ///< the one error line of the server "Broken"; its start when `error_end` is given
        std::string error_end = {};
    };
    const std::vector<Case> cases = {
        {"missing certificate", tls_source, test::free_tcp_port(),
         ", cert_path: '" + missing_cert + "', pkey_path: '" + key + "'",
         "Failed to load the certificate: " + missing_cert +
             ". Make sure the file exists and is in correct `.pem` format."},
        {"key of another certificate", tls_source, test::free_tcp_port(),
         ", cert_path: '" + cert + "', pkey_path: '" + other_key + "'",
         "Invalid SSL configuration. Make sure that your certificate and private key are valid and matching "
         "each other. Error was: SSLError: key values mismatch"},
        {"missing key", tls_source, test::free_tcp_port(),
         ", cert_path: '" + cert + "', pkey_path: '" + missing_key + "'",
         "Failed to load the private key: " + missing_key + key_error_tail},
        {"wrong key password", tls_source, test::free_tcp_port(),
         ", cert_path: '" + cert + "', pkey_path: '" + locked_key + "', pkey_password: wrong",
         "Failed to load the private key: " + locked_key + key_error_tail},
        // the kind and text of the failure, as an operator reads them
        {"port taken", plain_source, taken.port(), "",
         "Error occurred while starting LDAP Proxy: CannotListenError: Couldn't listen on ",
         ":" + std::to_string(taken.port()) + ": Address already in use."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir config, logs;
        config.write("config.yaml", service_config(c.source, proxy_entry("Broken", c.port, "dir", c.extra)));
        test::ProcessOptions options;
        options.env["KORVEL_VERIFY_SSL"] = "false";
        const auto result = test::run_process({(test::build_root() / "bin" / "korvelauthproxy").string(),
                                               "--config-dir-path", config.path().string(), "--logs-dir-path",
                                               logs.path().string()},
                                              30s, options);
        const std::string log = test::read_file(logs.path() / "korvel-authproxy.log");
        EXPECT_EQ(result.exit_status, 1) << described(result) << log;
        const auto errors = messages_of(log, " - ERROR   - Broken - ");
        if (c.error_end.empty()) {
            EXPECT_THAT(errors, ElementsAre(c.error)) << log;
        } else {
            ASSERT_EQ(errors.size(), 1u) << log;
            EXPECT_TRUE(errors[0].starts_with(c.error)) << errors[0];
            EXPECT_TRUE(errors[0].ends_with(c.error_end)) << errors[0];
            // a kind an operator can read, not the name of a library's exception wrapper
            EXPECT_THAT(errors[0], Not(HasSubstr("wrapexcept"))) << errors[0];
        }
        EXPECT_THAT(log, Not(HasSubstr("Started listening on"))) << log;
    }
}

// ---- metrics ----------------------------------------------------------------------------

/// The value of one sample of the service's /metrics, or -1 when absent.
double scraped(std::uint16_t metrics_port, const std::string& series) {
    const auto result = test::run_process(
        {"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics"}, 20s);
    const std::string text = "\n" + result.out;
    const auto at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

TEST_F(LdapProxyE2eTest, MetricsCountHeldBackBindsAndConnections) {
    if (test::run_process({"curl", "--version"}, 10s).exit_status != 0) GTEST_SKIP() << "curl is not installed";
    SlapdServer slapd(directory());
    const std::uint16_t metrics_port = test::free_tcp_port();
    test::ServiceProcess service(service_config(source_entry("dir", slapd.port()),
                                                proxy_entry("Plain", port("Plain"), "dir"),
                                                "metrics:\n  port: " + std::to_string(metrics_port) + "\n"));
    test::shared_emulator().set_user("bob", {{"outcome", "deny"}});

    EXPECT_EQ(run_tool(whoami_argv(url_of(port("Plain")), dn_of("alice"), password_of("alice"))).result.exit_status, 0);
    EXPECT_EQ(run_tool(whoami_argv(url_of(port("Plain")), dn_of("bob"), password_of("bob"))).result.exit_status, 49);
    // the directory's own refusal holds nothing back
    EXPECT_EQ(run_tool(whoami_argv(url_of(port("Plain")), dn_of("dave"), "wrong")).result.exit_status, 49);

    const std::string server = "{server=\"Plain\"}";
    EXPECT_EQ(scraped(metrics_port, "korvel_ldap_connections_accepted_total" + server), 3) << service.log();
    EXPECT_EQ(scraped(metrics_port, "korvel_requests_total" + server), 2);
    EXPECT_EQ(scraped(metrics_port, "korvel_responses_total{server=\"Plain\",result=\"accept\"}"), 1);
    EXPECT_EQ(scraped(metrics_port, "korvel_responses_total{server=\"Plain\",result=\"reject\"}"), 1);
    EXPECT_EQ(scraped(metrics_port, "korvel_second_factor_total{server=\"Plain\",outcome=\"approved\"}"), 1);
    EXPECT_EQ(scraped(metrics_port, "korvel_second_factor_total{server=\"Plain\",outcome=\"denied\"}"), 1);
    EXPECT_EQ(scraped(metrics_port, "korvel_logins_in_flight" + server), 0);
    EXPECT_EQ(scraped(metrics_port, "korvel_listener_up" + server), 1);
    // the clients have gone; their connections close as the service notices
    test::wait_until([&] { return scraped(metrics_port, "korvel_open_connections" + server) == 0; });
    EXPECT_EQ(scraped(metrics_port, "korvel_open_connections" + server), 0);
}

}  // namespace
}  // namespace korvel
