#pragma once

// In-test peers for the HTTP client: a server with canned answers (plain or
// TLS), a CONNECT proxy, certificates made at test time, and a guard for the
// proxy variables of the environment. Everything runs on the test's own
// io_context, on 127.0.0.1, on ports chosen by the system.

#include "net/http_result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace korvel {

/// Shows the kind by name in test failures.
void PrintTo(HttpErrorKind kind, std::ostream* out);

}  // namespace korvel

namespace korvel::test {

/// Keys and certificates in PEM form, made at test time.
struct TestPki {
    std::string ca_cert;
    std::string server_cert;
    std::string server_key;
};

/// A fresh CA and a server certificate it signs for `san` (for example
/// "DNS:localhost").
TestPki make_test_pki(const std::string& san);

/// Clears the proxy variables for the lifetime of the object and puts the
/// earlier values back afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment();
    ~ProxyEnvironment();
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

    void set(const std::string& name, const std::string& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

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
};

/// One request as the server received it.
struct ReceivedRequest {
    std::string head;  ///< request line and fields, up to and including the blank line
    std::string body;  ///< the bytes announced by Content-Length
};

/// An answer cut into single bytes.
std::vector<std::string> byte_by_byte(const std::string& text);

/// A server on 127.0.0.1 that answers every connection with the same canned
/// answer; TLS when a context is given.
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

/// A server context with `pki`'s server certificate.
std::shared_ptr<boost::asio::ssl::context> server_tls_context(const TestPki& pki);

/// A proxy on 127.0.0.1: CONNECT opens a tunnel to the named host and port;
/// any other request is answered "200 proxied" without being forwarded.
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

/// A loopback port with nobody listening (bound, then released).
std::uint16_t closed_port(boost::asio::io_context& io);

/// Runs `io` one handler at a time until `done()` holds or `bound` passes.
template <typename Done>
void run_until(boost::asio::io_context& io, Done done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    io.restart();
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // short slices, so that a condition set by another thread is seen soon
        io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(10)));
    }
}

}  // namespace korvel::test
