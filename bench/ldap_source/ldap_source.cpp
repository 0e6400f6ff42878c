// Standard-mode RADIUS logins through an LDAP first-factor source: slapd
// with seeded inetOrgPerson users, the MFA service emulator approving every
// push at once, and the real bin/korvelauthproxy of the build tree with two
// RADIUS servers:
//   Direct    its only source is the directory;
//   Fallback  a frozen slapd (SIGSTOP: the kernel accepts connections, nothing
//             answers; timeout 1) comes first, then the same directory.
// A load generator keeps C logins of distinct users outstanding per server
// and prints, for each measured window, logins per second, latencies and the
// CPU time of the proxy, slapd and the emulator per login (/proc/<pid>/stat).
// Asserts nothing.
//
//   bench_ldap_source [--seconds 10] [--concurrency 64] [--fallback-concurrency 64]
//                     [--warmup 2] [--users 14000] [--fallback-users 2000]
//
// Phases, against the same processes:
//   direct  C logins outstanding on Direct alone;
//   mixed   the same C on Direct and F more on Fallback, each of which waits
//           the frozen source's second before the directory is asked. While
//           the event loop never waits on the frozen source, Direct keeps the
//           rate and latency of the direct phase (less the CPU the fallback
//           logins take), and Fallback reaches F logins per (1 s + latency).
//
// Needs slapd (slapd, ldap-utils), Node.js with the emulator's dependencies
// (npm ci --prefix tests/tools/mfa_emulator) and a build tree with
// bin/korvelauthproxy.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process_stats.hpp"
#include "proto/radius/authenticators.hpp"
#include "proto/radius/dictionary.hpp"
#include "proto/radius/packet.hpp"
#include "proto/radius/packet_codes.hpp"
#include "proto/radius/password.hpp"
#include "support/bench_proxy.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/slapd_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace radius = korvel::radius;
namespace test = korvel::test;

constexpr const char* FRONT_SECRET = "bench-front-secret";
constexpr const char* PASSWORD = "bench-password";
constexpr const char* SUFFIX = "dc=example,dc=test";
constexpr const char* PEOPLE = "ou=people,dc=example,dc=test";
constexpr const char* READER_DN = "uid=reader,ou=services,dc=example,dc=test";
constexpr const char* READER_PASSWORD = "reader-secret";

using korvel::bench::child_named;
using korvel::bench::load_average;

std::size_t count_in(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

/// What one stream saw in a measured window.
struct Window {
    std::uint64_t accepts = 0;
    std::uint64_t others = 0;
    std::vector<double> latencies;  ///< seconds, of the accepts

    double percentile(double p) const {
        if (latencies.empty()) return 0;
        std::vector<double> sorted = latencies;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
    }
    double mean() const {
        double sum = 0;
        for (const double latency : latencies) sum += latency;
        return latencies.empty() ? 0 : sum / static_cast<double>(latencies.size());
    }
};

/// Logins of the users "user-<first>" .. "user-<first + count - 1>", in turn,
/// to one RADIUS server: `concurrency` Access-Requests (User-Name,
/// User-Password, Message-Authenticator) outstanding, a new one as each
/// answer comes. A request unanswered for 30 s is given up and its slot
/// starts the next login.
class Stream {
public:
    Stream(std::uint16_t port, std::size_t concurrency, std::size_t first_user, std::size_t user_count)
        : concurrency_(concurrency),
          first_user_(first_user),
          user_count_(user_count),
          dictionary_(std::make_shared<const radius::Dictionary>()),
          slots_(concurrency) {
        if (concurrency < 1 || concurrency > user_count / 4) {
            throw std::invalid_argument("a stream needs at least four users per outstanding login");
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // 256 identifiers per socket: slot = socket * 256 + identifier
        for (std::size_t i = 0; i < (concurrency + 255) / 256; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (fd < 0) throw std::runtime_error("socket failed");
            fds_.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                throw std::runtime_error("connect failed");
            }
            const int buffer = 4 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        }
    }
    ~Stream() {
        for (const int fd : fds_) ::close(fd);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const std::vector<int>& fds() const { return fds_; }

    void start() {
        for (std::size_t slot = 0; slot < concurrency_; ++slot) {
            if (!slots_[slot].outstanding) send_(slot);
        }
    }

    /// Reads every answer waiting on socket `socket`.
    void receive(std::size_t socket, Clock::time_point measure_from) {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fds_[socket], buffer, sizeof buffer, 0);
            if (n < 0) return;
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
                    window.latencies.push_back(std::chrono::duration<double>(now - slot.sent).count());
                } else {
                    ++window.others;
                }
            }
            send_(index);
        }
    }

    void give_up_stale(Clock::time_point now) {
        for (std::size_t slot = 0; slot < concurrency_; ++slot) {
            if (slots_[slot].outstanding && now - slots_[slot].sent > std::chrono::seconds(30)) {
                ++abandoned;
                send_(slot);
            }
        }
    }

    Window window;
    std::uint64_t abandoned = 0;

private:
    struct Slot {
        bool outstanding = false;
        radius::Authenticator authenticator{};
        Clock::time_point sent;
    };

    void send_(std::size_t slot) {
        const std::string user = "user-" + std::to_string(first_user_ + next_user_++ % user_count_);
        const radius::Authenticator authenticator = radius::random_authenticator();
        radius::Packet packet(radius::ACCESS_REQUEST, static_cast<std::uint8_t>(slot % 256), authenticator,
                              dictionary_);
        packet.add_message_authenticator();
        packet.add_raw(radius::USER_NAME, std::span(reinterpret_cast<const std::uint8_t*>(user.data()), user.size()));
        packet.add_raw(radius::USER_PASSWORD, radius::hide_password(PASSWORD, FRONT_SECRET, authenticator));
        const auto datagram = packet.encode(FRONT_SECRET);
        (void)::send(fds_[slot / 256], datagram.data(), datagram.size(), 0);
        slots_[slot] = Slot{true, authenticator, Clock::now()};
    }

    std::vector<int> fds_;
    std::size_t concurrency_;
    std::size_t first_user_;
    std::size_t user_count_;
    std::shared_ptr<const radius::Dictionary> dictionary_;
    std::vector<Slot> slots_;
    std::size_t next_user_ = 0;
};

/// Drives `streams` together until `end`, counting answers from `measure_from`.
void drive(const std::vector<Stream*>& streams, Clock::time_point measure_from, Clock::time_point end) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Stream*, std::size_t>> owners;
    for (Stream* stream : streams) {
        stream->start();
        for (std::size_t socket = 0; socket < stream->fds().size(); ++socket) {
            fds.push_back(pollfd{stream->fds()[socket], POLLIN, 0});
            owners.emplace_back(stream, socket);
        }
    }
    auto last_sweep = Clock::now();
    while (Clock::now() < end) {
        ::poll(fds.data(), fds.size(), 50);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) owners[i].first->receive(owners[i].second, measure_from);
        }
        const auto now = Clock::now();
        if (now - last_sweep < std::chrono::milliseconds(100)) continue;
        last_sweep = now;
        for (Stream* stream : streams) stream->give_up_stale(now);
    }
}

struct Settings {
    int seconds = 10;
    int warmup = 2;
    std::size_t concurrency = 64;
    std::size_t fallback_concurrency = 64;
    /// Users in all; the last `fallback_users` of them log in through Fallback.
    std::size_t users = 14000;
    std::size_t fallback_users = 2000;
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
        } else if (flag == "--fallback-concurrency") {
            settings.fallback_concurrency = std::stoul(value);
        } else if (flag == "--users") {
            settings.users = std::stoul(value);
        } else if (flag == "--fallback-users") {
            settings.fallback_users = std::stoul(value);
        } else {
            throw std::invalid_argument("unknown option " + flag);
        }
    }
    return settings;
}

/// The people user-0 .. user-<count - 1> (password PASSWORD, mail
/// user-N@example.test) below ou=people, and the service account.
std::string seed(std::size_t count) {
    std::string ldif = test::SlapdServer::organizational_unit_ldif("people", SUFFIX) +
                       test::SlapdServer::organizational_unit_ldif("services", SUFFIX);
    test::SlapdPerson reader;
    reader.uid = "reader";
    reader.password = READER_PASSWORD;
    ldif += test::SlapdServer::person_ldif(std::string("ou=services,") + SUFFIX, reader);
    for (std::size_t i = 0; i < count; ++i) {
        test::SlapdPerson person;
        person.uid = "user-" + std::to_string(i);
        person.password = PASSWORD;
        person.mail = person.uid + "@example.test";
        ldif += test::SlapdServer::person_ldif(PEOPLE, person);
    }
    return ldif;
}

std::string source_entry(const std::string& name, std::uint16_t port, int timeout) {
    return "  - {type: LDAP, name: " + name + ", ip: 127.0.0.1, port: " + std::to_string(port) +
           ", timeout: " + std::to_string(timeout) + ", search_dn: '" + PEOPLE +
           "', username_attribute: uid, email_attribute: mail, access_user_dn: '" + READER_DN +
           "', access_user_password: " + READER_PASSWORD + "}\n";
}

std::string server_entry(const std::string& name, std::uint16_t port, const std::string& sources) {
    return "  - {type: RADIUS, name: " + name + ", ip: 127.0.0.1, port: " + std::to_string(port) +
           ", radius_secret: " + FRONT_SECRET + ", auth_source: '" + sources +
           "', auth_method: push, auth_timeout: 120}\n";
}

/// The processes whose CPU time is measured.
struct Pids {
    int proxy, slapd, emulator;
};

struct Cpu {
    double proxy, slapd, emulator;
    static Cpu of(const Pids& pids) {
        return {test::cpu_seconds(pids.proxy), test::cpu_seconds(pids.slapd), test::cpu_seconds(pids.emulator)};
    }
};

void print_stream(const char* phase, const char* server, std::size_t concurrency, const Stream& stream,
                  double seconds) {
    const Window& w = stream.window;
    std::printf("%-6s %-8s C=%-4zu logins/s=%7.1f accepts=%llu other=%llu abandoned=%llu latency_ms mean=%.1f "
                "p50=%.1f p99=%.1f\n",
                phase, server, concurrency, static_cast<double>(w.accepts) / seconds,
                static_cast<unsigned long long>(w.accepts), static_cast<unsigned long long>(w.others),
                static_cast<unsigned long long>(stream.abandoned), w.mean() * 1e3, w.percentile(0.5) * 1e3,
                w.percentile(0.99) * 1e3);
}

void print_cpu(const char* phase, const Cpu& before, const Cpu& after, std::uint64_t logins, double seconds) {
    const double per_login = logins > 0 ? 1e6 / static_cast<double>(logins) : 0;
    std::printf("%-6s CPU us/login (%llu logins): proxy=%.1f slapd=%.1f emulator=%.1f; CPU s over %.1f s: proxy=%.2f "
                "slapd=%.2f emulator=%.2f\n",
                phase, static_cast<unsigned long long>(logins), (after.proxy - before.proxy) * per_login,
                (after.slapd - before.slapd) * per_login, (after.emulator - before.emulator) * per_login, seconds,
                after.proxy - before.proxy, after.slapd - before.slapd, after.emulator - before.emulator);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Settings settings = parse(argc, argv);
        if (!test::SlapdServer::installed()) throw std::runtime_error("slapd is not installed");

        if (settings.fallback_users >= settings.users) throw std::invalid_argument("--fallback-users >= --users");
        test::SlapdOptions options;
        options.seed_ldif = seed(settings.users);
        options.database_config = {"maxsize 1073741824"};
        const auto seeding = Clock::now();
        test::SlapdServer directory(options);
        const double seed_seconds = std::chrono::duration<double>(Clock::now() - seeding).count();
        test::SlapdServer frozen;
        frozen.pause();

        test::MfaEmulatorRunner emulator({"--log-limit", "1000"});
        emulator.set_defaults({{"outcome", "approve"}, {"outcomeDelayMs", 0}});

        const std::uint16_t direct_port = test::free_udp_port(), fallback_port = test::free_udp_port();
        test::BenchProxy service("korvel:\n  api_server: " + emulator.url() + "\n  system_token: " +
                                     test::MfaEmulatorRunner::TOKEN + "\n  secret_key: " +
                                     test::MfaEmulatorRunner::SECRET + "\nauth_sources:\n" +
                                     source_entry("dir", directory.port(), 3) +
                                     source_entry("frozen", frozen.port(), 1) + "proxy_servers:\n" +
                                     server_entry("Direct", direct_port, "dir") +
                                     server_entry("Fallback", fallback_port, "frozen,dir"),
                                 std::nullopt, true);
        if (!test::wait_until([&] { return service.log_count("Started listening on") >= 2; })) {
            throw std::runtime_error("the service did not start both servers:\n" + service.log());
        }
        const Pids pids{service.pid(), directory.pid(), child_named("node")};

        const std::size_t direct_users = settings.users - settings.fallback_users;
        std::printf("load average before: %s; %u CPUs online; %zu users (%zu for Direct, %zu for Fallback; seeded "
                    "in %.1f s); %d s measured per phase\n",
                    load_average().c_str(), std::thread::hardware_concurrency(), settings.users, direct_users,
                    settings.fallback_users, seed_seconds, settings.seconds);
        std::fflush(stdout);
        const auto seconds = std::chrono::seconds(settings.seconds);

        // the same stream of users goes on through both phases: a user logs in
        // again only long after the last time (the service refuses a login
        // within 3 s of the user's previous answer)
        Stream direct(direct_port, settings.concurrency, 0, direct_users);

        // direct: the directory alone
        double direct_rate = 0, direct_latency = 0;
        {
            const auto start = Clock::now();
            drive({&direct}, Clock::time_point::max(), start + std::chrono::seconds(settings.warmup));
            const Cpu before = Cpu::of(pids);
            const auto from = Clock::now();
            drive({&direct}, from, from + seconds);
            const Cpu after = Cpu::of(pids);
            print_stream("direct", "Direct", settings.concurrency, direct, settings.seconds);
            print_cpu("direct", before, after, direct.window.accepts, settings.seconds);
            direct_rate = static_cast<double>(direct.window.accepts) / settings.seconds;
            direct_latency = direct.window.mean();
        }
        std::fflush(stdout);

        // mixed: the same load on Direct, and logins that wait for the frozen source beside it
        {
            direct.window = Window{};
            direct.abandoned = 0;
            Stream fallback(fallback_port, settings.fallback_concurrency, direct_users, settings.fallback_users);
            const auto start = Clock::now();
            // the first fallback logins need the frozen source's second
            drive({&direct, &fallback}, Clock::time_point::max(),
                  start + std::chrono::seconds(std::max(settings.warmup, 3)));
            const Cpu before = Cpu::of(pids);
            const auto from = Clock::now();
            drive({&direct, &fallback}, from, from + seconds);
            const Cpu after = Cpu::of(pids);
            print_stream("mixed", "Direct", settings.concurrency, direct, settings.seconds);
            print_stream("mixed", "Fallback", settings.fallback_concurrency, fallback, settings.seconds);
            print_cpu("mixed", before, after, direct.window.accepts + fallback.window.accepts, settings.seconds);
            const double mixed_rate = static_cast<double>(direct.window.accepts) / settings.seconds;
            std::printf("mixed  Direct keeps %.1f%% of its direct rate (%.1f -> %.1f logins/s), mean latency %.1f -> "
                        "%.1f ms\n",
                        direct_rate > 0 ? 100.0 * mixed_rate / direct_rate : 0.0, direct_rate, mixed_rate,
                        direct_latency * 1e3, direct.window.mean() * 1e3);
            std::printf("mixed  Fallback bound F/(1 s + direct latency) = %.1f logins/s\n",
                        static_cast<double>(settings.fallback_concurrency) / (1.0 + direct_latency));
        }
        const std::string snapshot = service.log();
        std::printf("proxy log: %zu \"Cannot connect to: frozen.\", of which %zu after the bind's time limit and %zu "
                    "after the connect's; %zu \"has confirmed their identity\"\n",
                    count_in(snapshot, "Cannot connect to: frozen."),
                    count_in(snapshot, "Cannot connect to: frozen. LDAP: The directory did not answer within 1 s."),
                    count_in(snapshot, "Cannot connect to: frozen. LDAP: Connection failed due to exceeded timeout."),
                    count_in(snapshot, "has confirmed their identity using 2FA"));
        // warnings and errors other than the frozen source's, each kind once and counted
        {
            std::istringstream log(snapshot);
            std::map<std::string, std::size_t> kinds;
            std::string line;
            while (std::getline(log, line)) {
                const bool bad = line.find(" - ERROR ") != std::string::npos ||
                                 line.find(" - WARNING ") != std::string::npos ||
                                 line.find("incorrect credentials") != std::string::npos;
                if (!bad || line.find("frozen") != std::string::npos ||
                    line.find("Trying next authentication source") != std::string::npos) {
                    continue;
                }
                const auto text = line.find(" - ", line.find(" - ") + 3);
                ++kinds[line.substr(text == std::string::npos ? 0 : text + 3, 160)];
            }
            for (const auto& [kind, count] : kinds) std::printf("proxy log: %zu x %s\n", count, kind.c_str());
        }
        std::printf("load average after: %s\n", load_average().c_str());
        service.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_ldap_source: " << e.what() << std::endl;
        return 1;
    }
}
