/*
 * Runs a small HTTP proxy on loopback as coroutines on the caller's io_context. The accept loop
 * spawns one coroutine per client, which reads a request head, records it in the shared state and
 * chooses an answer. An accepted CONNECT passes both sockets to two pumps, one per direction. The
 * coroutines share ownership of the acceptor, state and sockets, so they may outlive the TestProxy
 * object.
 */
#include "support/test_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <tuple>

namespace korvel::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// End of stream arrives as a read error and ends the loop. Just the sending side of the other
// socket is then shut down, so the opposite pump can still deliver its remaining bytes.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buffer[4096];
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) break;
        auto [write_ec, written] = co_await asio::async_write(*to, asio::buffer(buffer, n), use_tuple);
        if (write_ec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> proxy_connection(tcp::socket client_socket, std::shared_ptr<TestProxy::State> state) {
    auto client = std::make_shared<tcp::socket>(std::move(client_socket));
    std::string data;
    auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(data), "\r\n\r\n", use_tuple);
    if (ec) co_return;
    // The read may take in bytes past the blank line; n counts up to and including it, so the head
    // is cut there.
    const std::string head = data.substr(0, n);
    state->heads.push_back(head);

    auto answer = [&](const std::string& text) -> asio::awaitable<void> {
        co_await asio::async_write(*client, asio::buffer(text), use_tuple);
    };
    // The line breaks on both sides make this match a whole header line, not part of a longer
    // value. The check precedes the method test, so plain requests need the header too.
    if (state->options.required_authorization &&
        head.find("\r\nProxy-Authorization: " + *state->options.required_authorization + "\r\n") == std::string::npos) {
        co_await answer("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
        co_return;
    }
    if (head.rfind("CONNECT ", 0) != 0) {
        co_await answer("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
        co_return;
    }
    if (state->options.refuse_connect) {
        co_await answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        co_return;
    }
    // For "CONNECT a.test:443 HTTP/1.1" the target starts after 8 characters and ends at the next
    // space; the last colon splits it into "a.test" and "443".
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    const auto colon = target.rfind(':');
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1), use_tuple);
    auto server = std::make_shared<tcp::socket>(executor);
    // Starting from the resolver's error lets a failed lookup and a failed connect share the 502
    // answer.
    boost::system::error_code connect_ec = resolve_ec;
    if (!resolve_ec) std::tie(connect_ec, std::ignore) = co_await asio::async_connect(*server, results, use_tuple);
    if (connect_ec) {
        co_await answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        co_return;
    }
    co_await answer("HTTP/1.1 200 Connection established\r\n\r\n");
    asio::co_spawn(executor, pump(client, server), asio::detached);
    asio::co_spawn(executor, pump(server, client), asio::detached);
}

asio::awaitable<void> proxy_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<TestProxy::State> state) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec) co_return;
        asio::co_spawn(acceptor->get_executor(), proxy_connection(std::move(socket), state), asio::detached);
    }
}

}  // namespace

// Port 0 asks the system for a free port, so port_ must be read from the bound acceptor, which is
// declared and initialised first.
TestProxy::TestProxy(asio::io_context& io, Options options)
    : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
      state_(std::make_shared<State>(State{std::move(options), {}})),
      port_(acceptor_->local_endpoint().port()) {
    asio::co_spawn(io, proxy_accept_loop(acceptor_, state_), asio::detached);
}

// Closing the acceptor fails the pending accept, which ends the accept loop; tunnels already open
// are left running.
TestProxy::~TestProxy() {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
}

}  // namespace korvel::test
