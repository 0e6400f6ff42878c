// Standard-mode logins through a RADIUS first-factor source: FreeRADIUS as
// the upstream (a users-file DEFAULT entry accepts every user with one
// password and replies with Korvel-Email), the MFA service emulator
// approving every push at once, and the real bin/korvelauthproxy of the
// build tree. A load generator keeps C logins of distinct users outstanding
// for N seconds and prints logins per second and the CPU time of each
// process per login. Asserts nothing.
//
//   bench_radius_source [--seconds 10] [--concurrency 64] [--warmup 2]
//
// Runs:
//   http-each, http-kept, https-each, https-kept
//             the server's only source is FreeRADIUS, and the MFA emulator is
//             reached over plain HTTP or over HTTPS with a test CA, with a
//             connection per REST call (KORVEL_MFA_KEEPALIVE=false) or over
//             kept connections; a line per scheme compares the proxy's CPU
//             per login;
//   fallback  a source that never answers (timeout 1, retries 1) comes first,
//             so every login waits one second before FreeRADIUS is asked.
//             Measured from the moment the first logins have fallen back; the
//             rate is bound by C logins per (1 s + the direct latency) when the
//             event loop never waits on the silent source.
//   scaled    the fallback run with C x (1 + 1 s / direct latency) logins
//             outstanding, so that as many as in the direct run are past the
//             silent source: the rate matches the direct run's when the
//             silent source costs the other logins nothing.
//
// Needs FreeRADIUS (freeradius), Node.js with the emulator's dependencies
// (npm ci --prefix tests/tools/mfa_emulator) and a build tree with
// bin/korvelauthproxy.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process_stats.hpp"
#include "proto/radius/authenticators.hpp"
#include "proto/radius/dictionary.hpp"
#include "proto/radius/packet.hpp"
#include "proto/radius/packet_codes.hpp"
#include "proto/radius/password.hpp"
#include "support/freeradius_server.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/bench_proxy.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace radius = korvel::radius;
namespace test = korvel::test;

constexpr const char* FRONT_SECRET = "bench-front-secret";
constexpr const char* UPSTREAM_SECRET = "bench-upstream-secret";
constexpr const char* PASSWORD = "bench-password";

using korvel::bench::child_named;
using korvel::bench::load_average;

/// Counts of one measured window.
struct Window {
    std::uint64_t accepts = 0;
    std::uint64_t others = 0;
    double seconds = 0;
    double latency_sum = 0;  ///< seconds, over the accepts
};

/// Keeps `concurrency` standard-mode logins of distinct users outstanding,
/// each an Access-Request with User-Name, User-Password and a
/// Message-Authenticator. A request unanswered for `give_up` is abandoned
/// and its slot starts a new login.
class LoadGenerator {
public:
    LoadGenerator(std::uint16_t port, std::size_t concurrency, std::string run)
        : concurrency_(concurrency),
          run_(std::move(run)),
          dictionary_(std::make_shared<const radius::Dictionary>()),
          slots_(concurrency) {
        if (concurrency < 1 || concurrency > MAX_CONCURRENCY) {
            throw std::invalid_argument("concurrency must be 1.." + std::to_string(MAX_CONCURRENCY));
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // 256 identifiers per socket: slot = socket * 256 + identifier
        for (std::size_t i = 0; i < (concurrency + 255) / 256; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (fd < 0) throw std::runtime_error("socket failed");
            fds_.push_back(pollfd{fd, POLLIN, 0});
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                throw std::runtime_error("connect failed");
            const int buffer = 4 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        }
    }
    ~LoadGenerator() {
        for (const auto& entry : fds_) ::close(entry.fd);
    }

    static constexpr std::size_t MAX_CONCURRENCY = 256 * 16;

    /// Runs until `end`; counts the answers received after `measure_from`.
    Window run(Clock::time_point measure_from, Clock::time_point end, std::chrono::seconds give_up) {
        Window window;
        for (std::size_t slot = 0; slot < concurrency_; ++slot) {
            if (!slots_[slot].outstanding) send_(slot);
        }
        std::uint8_t buffer[4096];
        auto last_sweep = Clock::now();
        while (Clock::now() < end) {
            ::poll(fds_.data(), fds_.size(), 50);
            for (std::size_t socket = 0; socket < fds_.size(); ++socket) {
                for (;;) {
                    const ssize_t n = ::recv(fds_[socket].fd, buffer, sizeof buffer, 0);
                    if (n < 0) break;
                    const auto now = Clock::now();
                    const std::size_t index = socket * 256 + buffer[1];
                    if (n < 20 || index >= concurrency_ || !slots_[index].outstanding) continue;
                    Slot& slot = slots_[index];
                    const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
                    if (!radius::verify_response_authenticator(bytes, slot.authenticator, FRONT_SECRET)) continue;
                    slot.outstanding = false;
                    if (now >= measure_from) {
                        if (buffer[0] == radius::ACCESS_ACCEPT) {
                            ++window.accepts;
                            window.latency_sum += std::chrono::duration<double>(now - slot.sent).count();
                        } else {
                            ++window.others;
                        }
                    }
                    send_(index);
                }
            }
            const auto now = Clock::now();
            if (now - last_sweep < std::chrono::milliseconds(100)) continue;
            last_sweep = now;
            for (std::size_t slot = 0; slot < concurrency_; ++slot) {
                if (slots_[slot].outstanding && now - slots_[slot].sent > give_up) {
                    ++abandoned;
                    send_(slot);
                }
            }
        }
        window.seconds = std::max(0.0, std::chrono::duration<double>(end - measure_from).count());
        return window;
    }

    std::uint64_t abandoned = 0;

private:
    struct Slot {
        bool outstanding = false;
        radius::Authenticator authenticator{};
        Clock::time_point sent;
    };

    void send_(std::size_t slot) {
        const std::string user = run_ + "-user-" + std::to_string(next_user_++);
        const radius::Authenticator authenticator = radius::random_authenticator();
        radius::Packet packet(radius::ACCESS_REQUEST, static_cast<std::uint8_t>(slot % 256), authenticator,
                              dictionary_);
        packet.add_message_authenticator();
        packet.add_raw(radius::USER_NAME, std::span(reinterpret_cast<const std::uint8_t*>(user.data()), user.size()));
        packet.add_raw(radius::USER_PASSWORD, radius::hide_password(PASSWORD, FRONT_SECRET, authenticator));
        const auto datagram = packet.encode(FRONT_SECRET);
        (void)::send(fds_[slot / 256].fd, datagram.data(), datagram.size(), 0);
        slots_[slot] = Slot{true, authenticator, Clock::now()};
    }

    std::vector<pollfd> fds_;
    std::size_t concurrency_;
    std::string run_;
    std::shared_ptr<const radius::Dictionary> dictionary_;
    std::vector<Slot> slots_;
    std::uint64_t next_user_ = 0;
};

struct Settings {
    int seconds = 10;
    int warmup = 2;
    std::size_t concurrency = 64;
};

Settings parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument("missing value of " + flag);
        const std::string value = argv[++i];
        if (flag == "--seconds") {
            settings.seconds = std::stoi(value);
        } else if (flag == "--warmup") {
            settings.warmup = std::stoi(value);
        } else if (flag == "--concurrency") {
            settings.concurrency = std::stoul(value);
        } else {
            throw std::invalid_argument("unknown option " + flag);
        }
    }
    return settings;
}

std::string source_entry(const std::string& name, std::uint16_t port, int timeout) {
    return "  - {type: RADIUS, name: " + name + ", ip: 127.0.0.1, port: " + std::to_string(port) +
           ", radius_secret: " + UPSTREAM_SECRET + ", timeout: " + std::to_string(timeout) + ", retries: 1}\n";
}

/// How the service reaches the MFA emulator.
struct MfaRoute {
    std::string api_server;
    /// The test CA for an https:// address; none over plain HTTP.
    std::optional<std::filesystem::path> ca_file;
    /// False runs the service with KORVEL_MFA_KEEPALIVE=false.
    bool keepalive = true;
};

/// Figures of one run.
struct Outcome {
    double latency = 0;  ///< mean, seconds
    double rate = 0;     ///< logins per second
    double proxy_cpu_us = 0;  ///< per login
};

/// One run: a service with one standard-mode server over `sources`, with
/// `concurrency` logins outstanding.
Outcome run(const std::string& name, const Settings& settings, std::size_t concurrency, const MfaRoute& mfa,
            int emulator_pid, const test::FreeRadiusServer& upstream, const std::string& sources_yaml,
            const std::string& source_names, std::chrono::seconds measure_after) {
    const std::uint16_t port = test::free_udp_port();
    test::BenchProxy service(
        "korvel:\n  api_server: " + mfa.api_server + "\n  system_token: " + test::MfaEmulatorRunner::TOKEN +
        "\n  secret_key: " + test::MfaEmulatorRunner::SECRET + "\nauth_sources:\n" + sources_yaml +
        "proxy_servers:\n  - {type: RADIUS, name: Bench, ip: 127.0.0.1, port: " + std::to_string(port) +
        ", radius_secret: " + FRONT_SECRET + ", auth_source: '" + source_names +
        "', auth_method: push, auth_timeout: 120}\n",
        mfa.ca_file, mfa.keepalive);

    LoadGenerator load(port, concurrency, name);
    const auto start = Clock::now();
    // warm-up: the event channel connects, the first fallbacks pass
    load.run(start + std::chrono::hours(1),
             start + std::max<std::chrono::seconds>(measure_after, std::chrono::seconds(settings.warmup)),
             std::chrono::seconds(30));
    const double proxy_before = test::cpu_seconds(service.pid());
    const double upstream_before = test::cpu_seconds(upstream.pid());
    const double emulator_before = test::cpu_seconds(emulator_pid);
    const auto measure_from = Clock::now();
    const Window window =
        load.run(measure_from, measure_from + std::chrono::seconds(settings.seconds), std::chrono::seconds(30));
    const double proxy_cpu = test::cpu_seconds(service.pid()) - proxy_before;
    const double upstream_cpu = test::cpu_seconds(upstream.pid()) - upstream_before;
    const double emulator_cpu = test::cpu_seconds(emulator_pid) - emulator_before;

    const double rate = static_cast<double>(window.accepts) / window.seconds;
    const double per_login = window.accepts > 0 ? 1e6 / static_cast<double>(window.accepts) : 0;
    std::printf("%-9s C=%-5zu sources=%-11s logins/s=%8.1f accepts=%llu other=%llu abandoned=%llu mean_latency_ms=%.1f\n",
                name.c_str(), concurrency, source_names.c_str(), rate, static_cast<unsigned long long>(window.accepts),
                static_cast<unsigned long long>(window.others), static_cast<unsigned long long>(load.abandoned),
                window.accepts > 0 ? window.latency_sum / static_cast<double>(window.accepts) * 1e3 : 0.0);
    std::printf("%-9s CPU us/login: proxy=%.1f freeradius=%.1f emulator=%.1f (proxy CPU %.2f s over %.1f s)\n",
                name.c_str(), proxy_cpu * per_login, upstream_cpu * per_login, emulator_cpu * per_login, proxy_cpu,
                window.seconds);
    const double latency = window.accepts > 0 ? window.latency_sum / static_cast<double>(window.accepts) : 0;
    if (source_names != "up" && latency > 0) {
        std::printf("%-9s bound C/latency = %.1f logins/s\n", name.c_str(), static_cast<double>(concurrency) / latency);
    }
    std::printf("%-9s proxy log: %zu lines \"Cannot connect to\", %zu \"has confirmed their identity\"\n", name.c_str(),
                service.log_count("Cannot connect to: silent."),
                service.log_count("has confirmed their identity using 2FA"));
    std::fflush(stdout);
    service.stop();
    return {latency, rate, proxy_cpu * per_login};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Settings settings = parse(argc, argv);
        if (!test::FreeRadiusServer::installed()) throw std::runtime_error("FreeRADIUS is not installed");

        test::FreeRadiusOptions options;
        options.secret = UPSTREAM_SECRET;
        options.record_requests = false;
        options.users = {test::FreeRadiusUser{"DEFAULT",
                                              PASSWORD,
                                              {{test::FreeRadiusServer::EMAIL_ATTRIBUTE, "%{User-Name}@example.com"}},
                                              std::nullopt}};
        test::FreeRadiusServer upstream(options);

        const test::MfaTestCa test_ca;
        // a short request log: the benchmark never reads it
        std::vector<std::string> emulator_args = test_ca.emulator_args();
        emulator_args.insert(emulator_args.end(), {"--log-limit", "1000"});
        test::MfaEmulatorRunner emulator(emulator_args);
        emulator.set_defaults({{"outcome", "approve"}, {"outcomeDelayMs", 0}});

        std::printf("load average before: %s; %u CPUs online; concurrency %zu, %d s measured\n", load_average().c_str(),
                    std::thread::hardware_concurrency(), settings.concurrency, settings.seconds);
        const int emulator_pid = child_named("node");
        const MfaRoute plain{emulator.url(), std::nullopt, true};
        const MfaRoute tls{emulator.https_url(), test_ca.ca, true};

        // the MFA REST calls with a connection each (before) and kept (after),
        // over plain HTTP and over HTTPS
        std::map<std::string, Outcome> compared;
        for (const MfaRoute* route : {&plain, &tls}) {
            for (const bool keepalive : {false, true}) {
                MfaRoute mfa = *route;
                mfa.keepalive = keepalive;
                const std::string name =
                    std::string(mfa.ca_file ? "https" : "http") + (keepalive ? "-kept" : "-each");
                compared[name] = run(name, settings, settings.concurrency, mfa, emulator_pid, upstream,
                                     source_entry("up", upstream.port(), 3), "up", std::chrono::seconds(0));
            }
        }
        for (const char* scheme : {"http", "https"}) {
            const Outcome& before = compared[std::string(scheme) + "-each"];
            const Outcome& after = compared[std::string(scheme) + "-kept"];
            std::printf("%-5s MFA calls: proxy CPU us/login %.1f (a connection per call) -> %.1f (kept), %.2fx less; "
                        "logins/s %.1f -> %.1f\n",
                        scheme, before.proxy_cpu_us, after.proxy_cpu_us,
                        after.proxy_cpu_us > 0 ? before.proxy_cpu_us / after.proxy_cpu_us : 0.0, before.rate,
                        after.rate);
        }

        const double direct_latency = compared["http-kept"].latency;
        const std::string fallback_sources =
            source_entry("silent", test::free_udp_port(), 1) + source_entry("up", upstream.port(), 3);
        // the first logins need the silent source's second before they fall back
        run("fallback", settings, settings.concurrency, plain, emulator_pid, upstream, fallback_sources, "silent,up",
            std::chrono::seconds(2));
        // as many logins past the silent source as in the direct run: C more for every
        // direct latency the silent second holds them
        if (direct_latency > 0) {
            const auto scaled = std::min<std::size_t>(
                LoadGenerator::MAX_CONCURRENCY,
                static_cast<std::size_t>(static_cast<double>(settings.concurrency) * (1.0 + 1.0 / direct_latency)));
            run("scaled", settings, scaled, plain, emulator_pid, upstream, fallback_sources, "silent,up",
                std::chrono::seconds(3));
        }
        std::printf("load average after: %s\n", load_average().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_radius_source: " << e.what() << std::endl;
        return 1;
    }
}
