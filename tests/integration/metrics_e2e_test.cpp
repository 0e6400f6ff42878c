// The metrics and health endpoint of the real service: radclient logins
// through a standard-mode RADIUS server (FreeRADIUS upstream, the MFA
// emulator for the second factor), scraped with curl; bad clients of the
// endpoint are bounded and closed while logins go on being answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "support/freeradius_server.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/radclient.hpp"
#include "support/second_factor_fixture.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the service as a separate process and compares what it publishes with what was done to it:
// RADIUS logins on one side, scrapes by curl and raw sockets on the other. Tests of the fixture
// call start_service() first, since it picks the ports that login(), metrics() and the raw
// connections use. They share one MFA emulator, which is reset before each test so that earlier
// answers do not leak in. The startup test at the end uses no fixture; it runs the binary itself
// with bad settings and checks exit status, output and log file.
constexpr const char* FRONT_SECRET = "front-secret";
// Differs from FRONT_SECRET so that each hop works only with its own secret and a leak of either
// one into the metrics can be told apart.
constexpr const char* UPSTREAM_SECRET = "upstream-secret";

std::string proxy_binary() { return (test::build_root() / "bin" / "korvelauthproxy").string(); }

/// One HTTP exchange with curl: the status line and headers, then the body.
struct CurlAnswer {
    int exit_status = -1;
    std::string head;
    std::string body;
};

// Runs curl with -i, which puts the headers in front of the body on standard output. Its own limit
// of 10 seconds is below the 20 given to the process, so curl gives up first and reports a status.
CurlAnswer curl(std::uint16_t port, const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    const auto result = test::run_process(argv, 20s);
    CurlAnswer answer;
    answer.exit_status = result.exit_status;
    // The first blank line ends the headers, and its four characters are skipped. Without one,
    // substr takes the whole output as the head and the body stays empty.
    const auto split = result.out.find("\r\n\r\n");
    answer.head = result.out.substr(0, split);
    if (split != std::string::npos) answer.body = result.out.substr(split + 4);
    return answer;
}

/// The value of one sample line of an exposition ("name{labels} value"), or -1.
double sample(const std::string& text, const std::string& series) {
    // The leading newline ties the match to the start of a line and the space to the end of the
    // series. So the text has to begin with a newline for its first line to be found, which
    // metrics() sees to. In "\nfoo 3" the series "foo" is found at 0 and its value at 0 + 3 + 2 =
    // 5. A missing series gives -1, which keeps it apart from a counter that stands at 0.
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
}

/// A raw loopback TCP connection to the endpoint.
class RawConnection {
public:
    // The receive limit is what ends a read when the server never closes. Its default of 20
    // seconds lies above the endpoint's read limit of 10, so a close by the endpoint is seen
    // before this side gives up.
    explicit RawConnection(std::uint16_t port, int receive_limit_seconds = 20) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{receive_limit_seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    // The object owns its descriptor, and a copy would close it twice. This also rules out moving,
    // so a vector has to hold these by pointer.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    // MSG_NOSIGNAL keeps a write to a connection the server has already closed from ending the
    // test process with SIGPIPE. The result is dropped because the tests judge by what they read
    // back.
    void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    /// What arrives until the server closes; `closed` tells whether it did.
    std::string read_to_close(bool& closed) {
        std::string out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // Zero is an orderly close. A reset counts as closed too, since a server that
                // closes with unread input can cause one. When the receive limit runs out, errno
                // is neither, and closed becomes false.
                closed = n == 0 || errno == ECONNRESET;
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

/// Sends one datagram that is no RADIUS packet to 127.0.0.1:`port`.
void send_garbage_datagram(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With the final null these are 20 bytes, the size of a RADIUS header. The length field, bytes
    // 2 and 3, then reads "t " or 0x7420 = 29728, far more than was sent, so the packet cannot be
    // valid.
    const char bytes[] = "not a radius packet";
    ::sendto(fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
}

class MetricsEndToEnd : public ::testing::Test {
protected:
    // GTEST_SKIP returns from the function, so curl is looked for only when the RADIUS tools are
    // present.
    static void SetUpTestSuite() {
        if (!test::FreeRadiusServer::installed() || !test::radclient_installed()) {
            GTEST_SKIP() << "FreeRADIUS or radclient is not installed";
        }
        if (test::run_process({"curl", "--version"}, 10s).exit_status != 0) GTEST_SKIP() << "curl is not installed";
    }

    void SetUp() override {
        // The emulator outlives a single test, so it is reset first; the defaults and the "denier"
        // user are set afterwards to stay in force.
        test::shared_emulator().reset();
        test::shared_emulator().set_defaults({{"outcomeDelayMs", 100}});
        // denier has a valid password but is refused at the second factor, which gives a reject
        // that differs from a wrong password.
        test::shared_emulator().set_user("denier", {{"outcome", "deny"}});
    }

    /// FreeRADIUS with alice and denier, and the service with one standard
    /// RADIUS server "Radius \"M\"" and the metrics endpoint.
    void start_service() {
        test::FreeRadiusOptions options;
        options.secret = UPSTREAM_SECRET;
        for (const std::string name : {"alice", "denier"}) {
            options.users.push_back({name, "secret", {{test::FreeRadiusServer::EMAIL_ATTRIBUTE, name + "@example.com"}},
                                     std::nullopt});
        }
        // Started before the configuration is put together, because its port is written into it.
        upstream_ = std::make_unique<test::FreeRadiusServer>(options);
        radius_port_ = test::free_udp_port();
        metrics_port_ = test::free_tcp_port();
        // The server name is in single quotes in the YAML, so the double quotes around M are part
        // of the name. They force the endpoint to escape the label value.
        const std::string config =
            "korvel:\n  api_server: " + test::shared_emulator().url() + "\n  system_token: " +
            test::MfaEmulatorRunner::TOKEN + "\n  secret_key: " + test::MfaEmulatorRunner::SECRET + "\n" +
            "auth_sources:\n  - {type: RADIUS, name: up, ip: 127.0.0.1, port: " + std::to_string(upstream_->port()) +
            ", radius_secret: " + UPSTREAM_SECRET + ", timeout: 3, retries: 1}\n" +
            "proxy_servers:\n  - {type: RADIUS, name: 'Radius \"M\"', ip: 127.0.0.1, port: " +
            std::to_string(radius_port_) + ", radius_secret: " + FRONT_SECRET +
            ", auth_source: up, auth_method: push}\n" + "metrics:\n  port: " + std::to_string(metrics_port_) + "\n";
        service_ = std::make_unique<test::ServiceProcess>(config);
        // Checked before the helper returns, so that the first scrape of a test meets an endpoint
        // that is already listening.
        ASSERT_TRUE(service_->log_has("Metrics and health endpoint listening on 127.0.0.1:" +
                                      std::to_string(metrics_port_) + "."))
            << service_->log();
    }

    test::RadclientReply login(const std::string& user, const std::string& password) {
        return test::radclient_login(radius_port_, FRONT_SECRET, user, password);
    }

    // Scrapes the endpoint and checks status and content type on each call. The newline put in
    // front lets sample() find a series on the very first line.
    std::string metrics() {
        const auto answer = curl(metrics_port_, "/metrics");
        EXPECT_EQ(answer.exit_status, 0);
        EXPECT_THAT(answer.head, HasSubstr("HTTP/1.1 200 OK"));
        EXPECT_THAT(answer.head, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
        return "\n" + answer.body;
    }

    std::unique_ptr<test::FreeRadiusServer> upstream_;
    // Declared after upstream_ and so destroyed before it: the service stops while the RADIUS
    // server it uses is still there.
    std::unique_ptr<test::ServiceProcess> service_;
    std::uint16_t radius_port_ = 0;
    std::uint16_t metrics_port_ = 0;
};

// The label as it appears in the exposition text, with the quotes of the name escaped by
// backslashes; the raw string keeps those as they are.
const std::string SERVER = R"(server="Radius \"M\"")";

TEST_F(MetricsEndToEnd, CountersFollowTheLogins) {
    start_service();
    const std::string before = metrics();
    // Expecting 0 and not -1 means that the series has to be there before the first login.
    EXPECT_EQ(sample(before, "korvel_requests_total{" + SERVER + "}"), 0);
    EXPECT_EQ(sample(before, "korvel_listener_up{" + SERVER + "}"), 1);

    // The three logins end at different points: alice passes both factors, alice-unknown fails the
    // first, denier fails the second. That gives 3 requests, 1 accept, 2 rejects and 3
    // first-factor timings, but only 2 for the second factor.
    EXPECT_EQ(login("alice", "secret").code, "Access-Accept");
    EXPECT_EQ(login("alice-unknown", "wrong").code, "Access-Reject");
    EXPECT_EQ(login("denier", "secret").code, "Access-Reject");
    send_garbage_datagram(radius_port_);
    // A dropped datagram gets no reply to wait for, so the log line is the sign that it has been
    // handled before the next scrape.
    ASSERT_TRUE(service_->log_has("Dropping invalid packet from 127.0.0.1"));

    const std::string after = metrics();
    // Still 3 after four datagrams: the garbage one is counted as dropped and not as a request.
    EXPECT_EQ(sample(after, "korvel_requests_total{" + SERVER + "}"), 3) << after;
    EXPECT_EQ(sample(after, "korvel_responses_total{" + SERVER + ",result=\"accept\"}"), 1);
    EXPECT_EQ(sample(after, "korvel_responses_total{" + SERVER + ",result=\"reject\"}"), 2);
    EXPECT_EQ(sample(after, "korvel_second_factor_total{" + SERVER + ",outcome=\"approved\"}"), 1);
    EXPECT_EQ(sample(after, "korvel_second_factor_total{" + SERVER + ",outcome=\"denied\"}"), 1);
    EXPECT_EQ(sample(after, "korvel_dropped_requests_total{" + SERVER + ",reason=\"invalid_packet\"}"), 1);
    EXPECT_EQ(sample(after, "korvel_logins_in_flight{" + SERVER + "}"), 0);
    EXPECT_EQ(sample(after, "korvel_login_duration_seconds_count{" + SERVER + "}"), 3);
    EXPECT_EQ(sample(after, "korvel_first_factor_duration_seconds_count{" + SERVER + "}"), 3);
    EXPECT_EQ(sample(after, "korvel_second_factor_duration_seconds_count{" + SERVER + "}"), 2);
    EXPECT_EQ(sample(after, "korvel_event_channel_connected{" + SERVER + "}"), 1);
    EXPECT_EQ(sample(after, "korvel_check_application_succeeded{section=\"korvel\"}"), 1);
    // the refused password, by its error kind
    EXPECT_TRUE(std::regex_search(after, std::regex("\nkorvel_first_factor_failures_total\\{" +
                                                    std::regex_replace(SERVER, std::regex(R"([\\"{}])"), R"(\$&)") +
                                                    ",kind=\"[A-Za-z]+\"\\} 1\n")))
        << after;
    // no secret and no user name in any sample
    EXPECT_THAT(after, ::testing::Not(HasSubstr(FRONT_SECRET)));
    EXPECT_THAT(after, ::testing::Not(HasSubstr(UPSTREAM_SECRET)));
    // Also covers "alice-unknown" and the e-mail address, as both contain the name.
    EXPECT_THAT(after, ::testing::Not(HasSubstr("alice")));

    const auto health = curl(metrics_port_, "/health");
    EXPECT_THAT(health.head, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(health.head, HasSubstr("Content-Type: application/json"));
    const auto body = nlohmann::json::parse(health.body);
    EXPECT_EQ(body["status"], "up");
    EXPECT_EQ(body["listeners_up"], true);
    EXPECT_EQ(body["event_channel_connected"], true);
    EXPECT_EQ(body["check_application_succeeded"], true);
    EXPECT_EQ(body["check_application"]["korvel"], "succeeded");
    // The same name that SERVER shows escaped; parsing the JSON has already removed its escapes.
    EXPECT_EQ(body["servers"][0]["name"], "Radius \"M\"");
    EXPECT_EQ(body["servers"][0]["listening"], true);
}

TEST_F(MetricsEndToEnd, OtherPathsAndMethods) {
    start_service();
    EXPECT_THAT(curl(metrics_port_, "/").head, HasSubstr("HTTP/1.1 404 Not Found"));
    // A path that merely begins with a known one is not found, so paths are not matched by prefix.
    EXPECT_THAT(curl(metrics_port_, "/metrics/x").head, HasSubstr("HTTP/1.1 404 Not Found"));
    // A known path with another method gets 405, not the 404 of an unknown path.
    EXPECT_THAT(curl(metrics_port_, "/metrics", {"-X", "POST", "-d", "x=1"}).head,
                HasSubstr("HTTP/1.1 405 Method Not Allowed"));
    EXPECT_THAT(curl(metrics_port_, "/health", {"-X", "DELETE"}).head, HasSubstr("HTTP/1.1 405 Method Not Allowed"));
    EXPECT_THAT(curl(metrics_port_, "/metrics", {"-H", "X-Fill: " + std::string(10000, 'x')}).head,
                HasSubstr("HTTP/1.1 431"));
}

TEST_F(MetricsEndToEnd, BadClientsAreBoundedAndLoginsGoOn) {
    start_service();
    {
        RawConnection garbage(metrics_port_);
        // The length is given because the bytes contain nulls; without it the string would end
        // after the first three. The closing blank line ends the header block, so the endpoint has
        // no reason to wait for more.
        garbage.send(std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 15));
        bool closed = false;
        EXPECT_THAT(garbage.read_to_close(closed), ::testing::StartsWith("HTTP/1.1 400 Bad Request"));
        EXPECT_TRUE(closed);
    }

    // a client that sends nothing holds a place until the read time runs out;
    // 64 of them fill the endpoint, and the next connection is closed at once
    std::vector<std::unique_ptr<RawConnection>> silent;
    // These connect and send nothing. The garbage connection was closed at the end of its block,
    // so the 64 places are taken by these alone.
    for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<RawConnection>(metrics_port_));
    // the service has accepted them all once none waits in the listener's backlog
    ASSERT_TRUE(test::wait_until([&] { return test::accept_backlog(metrics_port_) == 0; }));
    {
        RawConnection extra(metrics_port_);
        // A complete and valid request, so the empty answer comes from the full endpoint and not
        // from what was sent.
        extra.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed = false;
        EXPECT_EQ(extra.read_to_close(closed), "");
        EXPECT_TRUE(closed);
    }
    // logins are answered all the while
    EXPECT_EQ(login("alice", "secret").code, "Access-Accept");

    // the silent ones are closed by the endpoint's read time limit (10 s)
    bool closed = false;
    // Blocks until the endpoint closes the oldest connection. An empty result means that it closes
    // without sending an error page.
    EXPECT_EQ(silent.front()->read_to_close(closed), "");
    EXPECT_TRUE(closed);
    // Waits for the rest to end as well, so that their places are free again for the scrape below.
    // The flag is overwritten each time and not checked here.
    for (auto& connection : silent) connection->read_to_close(closed);
    silent.clear();

    const std::string text = metrics();
    // At least 1, for the extra connection; the exact number is left open.
    EXPECT_GE(sample(text, "korvel_metrics_http_refused_connections_total"), 1) << text;
    EXPECT_EQ(sample(text, "korvel_responses_total{" + SERVER + ",result=\"accept\"}"), 1);
}

// Needs no RADIUS server, emulator or curl, so it also runs where the tests of the fixture are
// skipped.
TEST(MetricsStartup, BadSectionsAndBusyPortEndTheStart) {
    struct Row {
        std::string section, line;
    };
    const std::vector<Row> rows = {
        {"metrics:\n  port: 70000\n",
         "Invalid configuration: Invalid port: 70000 for the metrics section. The port must be between 1 and 65535."},
        {"metrics: [9464]\n", "Invalid configuration: Field \"metrics\" has to be of type object/dictionary!"},
        {"metrics:\n  host: metrics.example.com\n  port: 9464\n",
         "Invalid configuration: Invalid host: metrics.example.com in the metrics section. It has to be an IPv4 or "
         "IPv6 address."},
    };
    // Complete without a metrics section, and the last check shows it is accepted with a valid
    // one, so a failing row fails because of the section added to it.
    const std::string base = "korvel:\n  api_server: https://127.0.0.1:" + std::to_string(test::free_tcp_port()) +
                             "\n  system_token: t\n  secret_key: s\n"
                             "proxy_servers:\n  - {type: RADIUS, name: R, ip: 127.0.0.1, port: " +
                             std::to_string(test::free_udp_port()) + ", radius_secret: x, mode: nocred}\n";
    for (const auto& row : rows) {
        // New directories for each row, so a message logged for an earlier row cannot satisfy a
        // later one.
        test::TempDir config, logs;
        config.write("config.yaml", base + row.section);
        // Each bad section is tried twice, as a check that reports on its output and as a real
        // start that reports in the log file. Both have to exit with 1 and show the same message.
        const auto check =
            test::run_process({proxy_binary(), "--check-config", "--config-dir-path", config.path().string()});
        EXPECT_EQ(check.exit_status, 1) << row.section;
        EXPECT_THAT(check.err + check.out, HasSubstr(row.line)) << row.section;
        // The limit matters when a bad section is accepted: the service would then keep running,
        // and the call has to end all the same.
        const auto run = test::run_process({proxy_binary(), "--config-dir-path", config.path().string(),
                                            "--logs-dir-path", logs.path().string()},
                                           30s);
        EXPECT_EQ(run.exit_status, 1) << row.section;
        EXPECT_THAT(test::read_file(logs.path() / "korvel-authproxy.log"), HasSubstr(row.line)) << row.section;
    }

    // a valid section shows in the check's output
    test::TempDir config;
    config.write("config.yaml", base + "metrics:\n  port: 9464\n");
    const auto check =
        test::run_process({proxy_binary(), "--check-config", "--config-dir-path", config.path().string()});
    EXPECT_EQ(check.exit_status, 0) << check.err;
    EXPECT_THAT(check.out, HasSubstr("Metrics and health endpoint: http://127.0.0.1:9464/metrics and /health"));

    // a port that another program holds: the service does not start
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero from the initialisation, so the system picks a free one, and
    // getsockname() below reads back which.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t busy = ntohs(address.sin_port);
    test::TempDir busy_config, logs;
    busy_config.write("config.yaml", base + "metrics:\n  port: " + std::to_string(busy) + "\n");
    // The holder stays open until this run has returned; closed earlier, it would free the port
    // and let the service start.
    const auto run = test::run_process({proxy_binary(), "--config-dir-path", busy_config.path().string(),
                                        "--logs-dir-path", logs.path().string()},
                                       30s);
    ::close(holder);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(test::read_file(logs.path() / "korvel-authproxy.log"),
                HasSubstr("Error occurred while starting the metrics endpoint: Couldn't listen on 127.0.0.1:" +
                          std::to_string(busy) + ": Address already in use."));
}

}  // namespace
}  // namespace korvel
