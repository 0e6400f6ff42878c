#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace korvel::test {

/// What a canned server does with each connection.
struct CannedAnswer {
    /// Pieces written one after the other; a pause of `gap` between them.
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap{0};
    /// Accept, read the request, then never answer nor close.
    bool silent = false;
    /// Close (without a TLS close_notify) after writing; else keep the
    /// connection open.
    bool close_after = true;
    /// Answer at once, without reading a request first.
    bool skip_request = false;
    /// Whole answers to the first requests of a connection, one each, before
    /// the request that gets `pieces`: a server that keeps the connection
    /// open for them.
    std::vector<std::string> earlier_answers;
};

/// One request as the server received it.
struct ReceivedRequest {
    std::string head;  ///< request line and fields, up to and including the blank line
    std::string body;  ///< the bytes announced by Content-Length
};

/// An answer cut into single bytes.
std::vector<std::string> byte_by_byte(const std::string& text);

/// A server on 127.0.0.1, on a port chosen by the system, that answers
/// every connection with the same canned answer; TLS when a context is
/// given. It runs on the test's own io_context.
class CannedServer {
public:
    CannedServer(boost::asio::io_context& io, CannedAnswer answer,
                 std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    ~CannedServer();

    std::uint16_t port() const { return port_; }
    const std::vector<ReceivedRequest>& received() const { return state_->received; }

    struct State {
        std::vector<ReceivedRequest> received;
    };

private:
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace korvel::test
