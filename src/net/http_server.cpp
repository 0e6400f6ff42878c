/*
 * Accepts TCP connections and answers HTTP requests on them through a handler called with method
 * and target. HttpServer owns a shared State that holds the acceptor, limits and counters; State
 * admits each socket into a Session, which alternates between reading and writing until it closes.
 * listen must come before start, because accepting needs an open acceptor. Nothing here is locked,
 * so the public calls and the completion handlers must not run at the same time.
 */
#include "net/http_server.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

/// Whether a read failed on the request's bytes (as opposed to the connection).
bool is_parse_error(const error_code& ec) {
    // end_of_stream and partial_message share the parser's category but mean that the peer stopped
    // sending, so they close the connection without an answer.
    return ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
           ec != http::error::partial_message;
}

HttpServerResponse error_response(const error_code& ec) {
    if (ec == http::error::header_limit) return {431, "text/plain; charset=utf-8", "Request header too large\n"};
    if (ec == http::error::body_limit) return {413, "text/plain; charset=utf-8", "Request body too large\n"};
    return {400, "text/plain; charset=utf-8", "Bad request\n"};
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<State> {
    State(asio::any_io_executor executor, Handler handler, HttpServerLimits limits)
        : acceptor(std::move(executor)), handler(std::move(handler)), limits(limits) {}

    void accept();
    void admit(tcp::socket socket);

    tcp::acceptor acceptor;
    Handler handler;
    const HttpServerLimits limits;
    // Counts Session objects, not open sockets: a closed session still counts until its last
    // pending handler releases it.
    std::size_t open = 0;
    std::uint64_t refused = 0;
    // Weak because each Session holds the State; owning pointers both ways would keep both alive
    // for good.
    std::vector<std::weak_ptr<Session>> sessions;
    bool accepting = false;
};

/// One client connection: reads a request within the time limit, answers
/// it, then reads the next one or closes.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::shared_ptr<State> state)
        : socket_(std::move(socket)),
          state_(std::move(state)),
          timer_(socket_.get_executor()),
          buffer_(state_->limits.header_limit + state_->limits.body_limit + 1024) {
        ++state_->open;
    }
    ~Session() { --state_->open; }

    void start() { read_(); }

    void close() {
        if (closed_) return;
        closed_ = true;
        ++deadline_generation_;
        timer_.cancel();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    void read_() {
        // A parser takes one message, so each request gets a new one. buffer_ stays, as it may
        // already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(state_->limits.header_limit));
        parser_->body_limit(state_->limits.body_limit);
        arm_deadline_();
        // The captured pointer keeps the session alive while the read is pending; once no
        // operation holds one, the session is destroyed.
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_read_(ec); });
    }

    /// A deadline for the operation under way; a slow client is closed when
    /// it passes. A deadline whose operation has finished does nothing.
    void arm_deadline_() {
        // Cancelling cannot recall a timer handler that is already queued, so the number marks it
        // as stale. If the first read arms with 1 and its completion raises the count to 2, a late
        // handler carrying 1 no longer matches and leaves the session open.
        const std::uint64_t generation = ++deadline_generation_;
        timer_.expires_after(state_->limits.read_timeout);
        timer_.async_wait([weak = weak_from_this(), generation](const error_code& ec) {
            if (ec) return;
            const auto self = weak.lock();
            if (self && self->deadline_generation_ == generation) self->close();
        });
    }

    void disarm_deadline_() {
        ++deadline_generation_;
        timer_.cancel();
    }

    void on_read_(const error_code& ec) {
        disarm_deadline_();
        // close() may have run while this completion was waiting in the queue.
        if (closed_) return;
        if (ec) {
            if (is_parse_error(ec)) {
                write_(error_response(ec), false);
            } else {
                close();
            }
            return;
        }
        const auto& request = parser_->get();
        HttpServerResponse response;
        try {
            response = state_->handler(HttpServerRequest{std::string(request.method_string()),
                                                         std::string(request.target())});
        } catch (...) {
            response = {500, "text/plain; charset=utf-8", "Internal error\n"};
        }
        // Raised before the comparison, so with a limit of 2 the second answer already says that
        // the connection closes.
        ++served_;
        write_(response, request.keep_alive() && served_ < state_->limits.max_requests_per_connection);
    }

    void write_(const HttpServerResponse& answer, bool keep_alive) {
        // Kept in a member because async_write refers to the message until it completes, long
        // after this method has returned.
        response_.emplace(static_cast<http::status>(answer.status), 11);
        response_->set(http::field::content_type, answer.content_type);
        response_->set(http::field::cache_control, "no-store");
        response_->keep_alive(keep_alive);
        response_->body() = answer.body;
        response_->prepare_payload();
        arm_deadline_();
        http::async_write(socket_, *response_,
                          [self = shared_from_this(), keep_alive](const error_code& ec, std::size_t) {
                              self->disarm_deadline_();
                              if (ec || !keep_alive || self->closed_) {
                                  self->close();
                                  return;
                              }
                              self->read_();
                          });
    }

    // The order of these members matters: timer_ is built from socket_, and buffer_ takes its size
    // limit from state_.
    tcp::socket socket_;
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::uint64_t deadline_generation_ = 0;
    std::size_t served_ = 0;
    bool closed_ = false;
};

void HttpServer::State::accept() {
    acceptor.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
        // The flag catches an accept that succeeded just before stop(); the abort code catches one
        // cancelled by closing the acceptor, even if accepting is true again by then.
        if (!self->accepting || ec == asio::error::operation_aborted) return;
        if (!ec) self->admit(std::move(socket));
        // a failed accept (out of descriptors, say) costs that connection only
        self->accept();
    });
}

void HttpServer::State::admit(tcp::socket socket) {
    if (open >= limits.max_connections) {
        ++refused;
        error_code ignored;
        socket.close(ignored);
        return;
    }
    // closed ones are forgotten as new ones come
    if (sessions.size() >= 64 && sessions.size() % 64 == 0) {
        std::erase_if(sessions, [](const auto& known) { return known.expired(); });
    }
    auto session = std::make_shared<Session>(std::move(socket), shared_from_this());
    sessions.push_back(session);
    session->start();
}

HttpServer::HttpServer(asio::any_io_executor executor, Handler handler, HttpServerLimits limits)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler), limits)) {}

HttpServer::~HttpServer() { stop(); }

tcp::endpoint HttpServer::listen(const std::string& host, std::uint16_t port) {
    // host must be an IP address, since make_address throws for a name. With port 0 the system
    // picks a port, which the returned endpoint reports.
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    tcp::acceptor& acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    return acceptor.local_endpoint();
}

void HttpServer::start() {
    if (state_->accepting) return;
    state_->accepting = true;
    state_->accept();
}

void HttpServer::stop() {
    state_->accepting = false;
    error_code ignored;
    state_->acceptor.close(ignored);
    // The list is moved out first, so State holds no entries while the sessions are being closed.
    // Expired ones fail to lock and are skipped.
    for (const auto& known : std::exchange(state_->sessions, {})) {
        if (const auto session = known.lock()) session->close();
    }
}

std::size_t HttpServer::open_connections() const { return state_->open; }

std::uint64_t HttpServer::refused_connections() const { return state_->refused; }

}  // namespace korvel
