// How many MFA REST calls the event loop keeps in flight at once: N calls
// started together on one loop thread against the MFA service emulator,
// which answers each after a fixed delay. With calls that never wait for
// each other the wall time stays near one delay plus overhead, not N times
// the delay. Prints wall time, failures and the process's peak RSS.
//
// Then logins against a slow name resolver (injected into the loop's
// connection pool; each lookup takes R ms and lookups run one at a time, as
// with one resolver thread): L logins of three calls each, C at once, the
// service answering at once. "each call looks up" gives every call a name of
// its own and keeps no connection, as a client without a name cache or kept
// connections does; "kept" uses one name, the name cache and kept
// connections. Prints logins per second of both.
//
//   bench_korvel_client_concurrency [--calls N] [--delay-ms D] [--rounds R]
//                                   [--resolver-delay-ms R] [--logins L] [--login-concurrency C]

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "auth/clients/korvel_client.hpp"
#include "net/http_connection_pool.hpp"
#include "exceptions/base_error.hpp"
#include "support/mfa_emulator_runner.hpp"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

/// A line of /proc/self/status ("VmHWM", "VmRSS"), in kB; -1 when unknown.
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

/// CPU time (user + system) this process has used, in milliseconds.
double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

int option(int argc, char** argv, const std::string& name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

/// A resolver that answers 127.0.0.1 after `delay`, one lookup at a time.
class SerialSlowLookup {
public:
    SerialSlowLookup(boost::asio::io_context& loop, std::chrono::milliseconds delay)
        : timer_(std::make_shared<boost::asio::steady_timer>(loop)), state_(std::make_shared<State>()), delay_(delay) {}

    HostResolver::Lookup lookup() const {
        return [timer = timer_, state = state_, delay = delay_](const std::string& host, const std::string& service,
                                                                  HostResolver::Handler handler) {
            ++state->lookups;
            state->queue.push_back({host, service, std::move(handler)});
            if (state->queue.size() == 1) start(timer, state, delay);
        };
    }

    int lookups() const { return state_->lookups; }

private:
    struct Asked {
        std::string host, service;
        HostResolver::Handler handler;
    };
    struct State {
        std::deque<Asked> queue;
        int lookups = 0;
    };

    static void start(std::shared_ptr<boost::asio::steady_timer> timer, std::shared_ptr<State> state,
                      std::chrono::milliseconds delay) {
        timer->expires_after(delay);
        timer->async_wait([timer, state, delay](const boost::system::error_code&) {
            Asked asked = std::move(state->queue.front());
            state->queue.pop_front();
            const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                         static_cast<unsigned short>(std::stoi(asked.service)));
            asked.handler({}, HostResolver::Results::create(endpoint, asked.host, asked.service));
            if (!state->queue.empty()) start(timer, state, delay);
        });
    }

    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::shared_ptr<State> state_;
    std::chrono::milliseconds delay_;
};

/// `logins` logins of three calls each, `concurrency` at once, against the
/// emulator at `port` with a slow resolver; prints logins per second.
void slow_resolver_logins(const char* name, std::uint16_t port, bool kept, int logins, int concurrency,
                          std::chrono::milliseconds resolver_delay) {
    boost::asio::io_context loop;
    SerialSlowLookup slow(loop, resolver_delay);
    HttpConnectionPool::Options options;
    options.lookup = slow.lookup();
    if (!kept) options.max_connections_per_route = 0;
    HttpConnectionPool::replace(loop, options);

    int started = 0, finished = 0, failed = 0;
    Clock::time_point last_done = Clock::now();
    std::function<void()> start_login;
    std::function<void(int, int)> step = [&](int login, int call) {
        // without the cache every call has a name (and a lookup) of its own
        const std::string host = kept ? "mfa.bench.test" : "c" + std::to_string(login * 3 + call) + ".mfa.bench.test";
        const KorvelClient client("http://" + host + ":" + std::to_string(port), test::MfaEmulatorRunner::TOKEN,
                                  test::MfaEmulatorRunner::SECRET, nullptr);
        client.async_do_init(loop.get_executor(), "user@example.com", "user", "10.0.0.1",
                             [&, login, call](std::exception_ptr error, TransactionInit) {
                                 if (error) ++failed;
                                 if (call < 2 && !error) return step(login, call + 1);
                                 ++finished;
                                 if (finished == logins) {
                                     last_done = Clock::now();
                                     loop.stop();
                                 }
                                 start_login();
                             });
    };
    start_login = [&] {
        if (started < logins) step(started++, 0);
    };
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < concurrency; ++i) start_login();
    loop.run();
    const double seconds = std::chrono::duration<double>(last_done - start).count();
    std::printf("slow resolver (%lld ms a lookup, one at a time), %s: %d logins of 3 calls, %d at once: %.1f logins/s, "
                "%d lookups, %d failed calls\n",
                static_cast<long long>(resolver_delay.count()), name, finished, concurrency, finished / seconds,
                slow.lookups(), failed);
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = option(argc, argv, "--calls", 500);
    const int delay_ms = option(argc, argv, "--delay-ms", 200);
    const int rounds = option(argc, argv, "--rounds", 3);

    test::MfaEmulatorRunner emulator;
    emulator.answer_everything_with({{"delayMs", delay_ms}});
    const std::string url = emulator.url();

    const KorvelClient client(url, test::MfaEmulatorRunner::TOKEN, test::MfaEmulatorRunner::SECRET, nullptr);
    const long rss_before_kb = status_kb("VmRSS");
    std::printf("korvel_client_concurrency: %d calls at once, service delay %d ms, %d rounds\n", calls, delay_ms,
                rounds);

    for (int round = 1; round <= rounds; ++round) {
        boost::asio::io_context loop;
        int finished = 0;
        std::map<std::string, int> failures;
        Clock::time_point last_done;
        const double cpu_before = cpu_ms();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            client.async_do_init(loop.get_executor(), "user" + std::to_string(i) + "@example.com",
                                 "user" + std::to_string(i), "10.0.0.1",
                                 [&](std::exception_ptr error, TransactionInit) {
                                     ++finished;
                                     if (error) ++failures[render_error(error)];
                                     last_done = Clock::now();
                                     // kept connections would hold the loop until their idle time ends
                                     if (finished == calls) loop.stop();
                                 });
        }
        const Clock::time_point started = Clock::now();
        loop.run();  // the service's loop: one thread
        const auto wall_ms = std::chrono::duration<double, std::milli>(last_done - start).count();
        const auto start_ms = std::chrono::duration<double, std::milli>(started - start).count();
        const double cpu_used = cpu_ms() - cpu_before;
        std::printf("round %d: %d/%d calls done in %.1f ms wall (starting them took %.1f ms); %.1f x the service "
                    "delay; serial would be %d ms; client CPU %.1f ms\n",
                    round, finished, calls, wall_ms, start_ms, wall_ms / delay_ms, calls * delay_ms, cpu_used);
        for (const auto& [error, count] : failures) std::printf("  %d failed: %s\n", count, error.c_str());
    }
    std::printf("RSS before the calls: %ld kB; peak RSS of the process (VmHWM): %ld kB\n", rss_before_kb,
                status_kb("VmHWM"));

    emulator.reset();
    const std::chrono::milliseconds resolver_delay(option(argc, argv, "--resolver-delay-ms", 20));
    const int logins = option(argc, argv, "--logins", 200);
    const int login_concurrency = option(argc, argv, "--login-concurrency", 16);
    slow_resolver_logins("each call looks up", emulator.port(), false, logins, login_concurrency, resolver_delay);
    slow_resolver_logins("kept", emulator.port(), true, logins, login_concurrency, resolver_delay);
    return 0;
}
