// The RADIUS front end's reject path under load, and the load generator that
// drives it (or any other RADIUS server) for bench/radius_frontend/run.sh.
//
//   bench_radius_frontend serve --port P --secret S --dictionary FILE [--host 127.0.0.1] [--metrics on]
//       A RADIUS proxy server (front end only) on the event loop. Requests
//       without User-Name are rejected by the request flow itself; others
//       are rejected by the handler at once. With "--metrics on" the server
//       counts into its metrics as the service does, and serves them on
//       GET /metrics of a free loopback TCP port, printed as "metrics-port=N"
//       before "ready". Prints "ready" when listening; SIGINT/SIGTERM stop it.
//   bench_radius_frontend load --port P --secret S --concurrency N --seconds T [--host 127.0.0.1]
//       Keeps N Access-Requests (Message-Authenticator, User-Password,
//       NAS-IP-Address, no User-Name) outstanding for T seconds, each one
//       unique (identifier and Request Authenticator), and prints one line:
//       "replies=R rejects=J seconds=S rate=X resent=L".
//   bench_radius_frontend probe --port P --secret S [--host 127.0.0.1]
//       Sends one request and exits 0 when a reply comes within 200 ms.
//   bench_radius_frontend free-port
//       Prints a UDP port on 127.0.0.1 that is free now.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/model/radius_proxy_server_config.hpp"
#include "logging/logger.hpp"
#include "logging/server_name_logger_adapter.hpp"
#include "metrics/server_metrics_exposition.hpp"
#include "net/event_loop.hpp"
#include "net/http_server.hpp"
#include "proto/radius/authenticators.hpp"
#include "proto/radius/dictionary.hpp"
#include "proto/radius/packet.hpp"
#include "proto/radius/packet_codes.hpp"
#include "proto/radius/password.hpp"
#include "radius_proxy/radius_proxy_server.hpp"
#include "radius_proxy/radius_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Arguments {
    std::string mode;
    std::map<std::string, std::string> options;

    std::string get(const std::string& name, const std::string& fallback = "") const {
        const auto it = options.find(name);
        if (it != options.end()) return it->second;
        if (fallback.empty()) throw std::invalid_argument("missing --" + name);
        return fallback;
    }
};

Arguments parse(int argc, char** argv) {
    if (argc < 2) throw std::invalid_argument("usage: bench_radius_frontend serve|load|probe|free-port [--option value]...");
    Arguments args{argv[1], {}};
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (!name.starts_with("--")) throw std::invalid_argument("unexpected argument " + name);
        args.options[name.substr(2)] = argv[i + 1];
    }
    return args;
}

// --- serve ---------------------------------------------------------------------

int serve(const Arguments& args) {
    korvel::EventLoop loop;
    // the service's own logger at info, without handlers: what a production
    // server pays for the log calls of the reject path
    auto base = std::make_shared<korvel::Logger>("bench_radius_frontend");
    base->set_level(korvel::LogLevel::INFO);
    auto logger = std::make_shared<korvel::ServerNameLoggerAdapter>(base, "Radius-1");

    auto config = std::make_shared<korvel::RadiusProxyServerConfig>();
    config->name = "Radius-1";
    config->host = args.get("host", "127.0.0.1");
    config->port = std::stoll(args.get("port"));
    config->radius_secret = args.get("secret");

    auto dictionary = std::make_shared<const korvel::radius::Dictionary>(
        korvel::radius::Dictionary::load_file(args.get("dictionary")));
    auto server = std::make_shared<korvel::RADIUSProxyServer>(
        config->radius_secret, std::vector<std::string>{}, dictionary,
        [](const std::shared_ptr<korvel::RadiusReplier>& replier) { replier->send_reject_response(); },
        config->client_host_attr, config->radius_class_attr, logger, config->force_message_authenticator);
    auto service = std::make_shared<korvel::RADIUSService>(loop, config, server, logger);

    std::unique_ptr<korvel::HttpServer> metrics_http;
    if (args.get("metrics", "off") == "on") {
        auto metrics = std::make_shared<korvel::ServerMetrics>(config->name);
        server->set_metrics(metrics);
        metrics_http = std::make_unique<korvel::HttpServer>(
            loop.context().get_executor(), [metrics](const korvel::HttpServerRequest&) {
                korvel::ExpositionWriter writer;
                korvel::write_server_metrics(writer, {metrics});
                return korvel::HttpServerResponse{200, std::string(korvel::EXPOSITION_CONTENT_TYPE), writer.take()};
            });
        std::cout << "metrics-port=" << metrics_http->listen("127.0.0.1", 0).port() << std::endl;
        metrics_http->start();
        loop.add_before_shutdown([http = metrics_http.get()] { http->stop(); });
    }
    service->start();
    loop.add_before_shutdown([service] { service->stop(); });
    loop.handle_signals();
    std::cout << "ready" << std::endl;
    loop.run();
    return 0;
}

// --- load ----------------------------------------------------------------------

class Client {
public:
    Client(const std::string& host, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
        std::memset(&server_, 0, sizeof server_);
        server_.sin_family = AF_INET;
        server_.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &server_.sin_addr) != 1) throw std::invalid_argument("bad host " + host);
        // replies only from the server, and no address per datagram to copy
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) {
            throw std::runtime_error("connect failed");
        }
        const int buffer = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    ~Client() { ::close(fd_); }

    void set_timeout(std::chrono::milliseconds timeout) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void send(const korvel::radius::Bytes& datagram) { (void)::send(fd_, datagram.data(), datagram.size(), 0); }
    /// Octets received, or -1 on timeout.
    ssize_t receive(std::uint8_t* buffer, std::size_t size) { return ::recv(fd_, buffer, size, 0); }

private:
    int fd_;
    sockaddr_in server_{};
};

/// Unique Access-Requests: `variants` per identifier 0..slots-1, each with
/// its own Request Authenticator.
std::vector<korvel::radius::Bytes> make_requests(std::size_t slots, std::size_t variants, const std::string& secret) {
    namespace radius = korvel::radius;
    const auto dictionary = std::make_shared<const radius::Dictionary>();
    std::vector<radius::Bytes> out;
    out.reserve(slots * variants);
    const std::uint8_t nas_ip[] = {192, 0, 2, 10};
    for (std::size_t variant = 0; variant < variants; ++variant) {
        for (std::size_t slot = 0; slot < slots; ++slot) {
            const radius::Authenticator authenticator = radius::random_authenticator();
            radius::Packet packet(radius::ACCESS_REQUEST, static_cast<std::uint8_t>(slot), authenticator, dictionary);
            packet.add_message_authenticator();
            packet.add_raw(radius::USER_PASSWORD, radius::hide_password("bench-password", secret, authenticator));
            packet.add_raw(4, nas_ip);
            out.push_back(packet.encode(secret));
        }
    }
    return out;
}

int load(const Arguments& args) {
    const std::size_t concurrency = std::stoul(args.get("concurrency"));
    if (concurrency < 1 || concurrency > 256) throw std::invalid_argument("--concurrency must be 1..256");
    const double seconds = std::stod(args.get("seconds"));
    const std::string secret = args.get("secret");
    const std::size_t variants = std::max<std::size_t>(1024, 65536 / concurrency);
    const auto requests = make_requests(concurrency, variants, secret);

    Client client(args.get("host", "127.0.0.1"), static_cast<std::uint16_t>(std::stoul(args.get("port"))));
    client.set_timeout(std::chrono::milliseconds(100));
    std::vector<std::size_t> next_variant(concurrency, 0);
    std::vector<bool> outstanding(concurrency, false);
    const auto send_slot = [&](std::size_t slot) {
        client.send(requests[next_variant[slot] * concurrency + slot]);
        next_variant[slot] = (next_variant[slot] + 1) % variants;
        outstanding[slot] = true;
    };

    std::uint64_t replies = 0, rejects = 0, resent = 0;
    std::uint8_t buffer[4096];
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (std::size_t slot = 0; slot < concurrency; ++slot) send_slot(slot);
    while (true) {
        const ssize_t n = client.receive(buffer, sizeof buffer);
        if (n < 0) {
            if (Clock::now() >= end) break;
            // a lost datagram: every request still out is sent again, afresh
            for (std::size_t slot = 0; slot < concurrency; ++slot) {
                if (outstanding[slot]) {
                    send_slot(slot);
                    ++resent;
                }
            }
            continue;
        }
        if (n < 20 || buffer[1] >= concurrency || !outstanding[buffer[1]]) continue;
        const std::size_t slot = buffer[1];
        outstanding[slot] = false;
        ++replies;
        if (buffer[0] == korvel::radius::ACCESS_REJECT) ++rejects;
        // checking the clock every 64 replies keeps it out of the way
        if ((replies & 63) == 0 && Clock::now() >= end) break;
        send_slot(slot);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("replies=%llu rejects=%llu seconds=%.3f rate=%.0f resent=%llu\n",
                static_cast<unsigned long long>(replies), static_cast<unsigned long long>(rejects), elapsed,
                static_cast<double>(replies) / elapsed, static_cast<unsigned long long>(resent));
    return 0;
}

int probe(const Arguments& args) {
    const std::string secret = args.get("secret");
    const auto requests = make_requests(1, 1, secret);
    Client client(args.get("host", "127.0.0.1"), static_cast<std::uint16_t>(std::stoul(args.get("port"))));
    client.set_timeout(std::chrono::milliseconds(200));
    client.send(requests[0]);
    std::uint8_t buffer[4096];
    return client.receive(buffer, sizeof buffer) >= 20 ? 0 : 1;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 1;
    }
    std::printf("%u\n", ntohs(address.sin_port));
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Arguments args = parse(argc, argv);
        if (args.mode == "serve") return serve(args);
        if (args.mode == "load") return load(args);
        if (args.mode == "probe") return probe(args);
        if (args.mode == "free-port") return free_port();
        throw std::invalid_argument("unknown mode " + args.mode);
    } catch (const std::exception& e) {
        std::cerr << "bench_radius_frontend: " << e.what() << std::endl;
        return 2;
    }
}
