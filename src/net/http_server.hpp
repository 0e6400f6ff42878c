#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvel {

/// What an HttpServer hands its handler: the request line of one request
/// whose header was read in full.
struct HttpServerRequest {
    std::string method;  ///< as sent, e.g. "GET"
    std::string target;  ///< as sent, e.g. "/metrics?x=1"
};

/// The handler's answer.
struct HttpServerResponse {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
};

/// The bounds every client of an HttpServer lives within.
struct HttpServerLimits {
    /// Request line and header fields together; past it: 431 and close.
    std::size_t header_limit = 8 * 1024;
    /// A request body; past it: 413 and close.
    std::size_t body_limit = 8 * 1024;
    /// To read one whole request, and again to write its answer; past it the
    /// connection is closed without an answer.
    std::chrono::milliseconds read_timeout{10'000};
    /// Connections open at once; a connection beyond it is closed at once.
    std::size_t max_connections = 64;
    /// Requests on one kept-alive connection before it is closed.
    std::size_t max_requests_per_connection = 100;
};

/// A small HTTP/1.1 server on the event loop, for operations endpoints:
/// accepts connections, reads each request within the limits, asks the
/// handler for the answer and writes it; keeps the connection alive when the
/// client asks for that, up to the limits. Input that is not HTTP gets 400
/// and the connection is closed. Everything runs on the loop's thread; the
/// handler must answer at once (it runs on the loop).
class HttpServer {
public:
    using Handler = std::function<HttpServerResponse(const HttpServerRequest& request)>;

    HttpServer(boost::asio::any_io_executor executor, Handler handler, HttpServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds `host`:`port` and listens; returns the bound endpoint. Throws
    /// boost::system::system_error when the address cannot be used.
    boost::asio::ip::tcp::endpoint listen(const std::string& host, std::uint16_t port);
    /// Accepts connections until stop().
    void start();
    /// Stops accepting and closes every open connection.
    void stop();

    /// Connections open now.
    std::size_t open_connections() const;
    /// Connections closed at once because the limit was reached, so far.
    std::uint64_t refused_connections() const;

private:
    struct State;
    class Session;
    std::shared_ptr<State> state_;
};

}  // namespace korvel
