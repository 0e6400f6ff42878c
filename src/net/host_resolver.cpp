/*
 * Answers name lookups from a map keyed by host and service, and falls back to an injected or
 * system lookup. A call takes one of four paths: a literal IP address is answered at once, a fresh
 * entry from its stored results, a running lookup by joining its waiters, and anything else by
 * starting a lookup. The first two post the handler, so it never runs inside the call. The map has
 * no lock, so calls and lookup completions must stay on one thread.
 */
#include "net/host_resolver.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

namespace korvel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

/// Kept answers beyond this many are swept of the expired ones.
constexpr std::size_t SWEEP_ABOVE = 256;

}  // namespace

struct HostResolver::State {
    struct Entry {
        Results results;
        Clock::time_point expires{};
        /// Callers waiting for the running lookup; empty when none runs.
        std::vector<Handler> waiting;
        bool running = false;
    };

    asio::any_io_executor executor;
    Lookup lookup;
    std::chrono::milliseconds ttl;
    std::map<std::pair<std::string, std::string>, Entry> entries;
    std::size_t started = 0;

    void sweep(Clock::time_point now) {
        for (auto it = entries.begin(); it != entries.end();) {
            // A running entry stays even when its time has passed, because it holds the handlers
            // that the lookup's completion has to find.
            if (!it->second.running && it->second.expires <= now) it = entries.erase(it);
            else ++it;
        }
    }
};

HostResolver::HostResolver(asio::any_io_executor executor, Lookup lookup, std::chrono::milliseconds ttl)
    : state_(std::make_shared<State>()) {
    state_->executor = executor;
    state_->lookup = lookup ? std::move(lookup) : system_lookup(executor);
    state_->ttl = ttl;
}

HostResolver::~HostResolver() = default;

std::size_t HostResolver::lookups_started() const { return state_->started; }

void HostResolver::async_resolve(const std::string& host, const std::string& service, Handler handler) {
    error_code not_ip;
    const auto address = asio::ip::make_address(host, not_ip);
    if (!not_ip) {
        const auto port = static_cast<unsigned short>(std::stoul(service));
        auto results = Results::create(tcp::endpoint(address, port), host, service);
        asio::post(state_->executor, [handler = std::move(handler), results = std::move(results)] {
            handler(error_code(), results);
        });
        return;
    }

    const auto now = Clock::now();
    auto& entries = state_->entries;
    if (entries.size() > SWEEP_ABOVE) state_->sweep(now);
    const auto key = std::make_pair(host, service);
    // A new entry's expiry is the clock's epoch, so it counts as expired and goes on to a lookup.
    State::Entry& entry = entries[key];
    if (!entry.running && entry.expires > now) {
        asio::post(state_->executor, [handler = std::move(handler), results = entry.results] {
            handler(error_code(), results);
        });
        return;
    }
    entry.waiting.push_back(std::move(handler));
    if (entry.running) return;
    entry.running = true;
    ++state_->started;
    std::weak_ptr<State> weak = state_;
    state_->lookup(host, service, [weak, key](const error_code& ec, Results results) {
        // The lock also keeps the state alive while the waiters run, should one of them destroy
        // the resolver.
        const auto state = weak.lock();
        if (!state) return;
        const auto found = state->entries.find(key);
        if (found == state->entries.end()) return;
        State::Entry& done = found->second;
        // Taken out before the entry can be erased and before any handler runs, since a handler
        // may resolve the same name again.
        std::vector<Handler> waiting = std::move(done.waiting);
        done.waiting.clear();
        done.running = false;
        if (ec) {
            state->entries.erase(found);
        } else {
            done.results = results;
            // Freshness counts from the answer: with a ttl of 60 s, a lookup begun at 0 s and
            // answered at 2 s serves calls until just before 62 s.
            done.expires = Clock::now() + state->ttl;
        }
        for (auto& waiter : waiting) waiter(ec, results);
    });
}

HostResolver::Lookup HostResolver::system_lookup(asio::any_io_executor executor) {
    return [executor](const std::string& host, const std::string& service, Handler handler) {
        // The completion handler holds the resolver, because destroying it would cancel the
        // lookup.
        auto resolver = std::make_shared<tcp::resolver>(executor);
        resolver->async_resolve(host, service,
                                [resolver, handler = std::move(handler)](const error_code& ec, Results results) {
                                    handler(ec, std::move(results));
                                });
    };
}

}  // namespace korvel
