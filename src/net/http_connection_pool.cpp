#include "net/http_connection_pool.hpp"

#include "net/http_exchange.hpp"
#include "net/http_proxy.hpp"
#include "net/stream_connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Route;

/// One kept connection: its stream, and while idle the read that watches it.
struct Connection {
    explicit Connection(const asio::any_io_executor& executor) : wake(executor) {}

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *tcp; }

    std::optional<beast::tcp_stream> tcp;
    std::optional<StreamConnector::TlsStream> tls;
    std::optional<ProxyServer> proxy;
    Route* route = nullptr;
    /// Counts toward the route's cap and goes back to the route after a call.
    bool kept = false;
    bool closed = false;
    /// The connection's TLS session has been offered to the route's next connections.
    bool session_saved = false;
    Clock::time_point idle_since{};

    // The idle read: it ends with operation_aborted when a call takes the
    // connection, and with an error or data when the server closes it or
    // writes to it unasked.
    bool idle_read_running = false;
    bool handed_out = false;
    error_code idle_ec;
    std::size_t idle_bytes = 0;
    std::array<char, 64> idle_buffer{};
    /// Wakes the call that took the connection once the idle read has ended.
    asio::steady_timer wake;
};

struct Route {
    /// Idle connections, the most recently used last.
    std::vector<std::shared_ptr<Connection>> idle;
    /// Kept connections, idle or carrying a call.
    std::size_t kept = 0;
    /// The last resumable session of a connection of this route.
    std::shared_ptr<SSL_SESSION> tls_session;
};

std::string route_key(const HttpCall& call) {
    const auto proxy = proxy_url_from_environment(call.url.scheme, call.url.host);
    const HttpTlsOptions& tls = call.request.tls;
    std::string key = call.url.scheme + '\n' + call.url.host + '\n' + std::to_string(call.url.port) + '\n';
    key += proxy.value_or("") + '\n';
    if (call.url.is_https()) key += (tls.verify ? "verify\n" : "none\n") + tls.ca_bundle_file.value_or("");
    return key;
}

}  // namespace

struct HttpConnectionPool::State : std::enable_shared_from_this<State> {
    State(asio::any_io_executor executor_, Options options_)
        : executor(executor_),
          options(std::move(options_)),
          resolver(executor_, options.lookup, options.dns_ttl),
          sweep_timer(executor_) {}

    asio::any_io_executor executor;
    Options options;
    HostResolver resolver;
    std::unordered_map<std::string, Route> routes;
    Stats stats;
    asio::steady_timer sweep_timer;
    bool sweep_armed = false;
    bool closed = false;

    void close(Connection& connection) {
        if (connection.closed) return;
        connection.closed = true;
        if (connection.kept) --connection.route->kept;
        error_code ignored;
        connection.lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        connection.lowest().close();
    }

    void remove_idle(const Connection& connection) {
        auto& idle = connection.route->idle;
        idle.erase(std::remove_if(idle.begin(), idle.end(), [&](const auto& c) { return c.get() == &connection; }),
                   idle.end());
    }

    void close_all() {
        closed = true;
        sweep_timer.cancel();
        for (auto& [key, route] : routes) {
            for (auto& connection : route.idle) close(*connection);
            route.idle.clear();
        }
    }

    void start_idle_read(const std::shared_ptr<Connection>& connection) {
        connection->idle_read_running = true;
        connection->handed_out = false;
        connection->idle_ec = {};
        connection->idle_bytes = 0;
        auto done = [weak = weak_from_this(), connection](const error_code& ec, std::size_t n) {
            connection->idle_read_running = false;
            connection->idle_ec = ec;
            connection->idle_bytes = n;
            if (connection->handed_out) {
                connection->wake.cancel();
                return;
            }
            const auto self = weak.lock();
            if (!self || connection->closed) return;
            ++self->stats.closed_by_server;
            self->remove_idle(*connection);
            self->close(*connection);
        };
        const auto buffer = asio::buffer(connection->idle_buffer);
        if (connection->tls) connection->tls->async_read_some(buffer, std::move(done));
        else connection->tcp->async_read_some(buffer, std::move(done));
    }

    /// Closes the connections idle for too long; runs again when the next one is due.
    void sweep() {
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (auto& [key, route] : routes) {
            auto& idle = route.idle;
            for (auto it = idle.begin(); it != idle.end();) {
                if (now - (*it)->idle_since >= options.idle_timeout) {
                    ++stats.expired;
                    close(**it);
                    it = idle.erase(it);
                } else {
                    next = std::min(next.value_or((*it)->idle_since), (*it)->idle_since);
                    ++it;
                }
            }
        }
        if (next) arm_sweep(*next + options.idle_timeout);
    }

    void arm_sweep(Clock::time_point at) {
        if (sweep_armed || closed) return;
        sweep_armed = true;
        sweep_timer.expires_at(at);
        sweep_timer.async_wait([weak = weak_from_this()](const error_code& ec) {
            const auto self = weak.lock();
            if (!self) return;
            self->sweep_armed = false;
            if (!ec && !self->closed) self->sweep();
        });
    }

    /// After a call that got its answer: back to the idle connections, or closed.
    void finish(const std::shared_ptr<Connection>& connection, bool reusable) {
        if (connection->tls && !connection->session_saved) save_session(*connection);
        if (!reusable || !connection->kept || closed || connection->closed) {
            close(*connection);
            return;
        }
        connection->idle_since = Clock::now();
        connection->route->idle.push_back(connection);
        start_idle_read(connection);
        arm_sweep(connection->idle_since + options.idle_timeout);
    }

    // A TLS 1.3 server sends its session tickets after the handshake, so a
    // session becomes resumable only once an answer has been read. The route
    // keeps a copy: OpenSSL marks a connection's own session unusable when
    // that connection later ends in an error, as kept connections do when the
    // server drops them.
    static void save_session(Connection& connection) {
        SSL_SESSION* own = SSL_get1_session(connection.tls->native_handle());
        if (own == nullptr) return;
        SSL_SESSION* copy = SSL_SESSION_is_resumable(own) == 1 ? SSL_SESSION_dup(own) : nullptr;
        SSL_SESSION_free(own);
        if (copy == nullptr) return;
        connection.route->tls_session.reset(copy, SSL_SESSION_free);
        connection.session_saved = true;
    }

    /// Whether nothing waits to be read: the cancelled idle read may not
    /// have seen a close (or bytes) that had already arrived.
    static bool quiet(Connection& connection) {
        auto& socket = connection.lowest().socket();
        error_code ec;
        char byte = 0;
        socket.receive(asio::buffer(&byte, 1), asio::ip::tcp::socket::message_peek, ec);
        return ec == asio::error::would_block;
    }

    /// The most recently used idle connection of `route` that is still open, if any.
    static asio::awaitable<std::shared_ptr<Connection>> take_idle(std::shared_ptr<State> self, Route& route) {
        while (!route.idle.empty()) {
            auto connection = std::move(route.idle.back());
            route.idle.pop_back();
            if (Clock::now() - connection->idle_since >= self->options.idle_timeout) {
                ++self->stats.expired;
                self->close(*connection);
                continue;
            }
            connection->handed_out = true;
            if (connection->idle_read_running) {
                error_code ignored;
                connection->lowest().socket().cancel(ignored);
                connection->wake.expires_at(Clock::time_point::max());
                co_await connection->wake.async_wait(use_tuple);
            }
            if (connection->idle_ec == asio::error::operation_aborted && connection->idle_bytes == 0 &&
                !connection->closed && quiet(*connection))
                co_return connection;
            // closed by the server before the request went out
            ++self->stats.closed_by_server;
            self->close(*connection);
        }
        co_return nullptr;
    }

    static asio::awaitable<std::shared_ptr<Connection>> open(std::shared_ptr<State> self, Route& route,
                                                             const HttpCall& call) {
        auto connection = std::make_shared<Connection>(self->executor);
        connection->route = &route;
        connection->kept = route.kept < self->options.max_connections_per_route;
        if (connection->kept) ++route.kept;
        // held here: another call may replace the route's session meanwhile
        const std::shared_ptr<SSL_SESSION> session = route.tls_session;
        try {
            StreamConnector::Options options;
            options.timeout = call.request.timeout;
            options.tls = call.request.tls;
            options.resolver = &self->resolver;
            options.tls_session = session.get();
            StreamConnector connector(self->executor, call.url, options);
            co_await connector.open();
            connection->proxy = connector.proxy();
            if (call.url.is_https()) {
                connection->tls.emplace(connector.take_tls());
                if (SSL_session_reused(connection->tls->native_handle()) == 1) ++self->stats.tls_resumed;
            } else {
                connection->tcp.emplace(connector.take_plain());
            }
        } catch (...) {
            if (connection->kept) --route.kept;
            connection->kept = false;
            connection->closed = true;
            throw;
        }
        // the check for a close that arrived unread must not wait
        error_code ignored;
        connection->lowest().socket().non_blocking(true, ignored);
        ++self->stats.connections_opened;
        co_return connection;
    }

    static asio::awaitable<HttpResponse> perform(std::shared_ptr<State> self, const HttpRequest& request) {
        HttpCall call = prepare_http_call(request);
        ++self->stats.calls;
        Route& route = self->routes[route_key(call)];
        for (int attempt = 0;; ++attempt) {
            std::shared_ptr<Connection> connection;
            if (attempt == 0) connection = co_await take_idle(self, route);
            const bool reused = connection != nullptr;
            if (reused) ++self->stats.reused;
            else connection = co_await open(self, route, call);
            call.proxy = connection->proxy ? &*connection->proxy : nullptr;

            HttpExchangeState exchange;
            exchange.keep_alive = true;
            try {
                std::optional<HttpResponse> response;
                if (connection->tls) response = co_await http_exchange(*connection->tls, call, exchange);
                else response = co_await http_exchange(*connection->tcp, call, exchange);
                self->finish(connection, exchange.reusable);
                co_return std::move(*response);
            } catch (const HttpFailed& failed) {
                self->close(*connection);
                // Only a request that never left can be sent again: the
                // server may have acted on one that did, even unanswered.
                const bool unsent = reused && attempt == 0 && exchange.bytes_written == 0 &&
                                    failed.error.kind != HttpErrorKind::Timeout;
                if (!unsent) throw;
            } catch (...) {
                self->close(*connection);
                throw;
            }
            ++self->stats.retried;
        }
    }

    static asio::awaitable<HttpResult> perform_to_result(std::shared_ptr<State> self, HttpRequest request) {
        try {
            co_return HttpResult(co_await perform(self, request));
        } catch (const HttpFailed& failed) {
            co_return HttpResult(failed.error);
        }
    }
};

namespace {

/// Holds the pool of one execution context (the event loop's io_context).
class PoolService : public asio::execution_context::service {
public:
    using key_type = PoolService;
    static inline asio::execution_context::id id;

    explicit PoolService(asio::execution_context& context) : service(context) {}

    std::shared_ptr<HttpConnectionPool> get(const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        if (!pool_) pool_ = std::make_shared<HttpConnectionPool>(loop_executor(executor));
        return pool_;
    }

    void replace(const asio::any_io_executor& executor, HttpConnectionPool::Options options) {
        std::shared_ptr<HttpConnectionPool> old;
        std::lock_guard lock(mutex_);
        old = std::move(pool_);
        pool_ = std::make_shared<HttpConnectionPool>(loop_executor(executor), std::move(options));
    }

    void shutdown() override {
        std::shared_ptr<HttpConnectionPool> old;
        std::lock_guard lock(mutex_);
        old = std::move(pool_);
    }

private:
    /// The context's own executor rather than a strand or a wrapper of it.
    static asio::any_io_executor loop_executor(const asio::any_io_executor& executor) {
        using Plain = asio::io_context::executor_type;
        if (const auto* strand = executor.target<asio::strand<Plain>>()) return strand->get_inner_executor();
        return executor;
    }

    std::mutex mutex_;
    std::shared_ptr<HttpConnectionPool> pool_;
};

}  // namespace

HttpConnectionPool::HttpConnectionPool(asio::any_io_executor executor, Options options)
    : state_(std::make_shared<State>(std::move(executor), std::move(options))) {}

HttpConnectionPool::HttpConnectionPool(asio::any_io_executor executor)
    : HttpConnectionPool(std::move(executor), Options{}) {}

HttpConnectionPool::~HttpConnectionPool() { state_->close_all(); }

void HttpConnectionPool::async_request(HttpRequest request, HttpClient::Completion handler) {
    asio::co_spawn(state_->executor, State::perform_to_result(state_, std::move(request)),
                   [handler = std::move(handler)](std::exception_ptr error, HttpResult result) {
                       if (error) result = unexpected_http_failure(error);
                       handler(std::move(result));
                   });
}

const HttpConnectionPool::Stats& HttpConnectionPool::stats() const { return state_->stats; }

std::size_t HttpConnectionPool::idle_connections() const {
    std::size_t count = 0;
    for (const auto& [key, route] : state_->routes) count += route.idle.size();
    return count;
}

std::size_t HttpConnectionPool::lookups_started() const { return state_->resolver.lookups_started(); }

HttpConnectionPool& HttpConnectionPool::of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    // The loop asks on every call: a look at the last answer spares it the
    // lock of the context's service registry.
    thread_local const asio::execution_context* cached_context = nullptr;
    thread_local std::weak_ptr<HttpConnectionPool> cached_pool;
    if (cached_context == &context) {
        if (const auto pool = cached_pool.lock()) return *pool;
    }
    const auto pool = asio::use_service<PoolService>(context).get(executor);
    cached_context = &context;
    cached_pool = pool;
    return *pool;
}

void HttpConnectionPool::replace(asio::io_context& context, Options options) {
    asio::use_service<PoolService>(context).replace(context.get_executor(), std::move(options));
}

}  // namespace korvel
