#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvel {

/// Host name lookups for the connections one event loop opens: an answer is
/// kept for a while, and concurrent lookups of one name share a single
/// lookup. IP addresses are never looked up. Loop thread only.
class HostResolver {
public:
    using Results = boost::asio::ip::tcp::resolver::results_type;
    /// Receives the outcome of one lookup.
    using Handler = std::function<void(const boost::system::error_code&, Results)>;
    /// Looks up `host` and `service`; runs the handler exactly once, on the
    /// loop thread, never inside the call. Injected by tests and benchmarks.
    using Lookup = std::function<void(const std::string& host, const std::string& service, Handler handler)>;

    /// How long an answer is kept unless told otherwise.
    static constexpr std::chrono::seconds DEFAULT_TTL{60};

    /// An empty `lookup` means the system resolver.
    explicit HostResolver(boost::asio::any_io_executor executor, Lookup lookup = {},
                          std::chrono::milliseconds ttl = DEFAULT_TTL);
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    /// The addresses of `host`: from a kept answer when it is fresh, else
    /// from the lookup of that name already running, else from a new one.
    /// `handler` runs exactly once, on the loop, never inside this call;
    /// failures are not kept.
    void async_resolve(const std::string& host, const std::string& service, Handler handler);

    /// Lookups started so far (the rest were answered from the cache or
    /// shared a running lookup).
    std::size_t lookups_started() const;

    /// The system resolver as a Lookup on `executor`.
    static Lookup system_lookup(boost::asio::any_io_executor executor);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace korvel
