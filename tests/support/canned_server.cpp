/*
 * Plays a scripted HTTP server as coroutines on the test's io_context. The accept loop starts one
 * coroutine per connection, which does the TLS handshake if there is a context, stores each
 * request it reads, and writes the prepared answers. Requests land in a state object shared by all
 * connections, with no lock, so the io_context should run on one thread while they are read.
 */
#include "support/canned_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>

namespace korvel::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Errors come back as values, so a client that hangs up ends its coroutine quietly and throws
// nothing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::size_t content_length(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading line break keeps a field such as "X-Content-Length" from matching. The pattern
    // is 17 characters long, so parsing starts right after the colon, and stoul skips the space:
    // "Content-Length: 12" gives 12.
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::stoul(lower.substr(at + 17)));
}

/// Reads one request into `state`; false when the connection ends first.
template <typename Stream>
asio::awaitable<bool> read_request(Stream& stream, CannedServer::State& state) {
    std::string data;
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(data), "\r\n\r\n", use_tuple);
    if (ec) co_return false;
    // The read may run past the blank line; n ends the head and the rest is already body. With 20
    // body bytes here and a length of 50, 30 more are read below.
    ReceivedRequest request{data.substr(0, n), data.substr(n)};
    const std::size_t length = content_length(request.head);
    if (request.body.size() < length) {
        std::string rest(length - request.body.size(), '\0');
        auto [body_ec, got] = co_await asio::async_read(stream, asio::buffer(rest), use_tuple);
        if (body_ec) co_return false;
        request.body += rest;
    }
    state.received.push_back(request);
    co_return true;
}

template <typename Stream>
asio::awaitable<void> serve(Stream& stream, std::shared_ptr<CannedServer::State> state, CannedAnswer answer) {
    for (const std::string& earlier : answer.earlier_answers) {
        if (!co_await read_request(stream, *state)) co_return;
        auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(earlier), use_tuple);
        if (write_ec) co_return;
    }
    if (!answer.skip_request && !co_await read_request(stream, *state)) co_return;

    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (answer.silent) {
        // An hour stands for "never" in a test; the waiting coroutine keeps the socket, and so the
        // connection, open.
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(use_tuple);
        co_return;
    }
    for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
        if (i > 0 && answer.gap.count() > 0) {
            timer.expires_after(answer.gap);
            co_await timer.async_wait(use_tuple);
        }
        auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(answer.pieces[i]), use_tuple);
        if (write_ec) co_return;
    }
    // Returning destroys the socket, which closes the connection. No TLS shutdown is sent first.
    if (!answer.close_after) {
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(use_tuple);
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<CannedServer::State> state,
                                       CannedAnswer answer, std::shared_ptr<ssl::context> tls) {
    if (!tls) {
        co_await serve(socket, state, std::move(answer));
        co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await serve(stream, state, std::move(answer));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<CannedServer::State> state,
                                  CannedAnswer answer, std::shared_ptr<ssl::context> tls) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        // Closing the acceptor in the destructor makes the pending accept fail, which ends the
        // loop.
        if (ec) co_return;
        asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket), state, answer, tls), asio::detached);
    }
}

}  // namespace

std::vector<std::string> byte_by_byte(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
}

CannedServer::CannedServer(asio::io_context& io, CannedAnswer answer, std::shared_ptr<ssl::context> tls)
    : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
      state_(std::make_shared<State>()),
      port_(acceptor_->local_endpoint().port()) {
    // The coroutines hold the acceptor and the state by shared pointer, since they may outlive
    // this object. Connections already accepted are not ended by the destructor.
    asio::co_spawn(io, accept_loop(acceptor_, state_, std::move(answer), std::move(tls)), asio::detached);
}

CannedServer::~CannedServer() {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
}

}  // namespace korvel::test
