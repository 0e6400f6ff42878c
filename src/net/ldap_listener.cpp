/*
 * Accepts TCP clients for an LDAP server and hands each to a callback as a connection object. Call
 * listen() before start(), which keeps one accept pending and renews it after each result until
 * stop() closes the acceptor. Acceptor and callback live in a shared state that the pending accept
 * also owns, so the listener itself may be destroyed first.
 */
#include "net/ldap_listener.hpp"

#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

namespace korvel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

}  // namespace

struct LdapListener::State : std::enable_shared_from_this<State> {
    State(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls, bool ldaps)
        : acceptor(executor), tls(std::move(tls)), ldaps(ldaps) {}

    void accept() {
        acceptor.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
            // Closing the acceptor aborts the pending accept; the is_open() check also catches one
            // that had already succeeded when stop() ran.
            if (!self->acceptor.is_open() || ec == asio::error::operation_aborted) return;
            if (!ec && self->on_accept) {
                self->on_accept(std::make_shared<LdapServerConnection>(std::move(socket), self->tls, self->ldaps));
            }
            // a failed accept (out of descriptors, say) costs that connection only
            self->accept();
        });
    }

    tcp::acceptor acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    bool ldaps;
    Accepted on_accept;
};

LdapListener::LdapListener(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls, bool ldaps)
    : state_(std::make_shared<State>(std::move(executor), std::move(tls), ldaps)) {}

LdapListener::~LdapListener() { stop(); }

tcp::endpoint LdapListener::listen(const std::string& host, std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address(host.empty() ? "0.0.0.0" : host), port);
    tcp::acceptor& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol());
    // Lets a restarted server bind its port while old connections linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Read back from the socket because port 0 makes the system choose one.
    return acceptor.local_endpoint();
}

void LdapListener::start(Accepted on_accept) {
    state_->on_accept = std::move(on_accept);
    state_->accept();
}

void LdapListener::stop() {
    error_code ignored;
    state_->acceptor.close(ignored);
    state_->on_accept = nullptr;
}

}  // namespace korvel
