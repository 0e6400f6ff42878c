#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvel::test {

/// A proxy on 127.0.0.1, on a port chosen by the system: CONNECT opens a
/// tunnel to the named host and port; any other request is answered
/// "200 proxied" without being forwarded. It runs on the test's own
/// io_context.
class TestProxy {
public:
    struct Options {
        /// When set, a request without exactly this Proxy-Authorization
        /// value is answered 407.
        std::optional<std::string> required_authorization;
        /// Answer every CONNECT with 403.
        bool refuse_connect = false;
    };

    TestProxy(boost::asio::io_context& io, Options options);
    ~TestProxy();

    std::uint16_t port() const { return port_; }
    /// The head of every request the proxy received, in order.
    const std::vector<std::string>& heads() const { return state_->heads; }

    struct State {
        Options options;
        std::vector<std::string> heads;
    };

private:
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace korvel::test
