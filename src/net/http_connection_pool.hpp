#pragma once

#include "net/host_resolver.hpp"
#include "net/http_client.hpp"
#include "net/http_request.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace korvel {

/// HTTP/1.1 calls over connections kept open between calls, for one event
/// loop. Connections are grouped by route (scheme, host, port, the proxy the
/// environment chooses, TLS options); each carries one call at a time, and an
/// idle one always has a read outstanding, so a connection the server closes
/// is dropped before it is handed out. A call on a kept connection that fails
/// before any byte of its request went out is made once more on a new
/// connection; a failure after that is the call's error. A connection whose
/// call failed or timed out, or whose answer says "Connection: close" (or
/// comes from an HTTP/1.0 server), is closed. New TLS connections of a route
/// resume the route's last session, and names are looked up only when a
/// connection is opened, through a cache.
///
/// Everything but async_request runs on the loop thread; the loop's context
/// must be run by that one thread.
class HttpConnectionPool {
public:
    struct Options {
        /// An idle connection is closed after this long (below the 5 s that
        /// Node.js servers keep an idle connection by default).
        std::chrono::milliseconds idle_timeout = std::chrono::seconds(4);
        /// Connections kept per route; calls beyond it get a connection of
        /// their own, closed after the call.
        std::size_t max_connections_per_route = 64;
        /// Name lookups; empty means the system resolver.
        HostResolver::Lookup lookup;
        /// How long a looked-up address is used.
        std::chrono::milliseconds dns_ttl = HostResolver::DEFAULT_TTL;
    };

    /// What the pool did so far, for tests and benchmarks.
    struct Stats {
        std::size_t calls = 0;
        std::size_t connections_opened = 0;
        /// Calls that ran on a connection an earlier call had used.
        std::size_t reused = 0;
        /// Calls made again on a new connection after a kept one failed unsent.
        std::size_t retried = 0;
        /// New TLS connections that resumed a session.
        std::size_t tls_resumed = 0;
        /// Idle connections that the server closed (or wrote to) while idle.
        std::size_t closed_by_server = 0;
        /// Idle connections closed for their idle time.
        std::size_t expired = 0;
    };

    HttpConnectionPool(boost::asio::any_io_executor executor, Options options);
    explicit HttpConnectionPool(boost::asio::any_io_executor executor);
    /// Closes every connection; calls still running end with an error.
    ~HttpConnectionPool();
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    /// Starts one call; safe from any thread. `handler` runs exactly once, on
    /// the loop, never inside this function, with the answer or an error; it
    /// does not run if the loop's context is stopped and destroyed first.
    void async_request(HttpRequest request, HttpClient::Completion handler);

    /// Loop thread only.
    const Stats& stats() const;
    /// Idle connections now, over all routes. Loop thread only.
    std::size_t idle_connections() const;
    /// Names looked up so far. Loop thread only.
    std::size_t lookups_started() const;

    /// The pool of the event loop that runs `executor`'s context, made with
    /// default options on first use. Safe from any thread.
    static HttpConnectionPool& of(const boost::asio::any_io_executor& executor);
    /// Gives the loop of `context` a new pool with `options` (benchmarks and
    /// tests); the former one's connections are closed.
    static void replace(boost::asio::io_context& context, Options options);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace korvel
