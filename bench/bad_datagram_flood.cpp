// A flood of malformed datagrams against a RADIUS port of the real service,
// as anyone who can reach the port can send them without the secret: how
// much the log grows, and how long real logins take meanwhile.
//
//   bench_bad_datagram_flood [--seconds 5] [--rate 240000] [--probes-per-second 10]
//
// Starts the MFA service emulator (approving every push at once) and
// bin/korvelauthproxy with one nocred RADIUS server; measures the latency of
// real logins without a flood, then floods the port with 10-byte datagrams
// from one address for the given time while the same logins go on, and
// prints the log growth (all of it, and the lines of dropped datagrams) as
// bytes per minute, and the login latencies of both phases.

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/radius/authenticators.hpp"
#include "proto/radius/packet.hpp"
#include "proto/radius/packet_codes.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/radius_test_helpers.hpp"
#include "support/service_process.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* SECRET = "flood-secret";

std::map<std::string, std::string> parse(int argc, char** argv) {
    std::map<std::string, std::string> options{{"seconds", "5"}, {"rate", "240000"}, {"probes-per-second", "10"}};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (!name.starts_with("--") || !options.contains(name.substr(2))) {
            throw std::invalid_argument("usage: bench_bad_datagram_flood [--seconds N] [--rate N] [--probes-per-second N]");
        }
        options[name.substr(2)] = argv[i + 1];
    }
    return options;
}

/// One nocred login through a socket of its own, sent again after each
/// second without an answer (three times in all) as RADIUS clients do; its
/// latency from the first transmission, or absent.
std::optional<std::chrono::microseconds> login(std::uint16_t port, const std::string& user) {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    korvel::radius::Packet packet(korvel::radius::ACCESS_REQUEST, 1, korvel::radius::random_authenticator(),
                                  korvel::radius::test::shipped_dictionary());
    packet.add("User-Name", user);
    packet.set_password("push", SECRET);
    packet.add_message_authenticator();
    const auto datagram = packet.encode(SECRET);
    const asio::ip::udp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
    socket.non_blocking(true);
    std::vector<std::uint8_t> buffer(4096);
    const auto started = Clock::now();
    for (int transmission = 0; transmission < 3; ++transmission) {
        socket.send_to(asio::buffer(datagram), server);
        const auto wait_end = Clock::now() + 1s;
        while (Clock::now() < wait_end) {
            boost::system::error_code ec;
            socket.receive(asio::buffer(buffer), 0, ec);
            if (!ec) return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
            std::this_thread::sleep_for(200us);
        }
    }
    return std::nullopt;
}

struct Latencies {
    std::vector<double> ms;
    int lost = 0;

    std::string summary() {
        if (ms.empty()) return "no answers, " + std::to_string(lost) + " lost";
        std::sort(ms.begin(), ms.end());
        const auto at = [this](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
        char line[200];
        std::snprintf(line, sizeof line, "%zu logins, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d lost", ms.size(),
                      at(0.5), at(0.99), ms.back(), lost);
        return line;
    }
};

/// Logins one after another, `per_second` of them, for `duration`.
Latencies probe(std::uint16_t port, std::chrono::milliseconds duration, int per_second, const std::string& prefix) {
    Latencies out;
    const auto gap = std::chrono::microseconds(1'000'000 / std::max(per_second, 1));
    const auto end = Clock::now() + duration;
    for (int i = 0; Clock::now() < end; ++i) {
        const auto next = Clock::now() + gap;
        // distinct users: the 3-second blocker never applies
        if (const auto latency = login(port, prefix + std::to_string(i))) {
            out.ms.push_back(static_cast<double>(latency->count()) / 1000.0);
        } else {
            ++out.lost;
        }
        std::this_thread::sleep_until(next);
    }
    return out;
}

/// Sends 10-byte datagrams to `port` at about `rate` a second until `stop`.
std::uint64_t flood(std::uint16_t port, double rate, const std::atomic<bool>& stop) {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    constexpr unsigned BATCH = 64;
    std::vector<std::uint8_t> datagram(10, 0x01);
    std::vector<iovec> iov(BATCH, iovec{datagram.data(), datagram.size()});
    std::vector<mmsghdr> messages(BATCH);
    for (unsigned i = 0; i < BATCH; ++i) {
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t sent = 0;
    const auto started = Clock::now();
    while (!stop.load()) {
        const double due = rate * std::chrono::duration<double>(Clock::now() - started).count();
        if (static_cast<double>(sent) >= due) {
            std::this_thread::sleep_for(100us);
            continue;
        }
        const int n = sendmmsg(socket.native_handle(), messages.data(), BATCH, 0);
        if (n > 0) sent += static_cast<std::uint64_t>(n);
    }
    return sent;
}

std::size_t count_bytes_of_lines(const std::string& log, const std::string& needle) {
    std::size_t bytes = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos) bytes += line.size() + 1;
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const auto options = parse(argc, argv);
        const auto seconds = std::chrono::seconds(std::stoi(options.at("seconds")));
        const double rate = std::stod(options.at("rate"));
        const int per_second = std::stoi(options.at("probes-per-second"));

        korvel::test::MfaEmulatorRunner emulator;
        emulator.set_defaults({{"outcomeDelayMs", 0}});
        const std::uint16_t port = korvel::test::free_udp_port();
        korvel::test::ServiceProcess proxy(
            "korvel:\n  api_server: " + emulator.url() +
            "\n  system_token: emulator-token\n  secret_key: emulator-secret\n"
            "proxy_servers:\n  - type: RADIUS\n    name: Radius-1\n    ip: 127.0.0.1\n    port: " +
            std::to_string(port) + "\n    radius_secret: " + SECRET + "\n    mode: nocred\n    auth_method: push\n");

        // the event channel is open before anything is measured
        login(port, "warm-up");
        std::this_thread::sleep_for(3500ms);

        auto quiet = probe(port, seconds, per_second, "quiet-");
        std::this_thread::sleep_for(3500ms);

        const std::size_t log_before = proxy.log().size();
        std::atomic<bool> stop{false};
        std::uint64_t sent = 0;
        const auto flood_started = Clock::now();
        std::thread flooder([&] { sent = flood(port, rate, stop); });
        auto flooded = probe(port, seconds, per_second, "flood-");
        stop = true;
        flooder.join();
        const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_started).count();
        // the last summary lines come a second after the flood
        std::this_thread::sleep_for(1500ms);
        const std::string log = proxy.log();
        const std::string during = log.substr(std::min(log_before, log.size()));
        const double drop_bytes = static_cast<double>(count_bytes_of_lines(during, "Dropping invalid packet") +
                                                      count_bytes_of_lines(during, "Suppressed "));

        std::printf("flood: %llu datagrams in %.1f s (%.0f a second) from one address\n",
                    static_cast<unsigned long long>(sent), flood_seconds, static_cast<double>(sent) / flood_seconds);
        std::printf("log growth during the flood: %zu bytes in all (logins included), %.0f bytes of drop lines\n",
                    during.size(), drop_bytes);
        std::printf("log growth rate: %.1f KB per minute in all, %.1f KB per minute of drop lines\n",
                    static_cast<double>(during.size()) / flood_seconds * 60.0 / 1024.0,
                    drop_bytes / flood_seconds * 60.0 / 1024.0);
        std::printf("logins without a flood: %s\n", quiet.summary().c_str());
        std::printf("logins during the flood: %s\n", flooded.summary().c_str());
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "bench_bad_datagram_flood: " << e.what() << "\n";
        return 1;
    }
}
