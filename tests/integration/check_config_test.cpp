// korvelauthproxy --check-config: the configuration loaded and wired as
// start-up does, with start-up's own error lines, but no port opened, nothing
// sent to the MFA service and no log file written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

using test::read_file;
using test::run_process;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built program as a child process and judges it by exit status, output and the files it
// leaves. The YAML helpers below each return one piece of a configuration, and the tests join the
// pieces into a whole file. A CheckRun owns the directories for one configuration; the file has to
// be written there before check() or start_up_log() runs, since both only pass the directory on.
// HeldPort sockets play the MFA service and the directory, or occupy a port the program would
// need, and tell afterwards whether anything reached them.
std::string proxy_binary() { return (test::build_root() / "bin" / "korvelauthproxy").string(); }

/// A loopback socket the test holds: a TCP listener (whose backlog keeps any
/// connection made to it, also after the connecting process has ended) or a
/// bound UDP socket.
class HeldPort {
public:
    // The address starts zeroed, so bind() gets port 0 and the kernel picks a free port. That port
    // stays taken until the object is destroyed, so no other process can claim it while a test
    // relies on it.
    explicit HeldPort(int type) {
        fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Passed by value to bind() and then by pointer to getsockname(), which needs the buffer
        // size on entry and overwrites it with the size of the address it returns.
        socklen_t length = sizeof address;
        // The steps rely on short-circuit order: bind first, listen only for a TCP socket, since a
        // UDP socket cannot listen, and getsockname last, because the port the kernel chose is
        // known only after the bind.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            (type == SOCK_STREAM && ::listen(fd_, 16) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            // A destructor does not run for an object whose constructor threw, so the descriptor
            // has to be closed before this throw or it would leak.
            throw std::runtime_error("cannot hold a port");
        }
        // getsockname() gives the port in network byte order; the tests need it in host order to
        // print it into YAML.
        port_ = ntohs(address.sin_port);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~HeldPort() { ::close(fd_); }
    // The object owns its descriptor. A copy would close the same number a second time, by when it
    // could already belong to another socket.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::uint16_t port() const { return port_; }
    /// Whether anyone connected to the listener (or sent a datagram).
    bool contacted() const {
        char byte;
        // The socket is non-blocking, so this returns at once when nobody has connected. A waiting
        // connection is taken off the queue and closed, which means a true answer uses it up and a
        // second call may say false.
        const int accepted = ::accept(fd_, nullptr, nullptr);
        if (accepted >= 0) {
            ::close(accepted);
            return true;
        }
        // Reached for a UDP socket, where accept() fails, and for a listener without connections,
        // where recv() fails too and the answer is false. The comparison includes 0 because an
        // empty datagram gives a length of 0 and is still a contact.
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

/// One configuration checked with --check-config, and the same one started
/// as the service.
struct CheckRun {
    // Both directories are new for each CheckRun, so one case cannot see the configuration or log
    // files of another.
    TempDir config;
    TempDir logs;

    // The extra arguments go behind the fixed ones. The log directory is named on the command line
    // so that a log file written by mistake would land in the logs member, where the tests look
    // for it.
    test::ProcessResult check(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv{proxy_binary(), "--check-config", "--config-dir-path", config.path().string(),
                                      "--logs-dir-path", logs.path().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        test::ProcessOptions options;
        // These variables are removed from the child's environment so that the outcome does not
        // depend on the shell or service manager the tests were started from.
        options.unset_env = {"NOTIFY_SOCKET", "KORVEL_VERIFY_SSL", "KORVEL_DEV_DEBUG", "HTTP_PROXY", "HTTPS_PROXY"};
        return run_process(argv, std::chrono::seconds(30), options);
    }
    /// The service started with the same configuration; its log.
    std::string start_up_log() const {
        // A directory of its own keeps the logs member as check() left it. It is deleted on
        // return, so the log is read into the returned string first. The exit status is not looked
        // at; callers use this with configurations that are expected to end start-up by
        // themselves.
        TempDir service_logs;
        run_process({proxy_binary(), "--config-dir-path", config.path().string(), "--logs-dir-path",
                     service_logs.path().string()},
                    std::chrono::seconds(30));
        return read_file(service_logs.path() / "korvel-authproxy.log");
    }
};

// Ends with a newline and starts at the left margin, so further top-level sections can be appended
// directly. The address is https, but a HeldPort behind it speaks no TLS: the connection attempt
// alone is what contacted() reports.
std::string korvel_section(std::uint16_t api_port) {
    return "korvel:\n  api_server: https://127.0.0.1:" + std::to_string(api_port) +
           "\n  system_token: tok\n  secret_key: sec\n";
}

// One list item; the caller writes the proxy_servers heading. The port is an int so that 70000
// reaches the YAML unchanged, where a 16-bit parameter would turn it into 4464. The extra text is
// placed inside the braces and so must begin with a comma. The methods are quoted because the
// comma in push,email would otherwise end the value.
std::string radius_server(int port, const std::string& extra = "", const std::string& methods = "push") {
    return "  - {type: RADIUS, name: Radius-1, ip: 127.0.0.1, port: " + std::to_string(port) +
           ", radius_secret: radius-s3cret, mode: nocred, auth_method: '" + methods + "'" + extra + "}\n";
}

// The name dir is what ldap_server() and the directory_sync sections refer to, so a configuration
// using either needs this item under auth_sources. The DNs are quoted since their commas would
// split the flow mapping.
std::string ldap_source(std::uint16_t port, const std::string& extra = "") {
    return "  - {type: LDAP, name: dir, ip: 127.0.0.1, port: " + std::to_string(port) +
           ", search_dn: 'dc=corp,dc=example', access_user_dn: 'cn=reader,dc=corp,dc=example', "
           "access_user_password: reader-pw" + extra + "}\n";
}

// Names the source dir and therefore takes its transport from there: with an ssl or starttls
// source the extra text has to supply cert_path and pkey_path. The int port again allows a value
// above 65535.
std::string ldap_server(int port, const std::string& extra = "") {
    return "  - {type: LDAP, name: Ldap-1, ip: 127.0.0.1, port: " + std::to_string(port) +
           ", auth_source: dir, auth_method: push" + extra + "}\n";
}

// The held sockets outlive the loop, and contact is asked for after each case, so a connection is
// reported under the trace of the case that made it.
TEST(CheckConfig, ValidConfigurationsPrintTheSummaryAndTouchNothing) {
    // Certificate and key come from the same set, so the check that they match passes; the fault
    // test below mixes two sets to make it fail.
    const auto pki = test::make_test_pki("DNS:localhost");
    TempDir files;
    const std::string cert = files.write("proxy.pem", pki.server_cert).string();
    const std::string key = files.write("proxy.key", pki.server_key).string();

    // the ports the servers would listen on are taken, and the MFA address and
    // the directory are listeners of the test: a check that listened, announced
    // itself or logged in would fail or be seen
    const HeldPort api(SOCK_STREAM), directory(SOCK_STREAM);
    // The socket types follow the protocols: RADIUS is served over UDP and LDAP over TCP, and only
    // a socket of the same kind blocks the bind.
    const HeldPort radius_port(SOCK_DGRAM), ldap_port(SOCK_STREAM);

    struct Case {
        std::string what;
        std::string yaml;
        std::string servers;  ///< type and methods of each server in the summary
    };
    // The expected servers are in configuration order, and push,email is expected split into two
    // array elements. The last case has no proxy_servers section at all and still has to give an
    // empty array rather than a missing key.
    const std::vector<Case> cases = {
        {"RADIUS server", korvel_section(api.port()) + "proxy_servers:\n" + radius_server(radius_port.port()),
         R"([{"type": "RADIUS", "auth_methods": ["push"]}])"},
        {"RADIUS and StartTLS LDAP servers with a certificate and its key",
         korvel_section(api.port()) + "auth_sources:\n" +
             ldap_source(directory.port(), ", transport_type: starttls, tls_verify_hostname: localhost") +
             "proxy_servers:\n" + radius_server(radius_port.port(), "", "push,email") +
             ldap_server(ldap_port.port(), ", cert_path: '" + cert + "', pkey_path: '" + key + "'"),
         R"([{"type": "RADIUS", "auth_methods": ["push", "email"]}, {"type": "LDAP", "auth_methods": ["push"]}])"},
        {"directory synchronisation only",
         korvel_section(api.port()) + "auth_sources:\n" + ldap_source(directory.port()) +
             "directory_sync:\n  enabled: true\n  auth_source: dir\n  group_dns: ['cn=vpn,dc=corp,dc=example']\n",
         "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CheckRun run;
        run.config.write("config.yaml", c.yaml);
        const auto result = run.check();
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("The configuration in " + run.config.path().string() + " is valid.\n"));
        // The position is asserted before use: with npos, adding 23 would wrap round to 22 and the
        // parser would be handed unrelated text.
        const auto at = result.out.find("Configuration summary:\n");
        ASSERT_NE(at, std::string::npos) << result.out;
        // the summary start-up sends to the MFA service, here with only the keys the test sets
        const auto summary = nlohmann::json::parse(result.out.substr(at + 23), nullptr, false);
        ASSERT_TRUE(summary.is_object()) << result.out;
        // Each server is reduced to its type and methods, so other keys in the summary can change
        // without touching this test. A server lacking one of the two makes at() throw, which
        // fails the test.
        auto servers = nlohmann::json::array();
        for (const auto& server : summary.at("proxy_servers")) {
            servers.push_back({{"type", server.at("type")}, {"auth_methods", server.at("auth_methods")}});
        }
        EXPECT_EQ(servers, nlohmann::json::parse(c.servers));
        // Both secrets are looked for in the two streams together: radius-s3cret is set by
        // radius_server() and reader-pw by ldap_source().
        EXPECT_THAT(result.out + result.err, Not(HasSubstr("radius-s3cret")));
        EXPECT_THAT(result.out + result.err, Not(HasSubstr("reader-pw")));
        EXPECT_THAT(result.err, Not(HasSubstr("Started listening")));
        EXPECT_THAT(result.err, Not(HasSubstr("Starting Korvel Authentication Proxy")));
        EXPECT_TRUE(std::filesystem::is_empty(run.logs.path())) << "a log file was written";
        EXPECT_FALSE(api.contacted()) << "the MFA service was contacted";
        EXPECT_FALSE(directory.contacted()) << "the directory was contacted";
    }
}

// Each faulty configuration is run twice, first through the check and then as the service, and
// both have to report the same error line.
TEST(CheckConfig, FaultsEndWithStatusOneAndStartUpsOwnLine) {
    const auto pki = test::make_test_pki("DNS:localhost");
    // A second set for the same host name. Its key is valid in itself but belongs to another
    // certificate, so only the comparison of the pair can fail.
    const auto other = test::make_test_pki("DNS:localhost");
    TempDir files;
    const std::string cert = files.write("proxy.pem", pki.server_cert).string();
    const std::string other_key = files.write("other.key", other.server_key).string();
    // The directory exists but nothing is written under this name, while the key next to it is
    // real, so the certificate is the only thing that cannot be loaded.
    const std::string missing_cert = (files.path() / "missing.pem").string();
    const std::string key = files.write("proxy.key", pki.server_key).string();
    const HeldPort api(SOCK_STREAM);
    const std::string korvel = korvel_section(api.port());
    // With an ssl source the LDAP server needs its own certificate and key, which is what the
    // three certificate cases depend on. No test socket listens on the source's port.
    const std::string tls_source = "auth_sources:\n" + ldap_source(test::free_tcp_port(), ", transport_type: ssl");

    struct Case {
        std::string what;
        std::string yaml;  ///< empty: no configuration file
        std::string line;  ///< the error line, after " - ERROR   - "
    };
    // The lines are matched as substrings, so an entry may stop where the text varies. The first
    // one ends at the opening bracket, and the one for an unreadable value ends before the detail
    // that follows it.
    const std::vector<Case> cases = {
        {"no configuration file", "",
         "Invalid configuration: Both config.json and config.yaml files are missing in config/ directory ("},
        {"nothing to serve", korvel,
         "Invalid configuration: You have to provide at least one server in the proxy_servers section or set up a "
         "directory_sync section in the configuration!"},
        {"no korvel section", "log: {}\n", "Invalid configuration: Section `korvel` is missing in the configuration file!"},
        {"unknown secret source", korvel + "global:\n  secret_source: ENV\n",
         "Invalid configuration: Unknown secret source: 'ENV'. Valid options are: ['plain', 'env', 'winvault']"},
        {"secret from a variable that is not set",
         "korvel:\n  api_server: https://127.0.0.1:" + std::to_string(api.port()) +
             "\n  system_token: KORVEL_CHECK_UNSET\n  secret_key: KORVEL_CHECK_UNSET\n"
             "global:\n  secret_source: env\nproxy_servers:\n" + radius_server(test::free_udp_port()),
         "Invalid configuration: Environment variable 'KORVEL_CHECK_UNSET' not set for secret."},
        {"bad whitelist", korvel + "hosts_whitelist: [not a host]\nproxy_servers:\n" + radius_server(1812),
         "Invalid configuration: Invalid host: not a host in the hosts_whitelist section."},
        {"unreadable value", korvel + "log:\n  debug: 'maybe'\n", "Error occurred while reading configuration file. "},
        {"server naming a missing korvel section",
         korvel + "proxy_servers:\n" + radius_server(test::free_udp_port(), ", korvel_section: korvel3"),
         "Invalid configuration: Unable to find `korvel3` in the configuration!"},
        {"directory sync naming a missing korvel section",
         korvel + "auth_sources:\n" + ldap_source(test::free_tcp_port()) +
             "directory_sync:\n  enabled: true\n  auth_source: dir\n  korvel_section: korvel2\n"
             "  group_dns: ['cn=vpn,dc=corp,dc=example']\n",
         "Invalid configuration: Unable to find `korvel2` in the configuration!"},
        {"bad custom filter",
         korvel + "auth_sources:\n" + ldap_source(test::free_tcp_port(), ", custom_filter: '(uid='") +
             "proxy_servers:\n" + ldap_server(test::free_tcp_port()),
         "Invalid configuration: Invalid custom filter provided for an LDAP auth source: (uid="},
        {"missing server certificate",
         korvel + tls_source + "proxy_servers:\n" +
             ldap_server(test::free_tcp_port(), ", cert_path: '" + missing_cert + "', pkey_path: '" + key + "'"),
         "Ldap-1 - Failed to load the certificate: " + missing_cert +
             ". Make sure the file exists and is in correct `.pem` format."},
        {"key of another certificate",
         korvel + tls_source + "proxy_servers:\n" +
             ldap_server(test::free_tcp_port(), ", cert_path: '" + cert + "', pkey_path: '" + other_key + "'"),
         "Ldap-1 - Invalid SSL configuration. Make sure that your certificate and private key are valid and matching "
         "each other. Error was: SSLError: key values mismatch"},
        {"RADIUS port out of range", korvel + "proxy_servers:\n" + radius_server(70000),
         "Unexpected error occurred while starting the app: ConfigException('Invalid port: 70000 for the RADIUS proxy "
         "server Radius-1. The port must be between 1 and 65535.')"},
        {"LDAP port out of range",
         korvel + "auth_sources:\n" + ldap_source(test::free_tcp_port()) + "proxy_servers:\n" + ldap_server(70000),
         "Ldap-1 - Error occurred while starting LDAP Proxy: CannotListenError: Couldn't listen on 127.0.0.1:70000: the "
         "port is out of range."},
        {"certificate without key",
         korvel + tls_source + "proxy_servers:\n" + ldap_server(test::free_tcp_port(), ", cert_path: '" + cert + "'"),
         "Invalid configuration: You must specify both \"cert_path\" and \"pkey_path\" for the proxy server if you "
         "want to use SSL/TLS transport type! Note that proxy's transport type is taken from its auth_source."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CheckRun run;
        if (!c.yaml.empty()) run.config.write("config.yaml", c.yaml);
        const auto result = run.check();
        EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
        EXPECT_THAT(result.err, HasSubstr(" - ERROR   - " + c.line));
        // The summary belongs to a valid configuration only, so a fault must not leave half of a
        // success message on standard output.
        EXPECT_THAT(result.out, Not(HasSubstr("Configuration summary")));
        EXPECT_TRUE(std::filesystem::is_empty(run.logs.path())) << "a log file was written";
        // start-up reports the same fault with the same line
        const std::string log = run.start_up_log();
        EXPECT_THAT(log, HasSubstr(" - ERROR   - " + c.line)) << log;
        // An expected line may be only the beginning, so the whole line is cut from the check's
        // output and sought in the service's log. The cut starts at the level, which leaves
        // whatever stands before it on the line out of the comparison. If the text is absent, the
        // expectation above has already failed, and substr() would throw on npos.
        const auto line_start = result.err.find(" - ERROR   - " + c.line);
        if (line_start != std::string::npos) {
            // Without a final newline this is npos, and substr() then takes the rest of the text.
            const auto line_end = result.err.find('\n', line_start);
            EXPECT_THAT(log, HasSubstr(result.err.substr(line_start, line_end - line_start)));
        }
    }
    // Asked once after the loop, so it covers both runs of every case, start-up included.
    EXPECT_FALSE(api.contacted()) << "the MFA service was contacted";
}

// The same configuration passes the check and fails as a service. The port is held by a UDP socket
// through both runs, and the check succeeds because it does not try to bind it.
TEST(CheckConfig, APortInUseIsNoFaultOfTheConfigurationButEndsStartUpWithAReadableLine) {
    const HeldPort api(SOCK_STREAM);
    const HeldPort taken(SOCK_DGRAM);
    CheckRun run;
    run.config.write("config.yaml", korvel_section(api.port()) + "proxy_servers:\n" + radius_server(taken.port()));
    EXPECT_EQ(run.check().exit_status, 0);
    EXPECT_THAT(run.start_up_log(),
                HasSubstr(" - ERROR   - Unexpected error occurred while starting the app: CannotListenError('Couldn't "
                          "listen on 127.0.0.1:" +
                          std::to_string(taken.port()) + ": Address already in use.')"));
}

TEST(CheckConfig, CommandLine) {
    const auto help = run_process({proxy_binary(), "--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_THAT(help.out, HasSubstr("[--check-config]"));
    EXPECT_THAT(help.out, HasSubstr("  --check-config        Load and check the configuration as start-up does"));

    // Status 2 marks a mistake on the command line, which keeps it apart from status 1 for a
    // faulty configuration.
    const auto with_value = run_process({proxy_binary(), "--check-config=yes"});
    EXPECT_EQ(with_value.exit_status, 2);
    EXPECT_THAT(with_value.err, HasSubstr("error: argument --check-config: ignored explicit argument 'yes'"));

    // with no directory given, the installation's own: the build tree's copy of the example
    // configuration, which points at the emulator over plain HTTP
    test::ProcessOptions options;
    options.env["KORVEL_VERIFY_SSL"] = "false";
    // No directory option is passed, so the path printed in the success message shows which
    // directory was used by default.
    const auto example = run_process({proxy_binary(), "--check-config"}, std::chrono::seconds(30), options);
    EXPECT_EQ(example.exit_status, 0) << example.err;
    EXPECT_THAT(example.out,
                HasSubstr("The configuration in " + (test::build_root() / "config").string() + " is valid."));
}

}  // namespace
}  // namespace korvel
