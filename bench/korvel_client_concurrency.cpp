// How many MFA REST calls the event loop keeps in flight at once: N calls
// started together on one loop thread against the MFA service emulator,
// which answers each after a fixed delay. With calls that never wait for
// each other the wall time stays near one delay plus overhead, not N times
// the delay. Prints wall time, failures and the process's peak RSS.
//
//   bench_korvel_client_concurrency [--calls N] [--delay-ms D] [--rounds R]

#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "auth/clients/korvel_client.hpp"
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
    return 0;
}
