// A new snapshot of a generated tenant (10,000 users, 1,000 groups of 50
// members by default) from the Entra emulator, as the snapshot cache makes
// it (the Graph export, the text rendered and its directory tree built on the
// background worker), on an event loop that also runs a 5 ms ticker: wall
// time, HTTP requests, LDIF size, the process's peak memory, and how late the
// ticker's turns came while the snapshot was made (what any other request on
// the loop, a RADIUS login or a search for one, would have waited).
//
//   bench_entra_export [users] [groups] [members] [page size]

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ldap_proxy/entra/entra_ldif_cache.hpp"
#include "ldap_proxy/entra/entra_to_ldif.hpp"
#include "proto/ldap/directory_tree.hpp"
#include "support/capturing_logger.hpp"
#include "support/entra_emulator_runner.hpp"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

long current_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int users = argc > 1 ? std::stoi(argv[1]) : 10000;
    const int groups = argc > 2 ? std::stoi(argv[2]) : 1000;
    const int members = argc > 3 ? std::stoi(argv[3]) : 50;
    const int page_size = argc > 4 ? std::stoi(argv[4]) : 100;

    test::EntraEmulatorOptions options;
    options.generate = "users=" + std::to_string(users) + ",groups=" + std::to_string(groups) +
                       ",members=" + std::to_string(members);
    options.page_size = page_size;
    test::EntraEmulatorRunner emulator(options);
    const auto tenant = emulator.tenant();

    boost::asio::io_context io;
    EntraToLDIF::Settings settings;
    settings.tenant_id = tenant["tenantId"];
    settings.client_id = tenant["clientId"];
    settings.client_secret = tenant["clientSecret"];
    settings.base_dn = "dc=generated,dc=example";
    settings.graph_root = emulator.graph_root();
    settings.authority = emulator.authority(settings.tenant_id);
    settings.scope = emulator.base_url() + "/.default";

    // the ticker alone first, for the lateness the machine itself causes
    std::vector<double> baseline_ms;
    {
        boost::asio::io_context idle;
        boost::asio::steady_timer timer(idle);
        Clock::time_point next = Clock::now() + std::chrono::milliseconds(5);
        const auto stop = Clock::now() + std::chrono::seconds(3);
        std::function<void()> turn = [&] {
            timer.expires_at(next);
            timer.async_wait([&](boost::system::error_code ec) {
                if (ec) return;
                baseline_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - next).count());
                next += std::chrono::milliseconds(5);
                if (Clock::now() < stop) turn();
            });
        };
        turn();
        idle.run();
        std::sort(baseline_ms.begin(), baseline_ms.end());
    }

    const long rss_before = current_kib();
    std::vector<double> lateness_ms;
    bool finished = false;
    std::string ldif;
    std::string error;

    // the ticker: one turn every 5 ms, each measured against when it was due
    boost::asio::steady_timer ticker(io);
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(5);
    std::function<void()> tick = [&] {
        ticker.expires_at(due);
        ticker.async_wait([&](boost::system::error_code ec) {
            if (ec || finished) return;
            lateness_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
            due += std::chrono::milliseconds(5);
            tick();
        });
    };
    tick();

    std::shared_ptr<EntraToLDIF> exporter;
    EntraLdifCache::Options cache_options;
    cache_options.periodic_cleanup = false;
    cache_options.fetcher = [&](std::function<void(std::exception_ptr, std::string)> done) {
        exporter = EntraToLDIF::create(io.get_executor(), settings);
        exporter->async_get_ldif(std::move(done));
    };
    auto source = std::make_shared<EntraAuthSourceConfig>();
    source->tenant_id = settings.tenant_id;
    source->base_dn = settings.base_dn;
    auto cache = EntraLdifCache::create(io.get_executor(), source, std::make_shared<test::CapturingLogger>(),
                                        std::move(cache_options));

    const auto started = Clock::now();
    double seconds = 0;
    std::size_t entries = 0;
    cache->async_get_snapshot([&](std::exception_ptr e, std::shared_ptr<const EntraSnapshot> snapshot) {
        // measured here: the loop itself runs on while the kept connections idle out
        seconds = std::chrono::duration<double>(Clock::now() - started).count();
        // a turn that was due while the last step ran counts with its lateness so far
        if (Clock::now() > due) lateness_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        finished = true;
        ticker.cancel();
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                error = ex.what();
            }
            return;
        }
        ldif = snapshot->ldif;
        entries = snapshot->tree->entries().size();
    });
    io.run();
    if (!error.empty()) {
        std::fprintf(stderr, "fetch failed: %s\n", error.c_str());
        return 1;
    }
    std::sort(lateness_ms.begin(), lateness_ms.end());
    const auto at = [&](double q) {
        return lateness_ms.empty() ? 0.0 : lateness_ms[std::min(lateness_ms.size() - 1, std::size_t(q * lateness_ms.size()))];
    };
    std::printf("tenant: %d users, %d groups of %d members, Graph pages of %d\n", users, groups, members, page_size);
    std::printf("snapshot (fetch, text, tree): %.2f s, %zu HTTP requests, LDIF %.1f MiB, %zu entries\n", seconds,
                exporter->http_requests(), ldif.size() / 1048576.0, entries);
    std::printf("memory: peak RSS %.1f MiB (%.1f MiB before the fetch)\n", peak_kib() / 1024.0, rss_before / 1024.0);
    std::printf("loop: %zu ticks of 5 ms while the snapshot was made, lateness median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                lateness_ms.size(), at(0.5), at(0.99), lateness_ms.empty() ? 0.0 : lateness_ms.back());
    std::printf("loop without a fetch: lateness median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                baseline_ms[baseline_ms.size() / 2], baseline_ms[std::min(baseline_ms.size() - 1, baseline_ms.size() * 99 / 100)],
                baseline_ms.back());
    return 0;
}
