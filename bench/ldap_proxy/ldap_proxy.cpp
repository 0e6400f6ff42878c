// The LDAP proxy server against OpenLDAP's own proxy, slapd with back-ldap,
// both in front of the same directory in the same run:
//   directory   slapd (tests/support/slapd_server) with N inetOrgPerson users
//               (uid user-K, one password) and a service account;
//   korvel      the build tree's bin/korvelauthproxy with one LDAP proxy
//               server (plain transport) whose LDAP source is the directory
//               and whose access user is the service account; the MFA
//               emulator approves every push at once;
//   back-ldap   a second slapd, "database ldap" with the directory as its
//               "uri", the same suffix.
// The benchmarks' LDAP load generator (bench/support/ldap_load: raw sockets,
// epoll, the project's LDAP codec: requests encoded with ldap::encode, final
// responses read with ldap::decode, search entries only counted by their tag)
// keeps one request outstanding on each of C connections and prints, per workload and proxy,
// operations per second, latencies, the recv calls that returned data per
// operation (how many pieces the answers came in) and the CPU time per
// operation of the proxy, the directory and the generator (/proc/<pid>/stat).
// Asserts nothing.
//
//   bench_ldap_proxy [--seconds 5] [--warmup 2] [--connections 64] [--users 10000]
//                    [--search base|equality] [--rounds 1] [--idle 1000] [--memory-rounds 2]
//                    [--proxy-cpu N] [--load-cpu N] [--no-pin]
//                    [--workloads search,access-bind,user-bind] [--servers korvel,back-ldap]
//
// Workloads (each proxy in turn, korvel first, `--rounds` times):
//   search       C connections bind once as the access user, then search in
//                a loop: a base-object search of one user entry (--search
//                base), or a one-level equality search (uid=user-K) below
//                ou=people (--search equality); three attributes asked for,
//                one entry returned;
//   access-bind  C connections bind as the access user in a loop (korvel
//                relays these binds without a second factor);
//   user-bind    korvel only: C connections bind as distinct users in turn,
//                each bind held until the emulator approves it.
// Memory: a fresh korvel process per transport (plain, and LDAPS with a
// certificate of a test CA and the directory reached over ldaps), and the
// back-ldap slapd before any load: VmRSS (/proc/<pid>/status) before, with
// `--idle` idle client connections open (connected; TLS handshakes done),
// after each has bound once as the access user, and after they were closed.
//
// Pinning (sched_setaffinity on every thread): korvel and the back-ldap
// slapd on --proxy-cpu (the last CPU by default), so the proxy measured
// has a CPU of its own while the other proxy idles; the directory slapd, the
// emulator and this generator on --load-cpu (CPU 0).
//
// Needs slapd with back_ldap (slapd, ldap-utils), Node.js with the emulator's
// dependencies (npm ci --prefix tests/tools/mfa_emulator) and a build tree
// with bin/korvelauthproxy.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proto/ldap/ldap_frame_reader.hpp"
#include "proto/ldap/ldap_message.hpp"
#include "support/bench_proxy.hpp"
#include "support/ldap_load.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/slapd_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace {

namespace ldap = korvel::ldap;
namespace test = korvel::test;
namespace bench = korvel::bench;
using Clock = bench::Clock;
using bench::bind_request;
using bench::child_named;
using bench::connect_loopback;
using bench::load_average;
using bench::pin;
using bench::result_code_of;
using bench::status_kb;

constexpr const char* PASSWORD = "bench-password";
constexpr const char* SUFFIX = "dc=example,dc=test";
constexpr const char* PEOPLE = "ou=people,dc=example,dc=test";
constexpr const char* READER_DN = "uid=reader,ou=services,dc=example,dc=test";
constexpr const char* READER_PASSWORD = "reader-secret";


// ---- processes ---------------------------------------------------------------------------------

std::size_t open_fds(int pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    return count;
}

/// Waits until `pid` has at least `min_fds` descriptors and neither that
/// count nor its RSS has changed for a second (at most 20 s).
void settle(int pid, std::size_t min_fds) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::size_t last_fds = 0;
    long last_rss = -2;
    int stable = 0;
    while (Clock::now() < deadline && stable < 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::size_t fds = open_fds(pid);
        const long rss = status_kb(pid, "VmRSS");
        stable = fds >= min_fds && fds == last_fds && rss == last_rss ? stable + 1 : 0;
        last_fds = fds;
        last_rss = rss;
    }
}

// ---- LDAP messages -------------------------------------------------------------------------------

std::string user_dn(std::size_t k) { return "uid=user-" + std::to_string(k) + "," + PEOPLE; }

ldap::Bytes search_request(std::int32_t id, std::size_t k, bool equality) {
    ldap::SearchRequest search;
    if (equality) {
        search.base_object = PEOPLE;
        search.scope = ldap::SearchScope::SingleLevel;
        search.filter = ldap::EqualityMatch{"uid", "user-" + std::to_string(k)};
    } else {
        search.base_object = user_dn(k);
        search.scope = ldap::SearchScope::BaseObject;
        search.filter = ldap::Present{"objectClass"};
    }
    search.attributes = {"uid", "cn", "mail"};
    return ldap::encode({id, std::move(search), {}});
}

// ---- the load generator ------------------------------------------------------------------------

enum class Work { search, access_bind, user_bind };

const char* work_name(Work work) {
    switch (work) {
        case Work::search: return "search";
        case Work::access_bind: return "access-bind";
        case Work::user_bind: return "user-bind";
    }
    return "?";
}

/// The generator of one phase: its connections, each bound once as the
/// access user before it searches, or sending binds only.
std::unique_ptr<bench::LdapLoadGenerator> make_generator(std::uint16_t port, std::size_t connections, Work work,
                                                         bool equality, std::size_t users, std::size_t* next_user) {
    // each connection walks the users from its own starting point
    auto search_user = std::make_shared<std::vector<std::size_t>>(connections);
    for (std::size_t i = 0; i < connections; ++i) (*search_user)[i] = (i * 7919) % users;
    const auto access_bind = [](std::size_t, std::int32_t id) { return bench::bind_request(id, READER_DN, READER_PASSWORD); };
    switch (work) {
        case Work::search:
            return std::make_unique<bench::LdapLoadGenerator>(
                port, connections,
                [search_user, equality, users](std::size_t c, std::int32_t id) {
                    std::size_t& k = (*search_user)[c];
                    k = (k + 1) % users;
                    return search_request(id, k, equality);
                },
                access_bind);
        case Work::access_bind:
            return std::make_unique<bench::LdapLoadGenerator>(port, connections, access_bind);
        case Work::user_bind:
            break;
    }
    return std::make_unique<bench::LdapLoadGenerator>(port, connections, [next_user, users](std::size_t, std::int32_t id) {
        return bench::bind_request(id, user_dn((*next_user)++ % users), PASSWORD);
    });
}

// ---- idle connections -------------------------------------------------------------------------

/// One blocking client connection, plain or TLS.
struct Peer {
    int fd = -1;
    SSL* ssl = nullptr;
    ldap::LdapFrameReader frames;

    void write_all(const ldap::Bytes& bytes) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const int n = ssl ? ::SSL_write(ssl, bytes.data() + written, static_cast<int>(bytes.size() - written))
                              : static_cast<int>(::send(fd, bytes.data() + written, bytes.size() - written,
                                                        MSG_NOSIGNAL));
            if (n <= 0) throw std::runtime_error("write to an idle connection failed");
            written += static_cast<std::size_t>(n);
        }
    }
    ldap::LdapMessage read_message() {
        for (;;) {
            if (auto frame = frames.next()) return ldap::decode(*frame);
            std::uint8_t buffer[16384];
            const int n = ssl ? ::SSL_read(ssl, buffer, sizeof buffer)
                              : static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
            if (n <= 0) throw std::runtime_error("an idle connection ended or timed out");
            frames.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
        }
    }
    void close() {
        if (ssl) {
            ::SSL_shutdown(ssl);
            ::SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Memory {
    long base_kb = 0, connected_kb = 0, bound_kb = 0, closed_kb = 0;
    std::size_t connections = 0;
    double per_connected() const { return static_cast<double>(connected_kb - base_kb) / static_cast<double>(connections); }
    double per_bound() const { return static_cast<double>(bound_kb - base_kb) / static_cast<double>(connections); }
};

/// Opens `count` connections to `port` (with TLS from the first byte when
/// `tls`), lets them idle, binds each once as the access user, closes them;
/// the VmRSS of `pid` at each step. `upstream_on_connect`: whether the
/// proxy opens its directory connection as a client connects (korvel) or
/// with the first operation (back-ldap).
Memory idle_memory(int pid, std::uint16_t port, std::size_t count, SSL_CTX* tls, bool upstream_on_connect) {
    settle(pid, 0);
    Memory memory;
    memory.connections = count;
    const std::size_t base_fds = open_fds(pid);
    memory.base_kb = status_kb(pid, "VmRSS");
    std::vector<Peer> peers(count);
    for (Peer& peer : peers) {
        peer.fd = connect_loopback(port);
        timeval limit{10, 0};
        ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (tls) {
            peer.ssl = ::SSL_new(tls);
            ::SSL_set_fd(peer.ssl, peer.fd);
            if (::SSL_connect(peer.ssl) != 1) throw std::runtime_error("TLS handshake with the proxy failed");
        }
    }
    settle(pid, base_fds + count * (upstream_on_connect ? 2 : 1));
    memory.connected_kb = status_kb(pid, "VmRSS");
    std::int32_t id = 1;
    for (Peer& peer : peers) {
        peer.write_all(bind_request(id, READER_DN, READER_PASSWORD));
        const auto answer = peer.read_message();
        if (answer.message_id != id || result_code_of(answer) != ldap::result_code::SUCCESS) {
            throw std::runtime_error("the access user's bind on an idle connection failed");
        }
    }
    settle(pid, base_fds + count * 2);
    memory.bound_kb = status_kb(pid, "VmRSS");
    for (Peer& peer : peers) peer.close();
    peers.clear();
    settle(pid, 0);
    memory.closed_kb = status_kb(pid, "VmRSS");
    return memory;
}

void print_memory(const char* server, const char* transport, int round, const Memory& m) {
    std::printf("memory %-10s %-6s round %d: %zu connections, VmRSS kB base=%ld connected=%ld bound=%ld closed=%ld "
                "-> %.1f KB per idle connection (connected), %.1f KB (after a bind)\n",
                server, transport, round, m.connections, m.base_kb, m.connected_kb, m.bound_kb, m.closed_kb,
                m.per_connected(), m.per_bound());
    std::fflush(stdout);
}

// ---- OpenLDAP's proxy ---------------------------------------------------------------------------

/// slapd with back-ldap: one "database ldap" for `suffix` forwarding to `uri`.
class BackLdap {
public:
    BackLdap(const std::string& suffix, const std::string& uri) {
        const std::string dir = dir_.path().string();
        std::string conf;
        for (const char* schema : {"core", "cosine", "inetorgperson", "nis"}) {
            conf += std::string("include /etc/ldap/schema/") + schema + ".schema\n";
        }
        conf += "pidfile " + dir + "/slapd.pid\nargsfile " + dir + "/slapd.args\n";
        conf += "modulepath /usr/lib/ldap\nmoduleload back_ldap\nloglevel 0\n\n";
        conf += "database ldap\nsuffix \"" + suffix + "\"\nuri \"" + uri + "\"\n";
        dir_.write("slapd.conf", conf);
        for (int attempt = 1;; ++attempt) {
            port_ = test::free_tcp_port();
            process_ = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{
                "/usr/sbin/slapd", "-f", dir + "/slapd.conf", "-h", url() + "/", "-d", "0"});
            bool exited = false;
            const bool ready = test::wait_until([&] {
                exited = process_->wait(std::chrono::milliseconds(0)).has_value();
                return exited || test::run_process({"ldapsearch", "-x", "-LLL", "-o", "nettimeout=2", "-H", url(),
                                                    "-b", "", "-s", "base", "1.1"},
                                                   std::chrono::seconds(3),
                                                   test::ProcessOptions{{{"LDAPNOINIT", "1"}}, {}, std::nullopt})
                                                  .exit_status == 0;
            });
            if (ready && !exited) return;
            const std::string said = process_->out() + process_->err();
            process_.reset();
            if (attempt == 3 || said.find("Address already in use") == std::string::npos) {
                throw std::runtime_error("slapd with back-ldap did not start:\n" + said);
            }
        }
    }

    std::uint16_t port() const { return port_; }
    int pid() const { return process_->pid(); }
    std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

private:
    test::TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<test::BackgroundProcess> process_;
};

// ---- set-up ------------------------------------------------------------------------------------

struct Settings {
    int seconds = 5;
    int warmup = 2;
    std::size_t connections = 64;
    std::size_t users = 10000;
    bool equality = false;
    int rounds = 1;
    std::size_t idle = 1000;
    int memory_rounds = 2;
    int proxy_cpu = -1;
    int load_cpu = 0;
    bool pin = true;
    std::vector<std::string> workloads = {"search", "access-bind", "user-bind"};
    std::vector<std::string> servers = {"korvel", "back-ldap"};

    bool runs(const std::vector<std::string>& list, const std::string& name) const {
        return std::find(list.begin(), list.end(), name) != list.end();
    }
};

Settings parse(int argc, char** argv) {
    Settings settings;
    settings.proxy_cpu = static_cast<int>(std::thread::hardware_concurrency()) - 1;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--no-pin") {
            settings.pin = false;
            continue;
        }
        if (i + 1 >= argc) throw std::invalid_argument("missing value of " + flag);
        const std::string value = argv[++i];
        if (flag == "--seconds") {
            settings.seconds = std::stoi(value);
        } else if (flag == "--warmup") {
            settings.warmup = std::stoi(value);
        } else if (flag == "--connections") {
            settings.connections = std::stoul(value);
        } else if (flag == "--users") {
            settings.users = std::stoul(value);
        } else if (flag == "--search") {
            if (value != "base" && value != "equality") throw std::invalid_argument("--search base|equality");
            settings.equality = value == "equality";
        } else if (flag == "--rounds") {
            settings.rounds = std::stoi(value);
        } else if (flag == "--idle") {
            settings.idle = std::stoul(value);
        } else if (flag == "--memory-rounds") {
            settings.memory_rounds = std::stoi(value);
        } else if (flag == "--proxy-cpu") {
            settings.proxy_cpu = std::stoi(value);
        } else if (flag == "--load-cpu") {
            settings.load_cpu = std::stoi(value);
        } else if (flag == "--workloads") {
            settings.workloads = bench::comma_list(value);
        } else if (flag == "--servers") {
            settings.servers = bench::comma_list(value);
        } else {
            throw std::invalid_argument("unknown option " + flag);
        }
    }
    if (settings.connections < 1 || settings.users < 1) throw std::invalid_argument("need connections and users");
    return settings;
}

/// The organisational units and the service account.
std::string seed_base() {
    std::string ldif = test::SlapdServer::organizational_unit_ldif("people", SUFFIX) +
                       test::SlapdServer::organizational_unit_ldif("services", SUFFIX);
    test::SlapdPerson reader;
    reader.uid = "reader";
    reader.password = READER_PASSWORD;
    return ldif + test::SlapdServer::person_ldif(std::string("ou=services,") + SUFFIX, reader);
}

/// The people user-<first> .. user-<first + count - 1> below ou=people
/// (password PASSWORD, mail user-N@example.test).
std::string seed_people(std::size_t first, std::size_t count) {
    std::string ldif;
    for (std::size_t i = first; i < first + count; ++i) {
        test::SlapdPerson person;
        person.uid = "user-" + std::to_string(i);
        person.password = PASSWORD;
        person.mail = person.uid + "@example.test";
        ldif += test::SlapdServer::person_ldif(PEOPLE, person);
    }
    return ldif;
}

/// A korvelauthproxy configuration with one LDAP proxy server on `port`
/// in front of the directory at `directory_port`; `tls_lines` (the
/// source's transport and CA, the server's certificate) for LDAPS.
std::string korvel_config(const test::MfaEmulatorRunner& emulator, std::uint16_t directory_port, std::uint16_t port,
                          const std::string& source_extra = "", const std::string& server_extra = "") {
    return "korvel:\n  api_server: " + emulator.url() + "\n  system_token: " + test::MfaEmulatorRunner::TOKEN +
           "\n  secret_key: " + test::MfaEmulatorRunner::SECRET + "\nauth_sources:\n" +
           "  - {type: LDAP, name: dir, ip: 127.0.0.1, port: " + std::to_string(directory_port) +
           ", timeout: 5, search_dn: '" + PEOPLE + "', username_attribute: uid, email_attribute: mail, "
           "access_user_dn: '" + READER_DN + "', access_user_password: " + READER_PASSWORD + source_extra +
           "}\nproxy_servers:\n  - {type: LDAP, name: ldap-proxy, ip: 127.0.0.1, port: " + std::to_string(port) +
           ", auth_source: dir, auth_method: push, auth_timeout: 120" + server_extra + "}\n";
}

// ---- measuring ---------------------------------------------------------------------------------

struct Cpu {
    double server, directory, emulator, self;
};

struct Result {
    std::string workload, server;
    double seconds = 0;
    bench::LdapTally tally;
    Cpu cpu{};  ///< seconds used in the window
};

std::vector<Result> results;

struct Target {
    const char* name;
    std::uint16_t port;
    int pid;
};

void measure(const Settings& settings, Work work, const Target& target, int directory_pid, int emulator_pid,
             std::size_t* next_user) {
    const auto cpu_now = [&] {
        return Cpu{test::cpu_seconds(target.pid), test::cpu_seconds(directory_pid),
                   emulator_pid > 0 ? test::cpu_seconds(emulator_pid) : 0.0, test::cpu_seconds(::getpid())};
    };
    const auto generator =
        make_generator(target.port, settings.connections, work, settings.equality, settings.users, next_user);
    generator->drive(Clock::now() + std::chrono::seconds(settings.warmup), false);
    const Cpu before = cpu_now();
    const auto from = Clock::now();
    generator->drive(from + std::chrono::seconds(settings.seconds), true);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    const Cpu after = cpu_now();
    Result result{work == Work::search ? std::string("search-") + (settings.equality ? "equality" : "base")
                                       : std::string(work_name(work)),
                  target.name, seconds, std::move(generator->tally),
                  Cpu{after.server - before.server, after.directory - before.directory,
                      after.emulator - before.emulator, after.self - before.self}};
    const bench::LdapTally& t = result.tally;
    const double ops = static_cast<double>(t.ok);
    const auto per_op = [&](double cpu) { return ops > 0 ? cpu * 1e6 / ops : 0.0; };
    std::printf("%-16s %-10s C=%zu ops/s=%8.0f ok=%llu refused=%llu entries=%llu lost=%llu reads/op=%.2f "
                "latency_ms mean=%.2f p50=%.2f p99=%.2f; CPU us/op server=%.1f directory=%.1f generator=%.1f "
                "emulator=%.1f\n",
                result.workload.c_str(), target.name, settings.connections, ops / seconds,
                static_cast<unsigned long long>(t.ok), static_cast<unsigned long long>(t.refused),
                static_cast<unsigned long long>(t.entries), static_cast<unsigned long long>(t.lost),
                ops > 0 ? static_cast<double>(t.reads) / ops : 0.0,
                t.mean() / 1e3, t.percentile(0.5) / 1e3, t.percentile(0.99) / 1e3, per_op(result.cpu.server),
                per_op(result.cpu.directory), per_op(result.cpu.self), per_op(result.cpu.emulator));
    std::fflush(stdout);
    results.push_back(std::move(result));
}

void print_table(const std::vector<std::pair<std::string, std::vector<Memory>>>& memory) {
    std::printf("\n%-16s %-10s %10s %10s %10s %10s %12s %12s %12s\n", "workload", "server", "ops/s", "p50 ms",
                "p99 ms", "server us", "directory us", "generator us", "emulator us");
    // averaged over the rounds, in the order first met
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& r : results) {
        const std::pair<std::string, std::string> key{r.workload, r.server};
        if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
    }
    for (const auto& [workload, server] : order) {
        double rate = 0, p50 = 0, p99 = 0, cpu_server = 0, cpu_directory = 0, cpu_self = 0, cpu_emulator = 0;
        int n = 0;
        for (const auto& r : results) {
            if (r.workload != workload || r.server != server) continue;
            const double ops = std::max<double>(1, static_cast<double>(r.tally.ok));
            rate += static_cast<double>(r.tally.ok) / r.seconds;
            p50 += r.tally.percentile(0.5) / 1e3;
            p99 += r.tally.percentile(0.99) / 1e3;
            cpu_server += r.cpu.server * 1e6 / ops;
            cpu_directory += r.cpu.directory * 1e6 / ops;
            cpu_self += r.cpu.self * 1e6 / ops;
            cpu_emulator += r.cpu.emulator * 1e6 / ops;
            ++n;
        }
        std::printf("%-16s %-10s %10.0f %10.2f %10.2f %10.1f %12.1f %12.1f %12.1f\n", workload.c_str(),
                    server.c_str(), rate / n, p50 / n, p99 / n, cpu_server / n, cpu_directory / n, cpu_self / n,
                    cpu_emulator / n);
    }
    std::printf("(CPU per operation: us of user + system time per successful operation; 'server' is the proxy "
                "measured)\n\n%-22s %14s %14s\n", "idle connections", "KB connected", "KB after bind");
    for (const auto& [name, rounds] : memory) {
        for (std::size_t i = 0; i < rounds.size(); ++i) {
            std::printf("%-22s %14.1f %14.1f\n", (name + " #" + std::to_string(i + 1)).c_str(),
                        rounds[i].per_connected(), rounds[i].per_bound());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Settings settings = parse(argc, argv);
        if (!test::SlapdServer::installed()) throw std::runtime_error("slapd is not installed");
        if (!std::filesystem::exists("/usr/lib/ldap/back_ldap.so")) {
            throw std::runtime_error("slapd's back_ldap module is not installed");
        }
        {
            // every idle connection costs a descriptor here, and two in the proxy
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_cur < settings.idle * 2 + 256) {
                throw std::runtime_error("the open-file limit is too low for --idle " + std::to_string(settings.idle));
            }
        }

        test::SlapdOptions options;
        options.seed_ldif = seed_base();
        options.database_config = {"maxsize 1073741824"};
        const auto seeding = Clock::now();
        test::SlapdServer directory(options);
        // in batches: each ldapmodify run has a time limit, which a busy machine may reach with all users at once
        for (std::size_t first = 0; first < settings.users; first += 2000) {
            directory.apply_ldif(seed_people(first, std::min<std::size_t>(2000, settings.users - first)));
        }
        const double seed_seconds = std::chrono::duration<double>(Clock::now() - seeding).count();

        test::MfaEmulatorRunner emulator({"--log-limit", "1000"});
        emulator.set_defaults({{"outcome", "approve"}, {"outcomeDelayMs", 0}});
        const int emulator_pid = child_named("node");

        BackLdap back_ldap(SUFFIX, directory.url());
        const std::uint16_t korvel_port = test::free_tcp_port();
        test::BenchProxy korvel(korvel_config(emulator, directory.port(), korvel_port), std::nullopt, true);

        const auto pin_all = [&](int proxy_pid) {
            if (!settings.pin) return;
            pin(proxy_pid, settings.proxy_cpu);
            pin(back_ldap.pid(), settings.proxy_cpu);
            pin(korvel.pid(), settings.proxy_cpu);
            pin(directory.pid(), settings.load_cpu);
            pin(emulator_pid, settings.load_cpu);
            pin(::getpid(), settings.load_cpu);
        };
        pin_all(korvel.pid());

        std::printf("load average before: %s; %u CPUs online; %zu users seeded in %.1f s; %s; %d s measured per "
                    "phase after %d s warm-up; C=%zu; %s search\n",
                    load_average().c_str(), std::thread::hardware_concurrency(), settings.users, seed_seconds,
                    settings.pin ? ("korvel and back-ldap on CPU " + std::to_string(settings.proxy_cpu) +
                                    ", directory, emulator and generator on CPU " + std::to_string(settings.load_cpu))
                                       .c_str()
                                 : "not pinned",
                    settings.seconds, settings.warmup, settings.connections,
                    settings.equality ? "one-level equality" : "base-object");
        std::fflush(stdout);

        // memory first, on processes no load has touched
        std::vector<std::pair<std::string, std::vector<Memory>>> memory;
        if (settings.idle > 0) {
            std::vector<Memory> plain;
            for (int round = 1; round <= settings.memory_rounds; ++round) {
                plain.push_back(idle_memory(korvel.pid(), korvel_port, settings.idle, nullptr, true));
                print_memory("korvel", "plain", round, plain.back());
            }
            memory.emplace_back("korvel plain", plain);

            // LDAPS: a listener certificate of a test CA, the directory reached over ldaps
            test::TempDir tls_files;
            const test::TestPki pki = test::make_test_pki("IP:127.0.0.1");
            const auto cert = tls_files.write("proxy.pem", pki.server_cert);
            const auto key = tls_files.write("proxy.key", pki.server_key);
            std::filesystem::create_directories(tls_files.path() / "ca");
            tls_files.write("ca/directory-ca.pem", directory.ca_cert_pem());
            const std::uint16_t tls_port = test::free_tcp_port();
            test::BenchProxy tls_korvel(
                korvel_config(emulator, directory.ldaps_port(), tls_port,
                              ", transport_type: ssl, ca_certs_dir_path: '" + (tls_files.path() / "ca").string() + "'",
                              ", cert_path: '" + cert.string() + "', pkey_path: '" + key.string() + "'"),
                std::nullopt, true);
            if (settings.pin) pin(tls_korvel.pid(), settings.proxy_cpu);
            std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> context(::SSL_CTX_new(TLS_client_method()),
                                                                          &::SSL_CTX_free);
            // the generator does not check the proxy's certificate: only the proxy's memory is of interest
            ::SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
            std::vector<Memory> tls;
            for (int round = 1; round <= settings.memory_rounds; ++round) {
                tls.push_back(idle_memory(tls_korvel.pid(), tls_port, settings.idle, context.get(), true));
                print_memory("korvel", "LDAPS", round, tls.back());
            }
            memory.emplace_back("korvel LDAPS", tls);
            tls_korvel.stop();

            std::vector<Memory> back;
            for (int round = 1; round <= settings.memory_rounds; ++round) {
                back.push_back(idle_memory(back_ldap.pid(), back_ldap.port(), settings.idle, nullptr, false));
                print_memory("back-ldap", "plain", round, back.back());
            }
            memory.emplace_back("back-ldap plain", back);
        }

        const Target targets[] = {{"korvel", korvel_port, korvel.pid()},
                                  {"back-ldap", back_ldap.port(), back_ldap.pid()}};
        std::size_t next_user = 0;
        for (int round = 1; round <= settings.rounds; ++round) {
            for (const Work work : {Work::search, Work::access_bind}) {
                if (!settings.runs(settings.workloads, work_name(work))) continue;
                for (const Target& target : targets) {
                    if (!settings.runs(settings.servers, target.name)) continue;
                    pin_all(target.pid);
                    measure(settings, work, target, directory.pid(), -1, &next_user);
                }
            }
            if (settings.runs(settings.workloads, "user-bind") && settings.runs(settings.servers, "korvel")) {
                pin_all(korvel.pid());
                measure(settings, Work::user_bind, targets[0], directory.pid(), emulator_pid, &next_user);
            }
        }
        if (next_user > settings.users) {
            std::printf("note: %zu user binds for %zu users: some users bound again\n", next_user, settings.users);
        }

        print_table(memory);

        // warnings and errors of the proxy, each kind once and counted
        {
            std::istringstream log(korvel.log());
            std::map<std::string, std::size_t> kinds;
            std::string line;
            while (std::getline(log, line)) {
                if (line.find(" - ERROR ") == std::string::npos && line.find(" - WARNING ") == std::string::npos) {
                    continue;
                }
                const auto text = line.find(" - ", line.find(" - ") + 3);
                ++kinds[line.substr(text == std::string::npos ? 0 : text + 3, 160)];
            }
            for (const auto& [kind, count] : kinds) std::printf("proxy log: %zu x %s\n", count, kind.c_str());
            std::printf("proxy log: %zu \"has confirmed their identity\"\n",
                        korvel.log_count("has confirmed their identity"));
        }
        std::printf("load average after: %s\n", load_average().c_str());
        korvel.stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_ldap_proxy: " << e.what() << std::endl;
        return 1;
    }
}
