// The operations HTTP listener against real sockets: answers, keep-alive,
// and the bounds on bad, large, slow and too many clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/http_server.hpp"
#include "support/process.hpp"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

/// A blocking loopback client with a receive time limit (generous: it only
/// bounds a server that never answers).
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{120, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    /// Everything until the server closes (or the time limit).
    std::string read_to_close(bool* closed = nullptr) {
        std::string out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (closed) *closed = n == 0 || errno == ECONNRESET;
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    /// Reads until `count` answers' worth of "HTTP/1.1 " has arrived.
    std::string read_answers(std::size_t count) {
        std::string out;
        char buffer[4096];
        auto answers = [&] {
            std::size_t found = 0;
            for (auto at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) ++found;
            return found;
        };
        while (answers() < count || out.find("\r\n\r\n", out.rfind("HTTP/1.1 ")) == std::string::npos) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

/// The server on a loop of its own thread.
class HttpServerTest : public ::testing::Test {
protected:
    void start(HttpServerLimits limits = {}) {
        server_ = std::make_unique<HttpServer>(
            io_.get_executor(),
            [](const HttpServerRequest& request) -> HttpServerResponse {
                if (request.target == "/boom") throw std::runtime_error("boom");
                return {200, "text/plain; version=0.0.4", request.method + " " + request.target};
            },
            limits);
        port_ = server_->listen("127.0.0.1", 0).port();
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        if (!thread_.joinable()) return;
        boost::asio::post(io_, [this] {
            server_->stop();
            work_.reset();
        });
        thread_.join();
    }
    /// A value read on the loop thread.
    template <class Fn>
    auto on_loop(Fn fn) {
        std::promise<decltype(fn())> result;
        boost::asio::post(io_, [&] { result.set_value(fn()); });
        return result.get_future().get();
    }
    /// Until `fn`, read on the loop thread, holds. The server's counts change
    /// after a close has reached the client, so they are polled, not read once.
    template <class Fn>
    bool eventually_on_loop(Fn fn) {
        return test::wait_until([&] { return on_loop(fn); });
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

TEST_F(HttpServerTest, AnswersAndClosesWhenAsked) {
    start();
    Client client(port_);
    client.send("GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    bool closed = false;
    const std::string answer = client.read_to_close(&closed);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; version=0.0.4\r\n"));
    EXPECT_THAT(answer, HasSubstr("Content-Length: 16\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\nGET /metrics?x=1"));
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, KeepsAliveAcrossRequests) {
    start();
    Client client(port_);
    client.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string answers = client.read_answers(2);
    EXPECT_THAT(answers, HasSubstr("GET /a"));
    EXPECT_THAT(answers, HasSubstr("GET /b"));
}

TEST_F(HttpServerTest, BadInputIsAnsweredAndClosed) {
    struct Row {
        std::string name, bytes, status_line;
    };
    const std::vector<Row> rows = {
        {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 16), "HTTP/1.1 400 Bad Request"},
        {"no version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"header too large", "GET / HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(9000, 'x') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"body too large", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + std::string(9000, 'y'),
         "HTTP/1.1 413 Payload Too Large"},
        {"handler fails", "GET /boom HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error"},
    };
    start();
    for (const auto& row : rows) {
        Client client(port_);
        client.send(row.bytes);
        bool closed = false;
        const std::string answer = client.read_to_close(&closed);
        EXPECT_THAT(answer, StartsWith(row.status_line)) << row.name;
        EXPECT_TRUE(closed) << row.name;
    }
}

TEST_F(HttpServerTest, SlowClientIsClosedAfterTheReadTime) {
    HttpServerLimits limits;
    limits.read_timeout = std::chrono::milliseconds(200);
    start(limits);
    Client silent(port_);
    Client partial(port_);
    partial.send("GET /metrics HTTP/1.1\r\nHo");
    bool closed = false;
    EXPECT_EQ(silent.read_to_close(&closed), "");
    EXPECT_TRUE(closed);
    closed = false;
    EXPECT_EQ(partial.read_to_close(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(eventually_on_loop([this] { return server_->open_connections() == 0; }))
        << on_loop([this] { return server_->open_connections(); }) << " still open";
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosed) {
    HttpServerLimits limits;
    limits.max_connections = 2;
    start(limits);
    Client first(port_), second(port_);
    // both are accepted before the third arrives
    first.send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n");
    second.send("GET /2 HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_THAT(first.read_answers(1), HasSubstr("GET /1"));
    EXPECT_THAT(second.read_answers(1), HasSubstr("GET /2"));

    Client third(port_);
    third.send("GET /3 HTTP/1.1\r\nHost: a\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(third.read_to_close(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(on_loop([this] { return server_->refused_connections(); }), 1u);

    // the kept ones are still served
    first.send("GET /again HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(first.read_to_close(), HasSubstr("GET /again"));
}

}  // namespace
}  // namespace korvel
