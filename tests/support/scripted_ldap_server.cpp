/*
 * Plays the server end of LDAP for tests, as coroutines on the caller's io_context. One coroutine
 * accepts connections and spawns another for each, which cuts the incoming bytes into frames,
 * decodes and records each request, asks the script for a reply and carries it out. All of them
 * share one reference-counted state, so it stays valid for coroutines that outlive the server
 * object. Nothing is locked, so the io_context and the accessors belong on one thread.
 */
#include "support/scripted_ldap_server.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proto/ldap/ldap_frame_reader.hpp"

namespace korvel::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes each operation return its error code in the tuple, so a dropped connection ends a
// coroutine quietly instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct ScriptedLdapServer::State {
    State(asio::io_context& io, Script script, std::shared_ptr<ssl::context> tls, bool ldaps)
        : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          script(std::move(script)),
          tls(std::move(tls)),
          ldaps(ldaps) {}
    tcp::acceptor acceptor;
    Script script;
    std::shared_ptr<ssl::context> tls;
    bool ldaps;
    std::vector<Received> received;
    std::size_t connections = 0;
    std::size_t closed_by_peer = 0;
    bool stopped = false;
};

ldap::Bytes encoded(const ldap::LdapMessage& message) { return ldap::encode(message); }

namespace {

asio::awaitable<void> serve(std::shared_ptr<ScriptedLdapServer::State> state, tcp::socket socket,
                            std::size_t connection) {
    // Wraps the socket by reference, so StartTLS can add encryption midway on the same connection;
    // while empty, reads and writes are plain.
    std::optional<ssl::stream<tcp::socket&>> tls;
    if (state->ldaps) {
        tls.emplace(socket, *state->tls);
        auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, use_tuple);
        if (ec) co_return;
    }
    ldap::LdapFrameReader reader;
    std::size_t index = 0;
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        auto [ec, n] = tls ? co_await tls->async_read_some(asio::buffer(buffer), use_tuple)
                           : co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) {
            // Any read error counts, end of stream and reset alike; failed handshakes, failed
            // writes and closes made by the script do not.
            if (!state->stopped) ++state->closed_by_peer;
            co_return;
        }
        reader.feed(std::span<const std::uint8_t>(buffer.data(), n));
        // One read may bring several requests or part of one. Two whole requests in a single read
        // get index 0 and 1 before the next read; an incomplete rest stays in the reader.
        for (;;) {
            std::optional<ldap::Bytes> frame;
            try {
                frame = reader.next();
            } catch (const std::exception&) {
                co_return;
            }
            if (!frame) break;
            const ldap::LdapMessage message = ldap::decode(*frame);
            state->received.push_back({message, tls.has_value(), connection});
            const ScriptedReply reply = state->script(message, index++);
            for (const auto& piece : reply.pieces) {
                auto [write_ec, written] = tls ? co_await asio::async_write(*tls, asio::buffer(piece), use_tuple)
                                               : co_await asio::async_write(socket, asio::buffer(piece), use_tuple);
                if (write_ec) co_return;
            }
            // Closes the TCP socket directly even under TLS, so the client gets no close_notify.
            // This is tested first and therefore wins over start_tls_after.
            if (reply.close_after) {
                boost::system::error_code ignored;
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
                co_return;
            }
            // The handshake comes after the pieces were written in plain text, since the client
            // needs that answer before it starts TLS. The request index carries on across the
            // switch.
            if (reply.start_tls_after) {
                tls.emplace(socket, *state->tls);
                auto [hs_ec] = co_await tls->async_handshake(ssl::stream_base::server, use_tuple);
                if (hs_ec) co_return;
            }
        }
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<ScriptedLdapServer::State> state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
        if (ec) co_return;
        asio::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket), state->connections++),
                       asio::detached);
    }
}

}  // namespace

// The acceptor already listens once the state is built, so the port is known here and clients can
// connect before the loop runs.
ScriptedLdapServer::ScriptedLdapServer(asio::io_context& io, Script script, std::shared_ptr<ssl::context> tls,
                                       bool ldaps)
    : state_(std::make_shared<State>(io, std::move(script), std::move(tls), ldaps)),
      port_(state_->acceptor.local_endpoint().port()) {
    asio::co_spawn(io, accept_loop(state_), asio::detached);
}

// Closing the acceptor ends the accept loop through its error code; connections already being
// served go on.
ScriptedLdapServer::~ScriptedLdapServer() {
    state_->stopped = true;
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
}

const std::vector<ScriptedLdapServer::Received>& ScriptedLdapServer::received() const { return state_->received; }
std::size_t ScriptedLdapServer::connections() const { return state_->connections; }
std::size_t ScriptedLdapServer::closed_by_peer() const { return state_->closed_by_peer; }

}  // namespace korvel::test
