// Kept connections against real servers: the MFA emulator (which numbers
// the client connections in its request log) and canned servers on the
// test's own loop.
#include "net/http_connection_pool.hpp"

#include "support/canned_server.hpp"
#include "support/http_error_kind_printer.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/proxy_environment.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::CannedAnswer;
using test::CannedServer;
using test::MfaEmulatorRunner;
using ::testing::HasSubstr;

const std::string KEEP_ALIVE_ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

HttpRequest post(std::string url) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = "{}";
    request.timeout = 5s;
    return request;
}

/// The client connections the emulator saw for `path`, by number.
std::set<int> connections_seen(const MfaEmulatorRunner& emulator, const std::string& path = {}) {
    std::set<int> seen;
    for (const auto& entry : emulator.requests(path)) seen.insert(entry.at("connection").get<int>());
    return seen;
}

class HttpConnectionPoolTest : public ::testing::Test {
protected:
    /// Runs `requests` at once on `pool` and returns their outcomes in order.
    std::vector<HttpResult> call_all(HttpConnectionPool& pool, const std::vector<HttpRequest>& requests) {
        std::vector<std::optional<HttpResult>> outcomes(requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
            pool.async_request(requests[i], [&outcomes, i](HttpResult result) { outcomes[i] = std::move(result); });
        test::run_until(io, [&] {
            return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); });
        });
        std::vector<HttpResult> results;
        for (auto& outcome : outcomes)
            results.push_back(outcome ? std::move(*outcome)
                                      : HttpResult(HttpError{HttpErrorKind::HttpFailure, "test: the call did not end"}));
        return results;
    }

    HttpResult call(HttpConnectionPool& pool, HttpRequest request) { return call_all(pool, {std::move(request)})[0]; }

    static void expect_answered(const HttpResult& result) {
        ASSERT_TRUE(result.ok()) << to_string(result.error().kind) << ": " << result.error().message;
        EXPECT_EQ(result.response().status_code, 200u);
    }

    boost::asio::io_context io;
    test::ProxyEnvironment environment;
};

TEST_F(HttpConnectionPoolTest, ManyCallsGoOverFewConnections) {
    MfaEmulatorRunner emulator;
    HttpConnectionPool pool(io.get_executor());
    const HttpRequest request = post(emulator.url() + "/api/app/init");
    for (int i = 0; i < 10; ++i) expect_answered(call(pool, request));
    EXPECT_EQ(connections_seen(emulator).size(), 1u);

    // eight at once need eight connections; the next eight find them idle
    for (int round = 0; round < 2; ++round) {
        for (const auto& result : call_all(pool, std::vector<HttpRequest>(8, request))) expect_answered(result);
    }
    EXPECT_EQ(emulator.requests().size(), 26u);
    EXPECT_EQ(connections_seen(emulator).size(), 8u);
    EXPECT_EQ(pool.stats().connections_opened, 8u);
    EXPECT_EQ(pool.idle_connections(), 8u);
}

TEST_F(HttpConnectionPoolTest, CallsBeyondTheCapGetConnectionsThatAreNotKept) {
    MfaEmulatorRunner emulator;
    HttpConnectionPool::Options options;
    options.max_connections_per_route = 2;
    HttpConnectionPool pool(io.get_executor(), options);
    for (const auto& result : call_all(pool, std::vector<HttpRequest>(5, post(emulator.url() + "/api/app/init"))))
        expect_answered(result);
    EXPECT_EQ(pool.idle_connections(), 2u);
    expect_answered(call(pool, post(emulator.url() + "/api/app/init")));
    EXPECT_EQ(pool.stats().connections_opened, 5u);
}

TEST_F(HttpConnectionPoolTest, ConnectionTheServerClosedBetweenCallsIsReplacedWithoutAFailedCall) {
    MfaEmulatorRunner emulator;
    HttpConnectionPool pool(io.get_executor());
    const HttpRequest request = post(emulator.url() + "/api/app/init");

    // the loop sees the close while the connection is idle
    expect_answered(call(pool, request));
    emulator.control("POST", "/connections/close-idle");
    test::run_until(io, [&] { return pool.idle_connections() == 0; });
    EXPECT_EQ(pool.idle_connections(), 0u);
    expect_answered(call(pool, request));

    // the close is still unread when the next call takes the connection
    emulator.control("POST", "/connections/close-idle");
    expect_answered(call(pool, request));

    EXPECT_EQ(pool.stats().closed_by_server, 2u);
    EXPECT_EQ(pool.stats().retried, 0u);
    EXPECT_EQ(emulator.requests().size(), 3u);
    EXPECT_EQ(connections_seen(emulator).size(), 3u);
}

TEST_F(HttpConnectionPoolTest, IdleConnectionIsClosedAfterTheIdleTimeout) {
    MfaEmulatorRunner emulator;
    HttpConnectionPool::Options options;
    options.idle_timeout = 50ms;
    HttpConnectionPool pool(io.get_executor(), options);
    expect_answered(call(pool, post(emulator.url() + "/api/app/init")));
    EXPECT_EQ(pool.idle_connections(), 1u);
    test::run_until(io, [&] { return pool.idle_connections() == 0; });
    EXPECT_EQ(pool.stats().expired, 1u);
    expect_answered(call(pool, post(emulator.url() + "/api/app/init")));
    EXPECT_EQ(connections_seen(emulator).size(), 2u);
}

TEST_F(HttpConnectionPoolTest, RequestTheServerReadBeforeClosingIsNotSentAgain) {
    MfaEmulatorRunner emulator;
    emulator.set_defaults({{"paths", {{"/api/sync/init", {{"dropConnection", true}}}}}});
    HttpConnectionPool pool(io.get_executor());
    expect_answered(call(pool, post(emulator.url() + "/api/app/init")));

    const HttpResult dropped = call(pool, post(emulator.url() + "/api/sync/init"));
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().kind, HttpErrorKind::ConnectionFailure);
    EXPECT_EQ(dropped.error().message, "Connection aborted: the server closed the connection without answering");
    EXPECT_EQ(emulator.requests("/api/sync/init").size(), 1u);
    EXPECT_EQ(pool.stats().retried, 0u);
    // the failed call's connection is gone; the next call gets a new one
    EXPECT_EQ(pool.idle_connections(), 0u);
    expect_answered(call(pool, post(emulator.url() + "/api/app/init")));
    EXPECT_EQ(connections_seen(emulator).size(), 2u);
}

TEST_F(HttpConnectionPoolTest, ServerClosingMidAnswerOnAKeptConnectionGivesTheUsualError) {
    CannedAnswer answer;
    answer.earlier_answers = {KEEP_ALIVE_ANSWER};
    answer.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\""};
    CannedServer server(io, answer);
    HttpConnectionPool pool(io.get_executor());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    expect_answered(call(pool, post(url)));
    const HttpResult broken = call(pool, post(url));
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, HttpErrorKind::HttpFailure);
    EXPECT_EQ(broken.error().message, "Connection broken: the answer ended before it was complete");
    EXPECT_EQ(server.received().size(), 2u);
    EXPECT_EQ(pool.stats().reused, 1u);
    EXPECT_EQ(pool.idle_connections(), 0u);
}

TEST_F(HttpConnectionPoolTest, AnswersThatEndTheConnectionAreHonoured) {
    struct Row {
        const char* name;
        std::string answer;
        bool close_after;
    };
    const Row rows[] = {
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", false},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", false},
        {"body until the close", "HTTP/1.1 200 OK\r\n\r\n{}", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // the server holds the connection without answering a second
        // request: a reused connection would end in a timeout
        CannedAnswer answer;
        answer.pieces = {row.answer};
        answer.close_after = row.close_after;
        CannedServer server(io, answer);
        HttpConnectionPool pool(io.get_executor());
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
        HttpRequest request = post(url);
        request.timeout = 2s;
        for (int i = 0; i < 2; ++i) expect_answered(call(pool, request));
        EXPECT_EQ(pool.stats().connections_opened, 2u);
        EXPECT_EQ(pool.stats().reused, 0u);
        EXPECT_EQ(pool.idle_connections(), 0u);
        EXPECT_THAT(server.received()[0].head, ::testing::Not(HasSubstr("Connection:")));
    }
}

TEST_F(HttpConnectionPoolTest, TimedOutCallDoesNotReturnItsConnection) {
    MfaEmulatorRunner emulator;
    emulator.set_defaults({{"paths", {{"/api/sync/init", {{"delayMs", 1000}}}}}});
    HttpConnectionPool pool(io.get_executor());
    expect_answered(call(pool, post(emulator.url() + "/api/app/init")));
    HttpRequest slow = post(emulator.url() + "/api/sync/init");
    slow.timeout = 100ms;
    const HttpResult timed_out = call(pool, slow);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().kind, HttpErrorKind::Timeout);
    EXPECT_EQ(pool.idle_connections(), 0u);
    // the late answer of the slow call can never be taken for this one's
    expect_answered(call(pool, post(emulator.url() + "/api/app/init")));
    EXPECT_EQ(connections_seen(emulator).size(), 2u);
}

/// A name lookup that answers 127.0.0.1 after `delay` and counts its calls;
/// with `hang` it never answers while the test runs.
struct SlowLookup {
    boost::asio::io_context& io;
    std::chrono::milliseconds delay;
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<bool> hang = std::make_shared<bool>(false);

    HostResolver::Lookup lookup() const {
        return [this_io = &io, delay = delay, calls = calls, hang = hang](const std::string& host,
                                                                           const std::string& service,
                                                                           HostResolver::Handler handler) {
            ++*calls;
            auto timer = std::make_shared<boost::asio::steady_timer>(*this_io, *hang ? std::chrono::hours(1) : delay);
            timer->async_wait([timer, host, service, handler](const boost::system::error_code&) {
                const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                             static_cast<unsigned short>(std::stoi(service)));
                handler({}, HostResolver::Results::create(endpoint, host, service));
            });
        };
    }
};

TEST_F(HttpConnectionPoolTest, NamesAreLookedUpOnlyToOpenConnections) {
    MfaEmulatorRunner emulator;
    SlowLookup slow{io, 100ms};
    HttpConnectionPool::Options options;
    options.lookup = slow.lookup();
    options.dns_ttl = 1ms;
    HttpConnectionPool pool(io.get_executor(), options);
    const HttpRequest request = post("http://emulator.test:" + std::to_string(emulator.port()) + "/api/app/init");

    // four calls at once share one lookup
    for (const auto& result : call_all(pool, std::vector<HttpRequest>(4, request))) expect_answered(result);
    EXPECT_EQ(*slow.calls, 1);
    EXPECT_EQ(pool.stats().connections_opened, 4u);

    // the answer has expired and the resolver no longer answers, yet calls
    // that find an idle connection never ask it
    *slow.hang = true;
    for (const auto& result : call_all(pool, std::vector<HttpRequest>(4, request))) expect_answered(result);
    EXPECT_EQ(*slow.calls, 1);
    EXPECT_EQ(emulator.requests().at(0).at("headers").at("host"), "emulator.test:" + std::to_string(emulator.port()));
}

TEST_F(HttpConnectionPoolTest, TlsConnectionIsReusedAndANewOneResumesTheSession) {
    const test::TestPki pki = test::make_test_pki("IP:127.0.0.1");
    test::TempDir dir;
    const auto cert = dir.write("server.pem", pki.server_cert);
    const auto key = dir.write("server.key", pki.server_key);
    const auto ca = dir.write("ca.pem", pki.ca_cert);
    MfaEmulatorRunner emulator({"--tls-cert", cert.string(), "--tls-key", key.string()});
    HttpConnectionPool pool(io.get_executor());
    HttpRequest request = post(emulator.https_url() + "/api/app/init");
    request.tls.ca_bundle_file = ca.string();

    for (int i = 0; i < 3; ++i) expect_answered(call(pool, request));
    EXPECT_EQ(connections_seen(emulator).size(), 1u);
    EXPECT_EQ(pool.stats().tls_resumed, 0u);

    emulator.control("POST", "/connections/close-idle");
    test::run_until(io, [&] { return pool.idle_connections() == 0; });
    expect_answered(call(pool, request));
    EXPECT_EQ(connections_seen(emulator).size(), 2u);
    EXPECT_EQ(pool.stats().connections_opened, 2u);
    EXPECT_EQ(pool.stats().tls_resumed, 1u);

    // other TLS options are another route, with connections of its own
    HttpRequest unverified = request;
    unverified.tls.verify = false;
    unverified.tls.ca_bundle_file.reset();
    expect_answered(call(pool, unverified));
    EXPECT_EQ(pool.stats().connections_opened, 3u);
}

TEST_F(HttpConnectionPoolTest, EachLoopHasItsOwnPool) {
    boost::asio::io_context other;
    HttpConnectionPool& mine = HttpConnectionPool::of(io.get_executor());
    EXPECT_EQ(&mine, &HttpConnectionPool::of(io.get_executor()));
    EXPECT_NE(&mine, &HttpConnectionPool::of(other.get_executor()));
}

}  // namespace
}  // namespace korvel
