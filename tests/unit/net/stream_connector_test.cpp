#include "net/stream_connector.hpp"

#include "support/canned_server.hpp"
#include "support/http_error_kind_printer.hpp"
#include "support/proxy_environment.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/test_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CannedAnswer;
using test::CannedServer;
using test::TestProxy;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::string OK_ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

/// What one opening came to: an error, or what the far end answered to
/// `request` sent over the opened stream.
struct Outcome {
    bool done = false;
    std::optional<HttpError> error;
    std::string answer;
};

template <typename Stream>
asio::awaitable<void> talk(Stream& stream, const std::string& request, Outcome& outcome) {
    co_await asio::async_write(stream, asio::buffer(request), use_tuple);
    std::string answer;
    co_await asio::async_read(stream, asio::dynamic_buffer(answer), use_tuple);  // until the close
    outcome.answer = std::move(answer);
}

asio::awaitable<void> open_and_talk(std::shared_ptr<StreamConnector> connector, bool https, std::string request,
                                    std::shared_ptr<Outcome> outcome) {
    try {
        co_await connector->open();
        if (https) {
            auto stream = connector->take_tls();
            co_await talk(stream, request, *outcome);
        } else {
            auto stream = connector->take_plain();
            co_await talk(stream, request, *outcome);
        }
    } catch (const HttpFailed& failed) {
        outcome->error = failed.error;
    }
    outcome->done = true;
}

/// Proxy variables cleared; a CA and a TLS server for "localhost" at hand.
class StreamConnectorTest : public ::testing::Test {
protected:
    StreamConnectorTest() : pki(test::make_test_pki("DNS:localhost")), ca(dir.write("ca.pem", pki.ca_cert).string()) {}

    StreamConnector::Options options(std::chrono::milliseconds timeout = 5s, bool tunnel_plain = false) const {
        StreamConnector::Options o;
        o.timeout = timeout;
        o.tls.ca_bundle_file = ca;
        o.tunnel_plain = tunnel_plain;
        return o;
    }

    /// Starts opening `url`; the outcome fills in as the loop runs.
    std::shared_ptr<Outcome> start(const std::shared_ptr<StreamConnector>& connector, const std::string& url,
                                   std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n") {
        auto outcome = std::make_shared<Outcome>();
        asio::co_spawn(io, open_and_talk(connector, url.rfind("https", 0) == 0, std::move(request), outcome),
                       asio::detached);
        return outcome;
    }

    /// Opens `url` and waits for the outcome.
    Outcome open(const std::string& url, StreamConnector::Options o,
                 std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n") {
        std::shared_ptr<Outcome> outcome;
        try {
            auto connector = std::make_shared<StreamConnector>(io.get_executor(), *parse_http_url(url), std::move(o));
            outcome = start(connector, url, std::move(request));
        } catch (const HttpFailed& failed) {
            return Outcome{true, failed.error, {}};
        }
        test::run_until(io, [&] { return outcome->done; });
        return *outcome;
    }

    boost::asio::io_context io;
    test::ProxyEnvironment environment;
    test::TempDir dir;
    test::TestPki pki;
    std::string ca;
};

TEST_F(StreamConnectorTest, ReachesTheServerDirectlyOrThroughTheProxy) {
    CannedServer plain(io, {{OK_ANSWER}});
    CannedServer tls(io, {{OK_ANSWER}}, test::server_tls_context(pki));
    TestProxy proxy(io, {"Basic YWxpY2U6czNjcmV0"});
    const std::string proxy_url = "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port());
    const std::string plain_url = "http://localhost:" + std::to_string(plain.port()) + "/";
    const std::string tls_url = "https://localhost:" + std::to_string(tls.port()) + "/";
    // what a caller sends to a proxy that the connection ends at
    const std::string absolute_form = "GET " + plain_url + " HTTP/1.1\r\nHost: localhost:" +
                                      std::to_string(plain.port()) +
                                      "\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n";
    struct Case {
        std::string name;
        std::string url;
        bool use_proxy;
        bool tunnel_plain;
        std::string proxy_head;  // empty: the proxy sees nothing
        std::string answer_part;
        std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    };
    const std::vector<Case> cases = {
        {"http, direct", plain_url, false, false, "", "\r\n\r\nok"},
        {"https, direct", tls_url, false, false, "", "\r\n\r\nok"},
        {"http through the proxy, ending there", plain_url, true, false, absolute_form, "proxied", absolute_form},
        {"http through a tunnel", plain_url, true, true,
         "CONNECT localhost:" + std::to_string(plain.port()) +
             " HTTP/1.1\r\nHost: localhost:" + std::to_string(plain.port()) +
             "\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
         "\r\n\r\nok"},
        {"https through a tunnel", tls_url, true, false,
         "CONNECT localhost:" + std::to_string(tls.port()) +
             " HTTP/1.1\r\nHost: localhost:" + std::to_string(tls.port()) +
             "\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
         "\r\n\r\nok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment.set("HTTP_PROXY", c.use_proxy ? proxy_url : "");
        environment.set("HTTPS_PROXY", c.use_proxy ? proxy_url : "");
        const std::size_t heads_before = proxy.heads().size();
        const Outcome outcome = open(c.url, options(5s, c.tunnel_plain), c.request);
        ASSERT_TRUE(outcome.done);
        ASSERT_FALSE(outcome.error) << outcome.error->message;
        EXPECT_NE(outcome.answer.find(c.answer_part), std::string::npos) << outcome.answer;
        if (c.proxy_head.empty()) {
            EXPECT_EQ(proxy.heads().size(), heads_before);
        } else {
            ASSERT_EQ(proxy.heads().size(), heads_before + 1);
            EXPECT_EQ(proxy.heads().back(), c.proxy_head);
        }
    }
}

TEST_F(StreamConnectorTest, ProxyFaultsAreReportedWithoutThePassword) {
    CannedServer extra_bytes(io, {{"HTTP/1.1 200 Connection established\r\n\r\nearly"}, 0ms, false, false});
    CannedServer silent(io, {{}, 0ms, true});
    CannedServer hangs_up(io, {{}});
    CannedServer bad_gateway(io, {{"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"}, 0ms, false, false});
    CannedServer not_http(io, {{"SSH-2.0-OpenSSH\r\n\r\n"}, 0ms, false, false});
    const auto proxy_at = [](const CannedServer& s) { return "http://alice:s3cret@127.0.0.1:" + std::to_string(s.port()); };
    const auto masked_at = [](const CannedServer& s) {
        return " (proxy http://alice:***@127.0.0.1:" + std::to_string(s.port()) + ")";
    };
    struct Case {
        std::string name;
        std::string proxy_url;
        HttpErrorKind kind;
        std::string message;  // the whole text when it ends with ")", else its start
    };
    const std::vector<Case> cases = {
        {"bytes after the answer", proxy_at(extra_bytes), HttpErrorKind::ConnectionFailure,
         "Tunnel connection failed: unexpected data after the answer" + masked_at(extra_bytes)},
        {"no answer", proxy_at(silent), HttpErrorKind::Timeout,
         "Tunnel connection timed out" + masked_at(silent) + ". (timeout=0.3 s)"},
        {"closes without an answer", proxy_at(hangs_up), HttpErrorKind::ConnectionFailure, "Tunnel connection failed: "},
        {"refuses the tunnel", proxy_at(bad_gateway), HttpErrorKind::ConnectionFailure,
         "Tunnel connection failed: 502 Bad Gateway" + masked_at(bad_gateway)},
        {"answers no HTTP", proxy_at(not_http), HttpErrorKind::ConnectionFailure, "Tunnel connection failed: "},
        {"address that cannot be used", "ftp://alice:s3cret@127.0.0.1:1", HttpErrorKind::ConnectionFailure,
         "Unable to connect to proxy ftp://alice:***@127.0.0.1:1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment.set("HTTP_PROXY", c.proxy_url);
        const Outcome outcome = open("http://localhost:1/", options(300ms, true));
        ASSERT_TRUE(outcome.done);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->kind, c.kind);
        if (c.message.back() == ')') EXPECT_EQ(outcome.error->message, c.message);
        else EXPECT_EQ(outcome.error->message.rfind(c.message, 0), 0u) << outcome.error->message;
        EXPECT_EQ(outcome.error->message.find("s3cret"), std::string::npos) << outcome.error->message;
    }
}

TEST_F(StreamConnectorTest, CancelEndsTheOpeningAtOnceInEveryStep) {
    CannedServer silent_proxy(io, {{}, 0ms, true});
    CannedServer no_tls(io, {{}, 0ms, true});  // never answers the TLS client hello
    // the handshake has begun once the server has held the connection a while
    std::chrono::steady_clock::time_point started;
    const auto a_while_later = [&] { return std::chrono::steady_clock::now() - started > 200ms; };
    struct Case {
        std::string name;
        std::string proxy_url;
        std::string url;
        std::function<bool()> reached;  // the step to cancel in has begun
    };
    const std::vector<Case> cases = {
        {"before opening", "", "http://localhost:" + std::to_string(no_tls.port()) + "/", [] { return true; }},
        {"waiting for the tunnel", "127.0.0.1:" + std::to_string(silent_proxy.port()), "http://localhost:1/",
         [&] { return !silent_proxy.received().empty(); }},
        {"in the TLS handshake", "", "https://localhost:" + std::to_string(no_tls.port()) + "/", a_while_later},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment.set("HTTP_PROXY", c.proxy_url);
        auto connector = std::make_shared<StreamConnector>(io.get_executor(), *parse_http_url(c.url), options(60s, true));
        std::shared_ptr<Outcome> outcome;
        started = std::chrono::steady_clock::now();
        if (c.name == "before opening") {
            connector->cancel();
            outcome = start(connector, c.url);
        } else {
            outcome = start(connector, c.url);
            test::run_until(io, [&] { return outcome->done || c.reached(); }, 30s);
            ASSERT_FALSE(outcome->done) << outcome->error->message;
            connector->cancel();
        }
        // far within the minute the steps would otherwise wait
        test::run_until(io, [&] { return outcome->done; }, 30s);
        ASSERT_TRUE(outcome->done);
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->kind, HttpErrorKind::ConnectionFailure);
    }
}

}  // namespace
}  // namespace korvel
