#include "net/http_client.hpp"
#include "net/http_proxy.hpp"

#include "support/canned_server.hpp"
#include "support/http_error_kind_printer.hpp"
#include "support/ports.hpp"
#include "support/proxy_environment.hpp"
#include "support/run_http_request.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/test_proxy.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::CannedServer;
using test::TestProxy;

const std::string OK_ANSWER = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
                              "{\"status\":\"OK\"}";

/// A TLS server whose certificate names "localhost" only, signed by a CA made
/// for the test; a second CA that signed nothing; the proxy variables cleared.
class HttpsTest : public ::testing::Test {
protected:
    HttpsTest()
        : pki(test::make_test_pki("DNS:localhost")),
          server(io, {{OK_ANSWER}}, test::server_tls_context(pki)),
          right_ca(dir.write("ca-bundle.pem", pki.ca_cert).string()),
          wrong_ca(dir.write("other-ca.pem", test::make_test_pki("DNS:localhost").ca_cert).string()) {}

    HttpResult call(HttpRequest request) { return test::run_http_request(io, std::move(request)); }

    HttpRequest request(const std::string& host, std::optional<std::string> ca, bool verify = true) const {
        HttpRequest r;
        r.method = "POST";
        r.url = "https://" + host + ":" + std::to_string(server.port()) + "/api/transaction/init";
        r.body = "{\"systemToken\": \"t\"}";
        r.timeout = 5s;
        r.tls.verify = verify;
        r.tls.ca_bundle_file = std::move(ca);
        return r;
    }

    boost::asio::io_context io;
    test::ProxyEnvironment environment;
    test::TempDir dir;
    test::TestPki pki;
    CannedServer server;
    std::string right_ca;
    std::string wrong_ca;
};

TEST_F(HttpsTest, VerificationOutcomes) {
    struct Case {
        std::string name;
        HttpRequest request;
        std::optional<HttpErrorKind> error;  // none: the answer arrives
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {"right CA bundle", request("localhost", right_ca), std::nullopt, ""},
        {"wrong CA bundle", request("localhost", wrong_ca), HttpErrorKind::TlsFailure, "certificate verify failed"},
        {"system store does not know the test CA", request("localhost", std::nullopt), HttpErrorKind::TlsFailure,
         "certificate verify failed"},
        {"host name mismatch", request("127.0.0.1", right_ca), HttpErrorKind::TlsFailure, "certificate verify failed"},
        {"verification off", request("127.0.0.1", wrong_ca, false), std::nullopt, ""},
        {"CA bundle missing", request("localhost", (dir.path() / "absent.pem").string()), HttpErrorKind::TlsFailure,
         "Could not load the CA bundle"},
        {"CA bundle not PEM", request("localhost", dir.write("junk.pem", "junk").string()), HttpErrorKind::TlsFailure,
         "Could not load the CA bundle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult result = call(c.request);
        if (!c.error) {
            ASSERT_TRUE(result.ok()) << result.error().message;
            EXPECT_EQ(result.response().status_code, 200u);
            EXPECT_EQ(result.response().body, "{\"status\":\"OK\"}");
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().kind, *c.error);
            EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
        }
    }
}

TEST_F(HttpsTest, SendsServerNameAndExactBytesInsideTls) {
    const HttpRequest r = request("localhost", right_ca);
    ASSERT_TRUE(call(r).ok());
    ASSERT_FALSE(server.received().empty());
    const auto& received = server.received().back();
    EXPECT_EQ(received.head.rfind("POST /api/transaction/init HTTP/1.1\r\nHost: localhost:" +
                                      std::to_string(server.port()) + "\r\n",
                                  0),
              0u);
    EXPECT_EQ(received.body, r.body);
}

TEST_F(HttpsTest, TlsServerClosingWithoutCloseNotifyAfterABodyUntilCloseIsAnAnswer) {
    CannedServer until_close(io, {{"HTTP/1.1 200 OK\r\n\r\nall of it"}}, test::server_tls_context(pki));
    HttpRequest r = request("localhost", right_ca);
    r.url = "https://localhost:" + std::to_string(until_close.port()) + "/";
    const HttpResult result = call(r);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.response().body, "all of it");

    CannedServer cut(io, {{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npart"}}, test::server_tls_context(pki));
    r.url = "https://localhost:" + std::to_string(cut.port()) + "/";
    const HttpResult truncated = call(r);
    ASSERT_FALSE(truncated.ok());
    EXPECT_EQ(truncated.error().kind, HttpErrorKind::HttpFailure);
}

TEST_F(HttpsTest, TlsServerThatNeverAnswersTimesOut) {
    CannedServer silent(io, {{}, 0ms, true}, test::server_tls_context(pki));
    HttpRequest r = request("localhost", right_ca);
    r.url = "https://localhost:" + std::to_string(silent.port()) + "/";
    r.timeout = 1s;
    const HttpResult result = call(r);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout);
}

TEST_F(HttpsTest, PlainServerBehindHttpsAddressIsATlsFailure) {
    test::CannedAnswer answer{{"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}};
    answer.skip_request = true;
    CannedServer plain(io, answer);
    HttpRequest r = request("localhost", right_ca);
    r.url = "https://localhost:" + std::to_string(plain.port()) + "/";
    const HttpResult result = call(r);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::TlsFailure);
}

TEST_F(HttpsTest, TunnelThroughProxyVerifiesTheServer) {
    TestProxy proxy(io, {});
    environment.set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));

    const HttpResult result = call(request("localhost", right_ca));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.response().body, "{\"status\":\"OK\"}");
    ASSERT_EQ(proxy.heads().size(), 1u);
    const std::string target = "localhost:" + std::to_string(server.port());
    EXPECT_EQ(proxy.heads()[0], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    ASSERT_EQ(server.received().size(), 1u);

    // the tunnel does not weaken the checks on the server
    const HttpResult mismatch = call(request("127.0.0.1", right_ca));
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().kind, HttpErrorKind::TlsFailure);
}

TEST_F(HttpsTest, ProxyCredentialsGoInProxyAuthorization) {
    TestProxy proxy(io, {"Basic YWxpY2U6czNjcmV0"});  // alice:s3cret
    environment.set("HTTPS_PROXY", "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
    const HttpResult result = call(request("localhost", right_ca));
    ASSERT_TRUE(result.ok()) << result.error().message;
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_NE(proxy.heads()[0].find("\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos);
    // the credentials are for the proxy, never for the server
    EXPECT_EQ(server.received().at(0).head.find("Proxy-Authorization"), std::string::npos);
}

TEST_F(HttpsTest, ProxyFailuresAreConnectionFailuresWithoutThePassword) {
    TestProxy wants_other(io, {"Basic b3RoZXI6b3RoZXI="});
    TestProxy refusing(io, {std::nullopt, true});
    const std::string down = std::to_string(test::free_tcp_port());
    struct Case {
        std::string name, proxy_url, message_part;
    };
    const std::vector<Case> cases = {
        {"proxy down", "http://alice:s3cret@127.0.0.1:" + down, "Unable to connect to proxy http://alice:***@127.0.0.1:"},
        {"proxy refuses the credentials",
         "http://alice:s3cret@127.0.0.1:" + std::to_string(wants_other.port()), "407"},
        {"proxy refuses CONNECT", "alice:s3cret@127.0.0.1:" + std::to_string(refusing.port()), "403"},
        {"proxy with an unsupported scheme", "https://alice:s3cret@127.0.0.1:" + down, "https://alice:***@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment.set("HTTPS_PROXY", c.proxy_url);
        const HttpResult result = call(request("localhost", right_ca));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, HttpErrorKind::ConnectionFailure);
        EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;
        EXPECT_EQ(result.error().message.find("s3cret"), std::string::npos) << result.error().message;
    }
    EXPECT_TRUE(server.received().empty());
}

TEST_F(HttpsTest, NoProxyBypassesTheProxy) {
    TestProxy proxy(io, {});
    environment.set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
    environment.set("NO_PROXY", "example.org, .localhost");
    const HttpResult result = call(request("localhost", right_ca));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(proxy.heads().empty());
    EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(HttpsTest, HttpThroughProxyUsesAbsoluteForm) {
    TestProxy proxy(io, {"Basic YWxpY2U6czNjcmV0"});
    environment.set("HTTP_PROXY", "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
    environment.set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(test::free_tcp_port()));
    HttpRequest r;
    r.url = "http://api.example.test:8080/api/app/init?x=1";
    r.timeout = 5s;
    const HttpResult result = call(r);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.response().body, "proxied");
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0],
              "GET http://api.example.test:8080/api/app/init?x=1 HTTP/1.1\r\n"
              "Host: api.example.test:8080\r\n"
              "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"
              "Connection: close\r\n\r\n");
}

TEST(MaskProxyUrlForLogs, StartUpLineShowsNoPassword) {
    EXPECT_EQ(mask_proxy_url("http://svc:Pa55word@10.0.0.1:3128"), "http://svc:***@10.0.0.1:3128");
}

}  // namespace
}  // namespace korvel
