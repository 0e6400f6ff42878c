// Many second factors in flight at once: N nocred logins of distinct users
// (password "push") sent to the real korvelauthproxy at the same moment, the
// MFA service emulator approving each after a delay. Prints the wall time
// until the last Access-Accept, logins per second, the proxy's CPU per login,
// its peak RSS and its memory per in-flight authentication. Four runs, each
// with a fresh proxy: the MFA service over plain HTTP and over HTTPS with a
// test CA, with a connection per REST call (KORVEL_MFA_KEEPALIVE=false,
// "-each") and with kept connections ("-kept"). Asserts nothing.
//
//   bench_nocred_logins [--logins 2000] [--delay-ms 200]
//
// Needs the build tree's bin/korvelauthproxy and Node.js with the emulator's
// dependencies (npm ci --prefix tests/tools/mfa_emulator).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/bench_proxy.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr const char* SECRET = "bench-secret";

long proc_status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

Bytes md5(const Bytes& data) {
    Bytes out(16);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

/// An Access-Request with User-Name, the hidden User-Password and a
/// Message-Authenticator, as a RADIUS client sends it.
Bytes access_request(std::uint8_t id, const std::string& user, const std::string& password) {
    Bytes auth(16);
    RAND_bytes(auth.data(), 16);
    Bytes hidden(16, 0);
    std::memcpy(hidden.data(), password.data(), password.size());
    Bytes key(SECRET, SECRET + std::strlen(SECRET));
    key.insert(key.end(), auth.begin(), auth.end());
    const Bytes pad = md5(key);
    for (int i = 0; i < 16; ++i) hidden[i] ^= pad[i];

    Bytes p = {1, id, 0, 0};
    p.insert(p.end(), auth.begin(), auth.end());
    p.push_back(1);
    p.push_back(static_cast<std::uint8_t>(2 + user.size()));
    p.insert(p.end(), user.begin(), user.end());
    p.push_back(2);
    p.push_back(18);
    p.insert(p.end(), hidden.begin(), hidden.end());
    const std::size_t ma_at = p.size() + 2;
    p.push_back(80);
    p.push_back(18);
    p.insert(p.end(), 16, 0);
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size() & 0xff);
    unsigned int len = 0;
    HMAC(EVP_md5(), SECRET, static_cast<int>(std::strlen(SECRET)), p.data(), p.size(), p.data() + ma_at, &len);
    return p;
}

/// How the service reaches the MFA emulator in one run.
struct MfaRoute {
    std::string name;
    std::string api_server;
    std::optional<std::filesystem::path> ca_file;  ///< the test CA over HTTPS
    bool keepalive = true;  ///< false: KORVEL_MFA_KEEPALIVE=false
};

/// One run: a fresh service, `logins` Access-Requests at once, the figures printed.
void run(const MfaRoute& mfa, int logins, int delay_ms) {
    using namespace korvel;
    const std::uint16_t port = test::free_udp_port();
    test::BenchProxy proxy("korvel:\n  api_server: " + mfa.api_server +
                               "\n  system_token: emulator-token\n  secret_key: emulator-secret\n"
                               "proxy_servers:\n  - type: RADIUS\n    name: Bench\n    ip: 127.0.0.1\n    port: " +
                               std::to_string(port) + "\n    radius_secret: " + SECRET +
                               "\n    mode: nocred\n    auth_method: push\n    auth_timeout: 120\n",
                           mfa.ca_file, mfa.keepalive);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long baseline_kb = proc_status_kb(proxy.pid(), "VmRSS");
    const double cpu_before = test::cpu_seconds(proxy.pid());
    // 256 identifiers per socket: one socket per 200 logins
    const int per_socket = 200;
    const int sockets = (logins + per_socket - 1) / per_socket;
    std::vector<int> fds;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int s = 0; s < sockets; ++s) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        int size = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        fds.push_back(fd);
    }

    std::vector<Bytes> packets;
    for (int i = 0; i < logins; ++i) {
        packets.push_back(access_request(static_cast<std::uint8_t>(i % per_socket), "user" + std::to_string(i), "push"));
    }
    std::vector<bool> answered(logins, false);
    auto send = [&](int i) {
        ::sendto(fds[i / per_socket], packets[i].data(), packets[i].size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    };
    const auto start = Clock::now();
    for (int i = 0; i < logins; ++i) send(i);
    const auto sent = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(50, delay_ms / 2)));
    const long in_flight_kb = proc_status_kb(proxy.pid(), "VmRSS");

    // like a RADIUS client: the same bytes again after a second without an
    // answer (a burst can overflow the server's socket buffer), three times at most
    int accepts = 0, others = 0, resent = 0;
    auto next_resend = start + std::chrono::seconds(1);
    int resend_rounds = 0;
    auto last_accept = start;
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    const auto deadline = start + std::chrono::seconds(60);
    while (accepts + others < logins && Clock::now() < deadline) {
        if (Clock::now() >= next_resend && resend_rounds < 3) {
            for (int i = 0; i < logins; ++i) {
                if (!answered[i]) {
                    send(i);
                    ++resent;
                }
            }
            ++resend_rounds;
            next_resend = Clock::now() + std::chrono::seconds(1);
        }
        if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
        for (std::size_t socket_index = 0; socket_index < polls.size(); ++socket_index) {
            auto& p = polls[socket_index];
            if (!(p.revents & POLLIN)) continue;
            std::uint8_t buffer[4096];
            while (true) {
                const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) break;
                const int i = static_cast<int>(socket_index) * per_socket + buffer[1];
                if (i >= logins || answered[i]) continue;
                answered[i] = true;
                if (buffer[0] == 2) {
                    ++accepts;
                    last_accept = Clock::now();
                } else {
                    ++others;
                }
            }
        }
    }
    const double cpu = test::cpu_seconds(proxy.pid()) - cpu_before;
    const long peak_kb = proc_status_kb(proxy.pid(), "VmHWM");
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

    std::printf("== %s: logins=%d emulator_delay_ms=%d\n", mfa.name.c_str(), logins, delay_ms);
    std::printf("sending took %lld ms\n", static_cast<long long>(ms(sent - start)));
    std::printf("accepts=%d other_answers=%d unanswered=%d retransmissions=%d\n", accepts, others,
                logins - accepts - others, resent);
    std::printf("wall time until the last Access-Accept: %lld ms\n", static_cast<long long>(ms(last_accept - start)));
    std::printf("proxy RSS: baseline %ld KiB, with logins in flight %ld KiB, peak %ld KiB\n", baseline_kb, in_flight_kb,
                peak_kb);
    std::printf("memory per in-flight authentication: %.2f KiB\n",
                static_cast<double>(in_flight_kb - baseline_kb) / logins);
    const double wall = std::chrono::duration<double>(last_accept - start).count();
    std::printf("logins/s until the last Access-Accept: %.1f; proxy CPU per login: %.1f us\n",
                wall > 0 ? accepts / wall : 0.0, accepts > 0 ? cpu * 1e6 / accepts : 0.0);
    if (const char* keep = std::getenv("KORVEL_BENCH_KEEP_LOG")) {
        std::ofstream(std::string(keep) + "." + mfa.name) << proxy.log();
    }
    for (int fd : fds) ::close(fd);
    std::fflush(stdout);
    proxy.stop();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace korvel;
    int logins = 2000;
    int delay_ms = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--logins") logins = std::stoi(argv[i + 1]);
        if (flag == "--delay-ms") delay_ms = std::stoi(argv[i + 1]);
    }

    const test::MfaTestCa test_ca;
    test::MfaEmulatorRunner emulator(test_ca.emulator_args());
    emulator.set_defaults({{"outcome", "approve"}, {"outcomeDelayMs", delay_ms}});
    try {
        for (const bool tls : {false, true}) {
            for (const bool keepalive : {false, true}) {
                const std::string name = std::string(tls ? "https" : "http") + (keepalive ? "-kept" : "-each");
                run({name, tls ? emulator.https_url() : emulator.url(),
                     tls ? std::optional(test_ca.ca) : std::nullopt, keepalive},
                    logins, delay_ms);
                emulator.control("DELETE", "/requests");
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "bench_nocred_logins: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
