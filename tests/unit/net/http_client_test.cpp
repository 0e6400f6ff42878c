#include "net/http_client.hpp"

#include "support/canned_server.hpp"
#include "support/http_error_kind_printer.hpp"
#include "support/ports.hpp"
#include "support/proxy_environment.hpp"
#include "support/run_http_request.hpp"
#include "support/run_until.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::CannedAnswer;
using test::CannedServer;

/// Every case runs its own io_context with the proxy variables cleared.
class HttpClientTest : public ::testing::Test {
protected:
    HttpResult call(HttpRequest request) { return test::run_http_request(io, std::move(request)); }

    std::string url(const CannedServer& server, const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }

    boost::asio::io_context io;
    test::ProxyEnvironment environment;
};

HttpRequest post(std::string url, std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = std::move(body);
    request.timeout = 5s;
    return request;
}

TEST_F(HttpClientTest, SendsExactHeaderAndBodyBytes) {
    CannedServer server(io, {{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
                              "{\"status\":\"OK\"}"}});
    // non-ASCII and a NUL byte must arrive untouched, and be counted in bytes
    const std::string body = std::string("{\"u\": \"J\\u00fcrgen\", \"raw\": \"\xc3\xbc\"}") + '\0';
    HttpRequest request = post(url(server, "/api/app/init?x=1"), body);
    request.headers = {{"Accept", "application/json, text/javascript, */*; q=0.01"},
                       {"Content-Type", "application/json"},
                       {"X-Korvel-Signature", "abc123"},
                       {"Content-Length", "999"},
                       {"Connection", "keep-alive"}};

    const HttpResult result = call(request);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.response().status_code, 200u);
    EXPECT_EQ(result.response().body, "{\"status\":\"OK\"}");
    ASSERT_NE(result.response().header("content-type"), nullptr);
    EXPECT_EQ(*result.response().header("content-type"), "application/json");

    ASSERT_EQ(server.received().size(), 1u);
    const std::string expected_head = "POST /api/app/init?x=1 HTTP/1.1\r\n"
                                      "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                                      "Accept: application/json, text/javascript, */*; q=0.01\r\n"
                                      "Content-Type: application/json\r\n"
                                      "X-Korvel-Signature: abc123\r\n"
                                      "Content-Length: " + std::to_string(body.size()) + "\r\n"
                                      "Connection: close\r\n\r\n";
    EXPECT_EQ(server.received()[0].head, expected_head);
    EXPECT_EQ(server.received()[0].body, body);
}

struct AnswerCase {
    std::string name;
    std::string answer;
    unsigned status;
    std::string body;
};

TEST_F(HttpClientTest, AnswersOfAnyStatusAreReturnedAsTheyAre) {
    const std::vector<AnswerCase> cases = {
        {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 4\r\n\r\nmove",
         302, "move"},
        {"server error", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 19\r\n\r\n{\"message\": \"down\"}",
         503, "{\"message\": \"down\"}"},
        {"body until close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
         "hello world"},
        {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         201, "ok"},
        {"longer body than announced", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 200, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server(io, {{c.answer}});
        const HttpResult result = call(post(url(server), "{}"));
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(result.response().status_code, c.status);
        EXPECT_EQ(result.response().body, c.body);
    }
}

TEST_F(HttpClientTest, GetWithoutBodySendsNoContentLength) {
    CannedServer server(io, {{"HTTP/1.1 204 No Content\r\n\r\n"}});
    HttpRequest request;
    request.url = url(server, "/v1.0/users");
    ASSERT_TRUE(call(request).ok());
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].head.find("Content-Length"), std::string::npos);
    EXPECT_EQ(server.received()[0].head.rfind("GET /v1.0/users HTTP/1.1\r\n", 0), 0u);
}

TEST_F(HttpClientTest, HeadAnswerHasNoBody) {
    CannedServer server(io, {{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"}, 0ms, false, false});
    HttpRequest request;
    request.method = "HEAD";
    request.url = url(server);
    const HttpResult result = call(request);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.response().body, "");
}

struct BadAnswerCase {
    std::string name;
    CannedAnswer answer;
    HttpErrorKind kind;
    std::size_t max_body = DEFAULT_MAX_ANSWER_BODY_SIZE;
};

TEST_F(HttpClientTest, BadAnswersEndInAnErrorOfTheirKind) {
    const std::string big(2000, 'x');
    const std::vector<BadAnswerCase> cases = {
        {"not HTTP", {{"hello there\r\n\r\n"}}, HttpErrorKind::HttpFailure},
        {"closed without answering", {{}}, HttpErrorKind::ConnectionFailure},
        {"truncated header", {{"HTTP/1.1 200 OK\r\nContent-Le"}}, HttpErrorKind::HttpFailure},
        {"body shorter than Content-Length", {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}},
         HttpErrorKind::HttpFailure},
        {"Content-Length not a number", {{"HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nabc"}},
         HttpErrorKind::HttpFailure},
        {"two different Content-Length", {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"}},
         HttpErrorKind::HttpFailure},
        {"bad chunk size", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"}},
         HttpErrorKind::HttpFailure},
        {"chunked cut short", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}},
         HttpErrorKind::HttpFailure},
        {"announced body beyond the cap", {{"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + big}},
         HttpErrorKind::HttpFailure, 1000},
        {"body until close beyond the cap", {{"HTTP/1.1 200 OK\r\n\r\n" + big}}, HttpErrorKind::HttpFailure, 1000},
        {"chunked body beyond the cap",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + big + "\r\n0\r\n\r\n"}},
         HttpErrorKind::HttpFailure, 1000},
        {"interim answers without end", {{[] {
             std::string many;
             for (int i = 0; i < 100; ++i) many += "HTTP/1.1 102 Processing\r\n\r\n";
             return many;
         }()}}, HttpErrorKind::HttpFailure},
        {"endless header", {{"HTTP/1.1 200 OK\r\n", std::string(100 * 1024, 'a')}, 0ms, false, false},
         HttpErrorKind::HttpFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server(io, c.answer);
        HttpRequest request = post(url(server), "{}");
        request.max_body_size = c.max_body;
        const HttpResult result = call(request);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
        EXPECT_FALSE(result.error().message.empty());
    }
}

TEST_F(HttpClientTest, DefaultCapRefusesAnAnnouncedBodyOverFourMebibytes) {
    CannedServer server(io, {{"HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n"}, 0ms, false, false});
    const HttpResult result = call(post(url(server), "{}"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::HttpFailure);
    EXPECT_EQ(result.error().message, "The answer body is larger than the limit of 4194304 bytes");
}

TEST_F(HttpClientTest, ByteByByteAnswerWithinEachWaitSucceeds) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"a\": true}";
    CannedServer server(io, {test::byte_by_byte(answer), 5ms});
    HttpRequest request = post(url(server), "{}");
    request.timeout = 1s;
    const HttpResult result = call(request);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.response().body, "{\"a\": true}");
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut) {
    CannedServer server(io, {{}, 0ms, true});
    HttpRequest request = post(url(server), "{}");
    request.timeout = 1s;
    const HttpResult result = call(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout);
    EXPECT_EQ(result.error().message, "Read timed out. (read timeout=1 s)");
    EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(HttpClientTest, AnswerThatStopsHalfwayTimesOut) {
    CannedServer server(io, {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 0ms, false, false});
    HttpRequest request = post(url(server), "{}");
    request.timeout = 1s;
    const HttpResult result = call(request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::Timeout);
}

TEST_F(HttpClientTest, RefusedPortIsAConnectionFailure) {
    const HttpResult result =
        call(post("http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/api", "{}"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::ConnectionFailure);
    EXPECT_NE(result.error().message.find("Connection refused"), std::string::npos) << result.error().message;
}

TEST_F(HttpClientTest, RequestsThatCannotBeFormedAreRefusedBeforeConnecting) {
    CannedServer server(io, {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
    std::vector<std::pair<std::string, HttpRequest>> cases;
    auto add = [&](std::string name, auto change) {
        HttpRequest request = post(url(server), "{}");
        change(request);
        cases.emplace_back(std::move(name), std::move(request));
    };
    add("no scheme", [](HttpRequest& r) { r.url = "127.0.0.1/api"; });
    add("header value with a line break", [](HttpRequest& r) { r.headers = {{"X-A", "1\r\nX-Injected: 2"}}; });
    add("header name with a blank", [](HttpRequest& r) { r.headers = {{"X A", "1"}}; });
    add("method with a blank", [](HttpRequest& r) { r.method = "GET /x"; });
    add("no timeout", [](HttpRequest& r) { r.timeout = 0s; });
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        const HttpResult result = call(request);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind, HttpErrorKind::HttpFailure);
    }
    EXPECT_TRUE(server.received().empty());
}

TEST_F(HttpClientTest, InvalidUrlMessageDoesNotShowCredentials) {
    const HttpResult result = call(post("https://user:s3cret@example.com/", "{}"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message,
              "Invalid URL 'https://user:***@example.com/': credentials in the address are not supported");
}

TEST_F(HttpClientTest, CompletionRunsOnceOnTheContextAndNeverInline) {
    CannedServer server(io, {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
    for (const std::string& target : {url(server), std::string("not a url")}) {
        SCOPED_TRACE(target);
        int calls = 0;
        bool returned = false;
        HttpClient(io).async_request(post(target, "{}"), [&](HttpResult) {
            ++calls;
            EXPECT_TRUE(returned);
            EXPECT_TRUE(io.get_executor().running_in_this_thread());
        });
        returned = true;
        test::run_until(io, [&] { return calls > 0; });
        io.restart();
        io.poll();
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(HttpClientTest, CompletionRunsOnTheThreadThatRunsTheContext) {
    CannedServer server(io, {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
    boost::asio::io_context loop;
    auto guard = boost::asio::make_work_guard(loop);
    std::atomic<bool> done{false};
    std::thread::id handler_thread;
    std::thread runner([&] { loop.run(); });
    HttpClient(loop).async_request(post(url(server), "{}"), [&](HttpResult result) {
        EXPECT_TRUE(result.ok());
        handler_thread = std::this_thread::get_id();
        done = true;
    });
    test::run_until(io, [&] { return done.load(); });
    guard.reset();
    loop.stop();
    const auto runner_id = runner.get_id();
    runner.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(handler_thread, runner_id);
}

TEST_F(HttpClientTest, BlockingFormWorksFromAPlainThreadWhileALoopRuns) {
    CannedServer server(io, {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"}});
    std::atomic<bool> finished{false};
    std::optional<HttpResult> outcome;
    std::thread worker([&] {
        outcome = http_request_blocking(post(url(server), "{}"));
        finished = true;
    });
    // the server lives on this thread's loop, which keeps running meanwhile
    test::run_until(io, [&] { return finished.load(); });
    worker.join();
    ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->error().message : "no outcome");
    EXPECT_EQ(outcome->response().body, "first");
}

TEST_F(HttpClientTest, BlockingFormReportsErrors) {
    const HttpResult result =
        http_request_blocking(post("http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/", "{}"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, HttpErrorKind::ConnectionFailure);
}

}  // namespace
}  // namespace korvel
