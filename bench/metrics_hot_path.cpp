// What metrics add to a login on the loop thread: the meter of one login
// (request, in-flight gauge, answer, latency), a drop, a second-factor
// outcome with its duration, and the render of a scrape. The figures are
// nanoseconds per operation, to set against the microseconds a request costs
// the RADIUS front end (bench/radius_frontend/run.sh).
//
//   bench_metrics_hot_path [rounds]   (default 5,000,000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "metrics/login_meter.hpp"
#include "metrics/server_metrics_exposition.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace korvel;

template <class Fn>
double ns_per_op(std::size_t rounds, Fn fn) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i) fn(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(rounds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rounds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5'000'000;
    auto metrics = std::make_shared<ServerMetrics>("Radius-1");

    const double off = ns_per_op(rounds, [&](std::size_t) {
        LoginMeter meter(nullptr);
        meter.answered(LoginResponse::REJECT);
    });
    const double on = ns_per_op(rounds, [&](std::size_t) {
        LoginMeter meter(metrics);
        meter.answered(LoginResponse::REJECT);
    });
    const double drop = ns_per_op(rounds, [&](std::size_t i) {
        metrics->count_drop(static_cast<DropReason>(i % DROP_REASON_COUNT));
    });
    const Clock::time_point started = Clock::now();
    const double second_factor = ns_per_op(rounds, [&](std::size_t) {
        metrics->count_second_factor(SecondFactorOutcome::APPROVED);
        metrics->second_factor_seconds.observe(Clock::now() - started);
    });
    const double failure_kind = ns_per_op(rounds, [&](std::size_t) {
        metrics->count_first_factor_failure("RadiusAccessRejectError");
    });

    std::vector<std::shared_ptr<const ServerMetrics>> servers;
    for (int i = 0; i < 16; ++i) servers.push_back(std::make_shared<ServerMetrics>("server-" + std::to_string(i)));
    servers.front() = metrics;
    std::size_t bytes = 0;
    const double scrape = ns_per_op(2000, [&](std::size_t) {
        ExpositionWriter writer;
        write_server_metrics(writer, servers);
        bytes = writer.text().size();
    });

    std::printf("login meter, metrics off      %8.1f ns per login\n", off);
    std::printf("login meter, metrics on       %8.1f ns per login (request, in flight, answer, latency)\n", on);
    std::printf("drop counted                  %8.1f ns\n", drop);
    std::printf("second factor outcome + time  %8.1f ns\n", second_factor);
    std::printf("first-factor failure by kind  %8.1f ns (a map look-up)\n", failure_kind);
    std::printf("scrape of 16 servers          %8.1f us, %zu bytes\n", scrape / 1000, bytes);
    return metrics->requests == rounds ? 0 : 1;
}
