/*
 * Starts the Node.js Entra emulator as a child process and steers it over HTTP. The constructor
 * builds the command line, waits for the "listening" lines and takes the ports from them, so the
 * other methods can rely on a known port. Clients under test get the HTTPS address when there is
 * one, while the control methods use the plain HTTP port through one small socket client. A
 * control call that fails throws std::runtime_error.
 */
#include "support/entra_emulator_runner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <utility>

#include "support/test_pki.hpp"

namespace korvel::test {
namespace {

struct HttpAnswer {
    int status = 0;
    std::string body;
};

/// One HTTP/1.1 call to the emulator on 127.0.0.1 ("Connection: close").
HttpAnswer http_call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // only bounds an emulator that hangs: a busy one (thousands of logins in
    // flight, a loaded machine) answers late, not never
    timeval limit{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to the Entra emulator");
    }
    // "Connection: close" lets the reading loop take the end of the stream as the end of the
    // answer, with no need to parse a length.
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return, where SIGPIPE would kill the test program.
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot send to the Entra emulator");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string response;
    char buffer[8192];
    while (true) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // A receive that reaches the 120 s limit also comes back negative; 0 means that the
        // emulator closed the connection.
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("no answer from the Entra emulator");
        }
        if (n == 0) break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = response.find("\r\n\r\n");
    // The prefix is 9 characters long, so the status is the three after it: "HTTP/1.1 204 No
    // Content" gives 204. The body is taken as it stands, so a chunked answer would keep its size
    // lines.
    if (head_end == std::string::npos || response.compare(0, 9, "HTTP/1.1 ") != 0)
        throw std::runtime_error("malformed answer from the Entra emulator");
    return {std::stoi(response.substr(9, 3)), response.substr(head_end + 4)};
}

}  // namespace

EntraEmulatorRunner::EntraEmulatorRunner(EntraEmulatorOptions options) {
    const auto folder = source_root() / "tests" / "tools" / "entra_emulator";
    // Port 0 lets the system pick a free one, so several emulators can run side by side.
    std::vector<std::string> argv{"node", (folder / "emulator.js").string(), "--port", "0", "--page-size",
                                  std::to_string(options.page_size)};
    // A generated tenant wins over a fixture; with neither given, the small fixture is used.
    if (!options.generate.empty()) {
        argv.insert(argv.end(), {"--generate", options.generate});
    } else {
        argv.insert(argv.end(),
                    {"--fixture", (options.fixture.empty() ? small_fixture() : options.fixture).string()});
    }
    if (options.https) {
        // The emulator gets paths only, so the directory is a member and lives as long as the
        // runner.
        files_ = std::make_unique<TempDir>();
        const TestPki pki = make_test_pki("DNS:localhost,IP:127.0.0.1");
        ca_file_ = files_->write("ca.pem", pki.ca_cert).string();
        argv.insert(argv.end(), {"--tls-cert", files_->write("server.pem", pki.server_cert).string(), "--tls-key",
                                 files_->write("server-key.pem", pki.server_key).string()});
    }
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    process_ = std::make_unique<BackgroundProcess>(argv);
    // the HTTPS line, when there is one, comes before the HTTP line
    const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    // The match points into `out` and does not copy it, so `out` is declared outside the lambda
    // and must not change until the port has been read.
    std::smatch match;
    std::string out;
    const bool up = wait_until(
        [&] {
            out = process_->out();
            return std::regex_search(out, match, listening);
        },
        WAIT_LIMIT);
    if (!up) throw std::runtime_error("the Entra emulator did not start: " + process_->err());
    port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    // Searches the text already captured and overwrites `match`, so port_ has to be set first.
    // Without an HTTPS line https_port_ stays 0, which base_url() reads as "HTTP only".
    if (std::regex_search(out, match, std::regex("listening on https://127\\.0\\.0\\.1:([0-9]+)")))
        https_port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    if (options.https && https_port_ == 0) throw std::runtime_error("the Entra emulator did not open its HTTPS port");
}

// The process is killed with the object (before its certificate files go).
EntraEmulatorRunner::~EntraEmulatorRunner() = default;

std::filesystem::path EntraEmulatorRunner::small_fixture() {
    return source_root() / "tests" / "data" / "entra" / "tenant_small.json";
}

std::string EntraEmulatorRunner::base_url() const {
    return https_port_ != 0 ? "https://127.0.0.1:" + std::to_string(https_port_) : http_url();
}

std::string EntraEmulatorRunner::graph_root() const { return base_url() + "/v1.0"; }

std::string EntraEmulatorRunner::authority(const std::string& tenant) const { return base_url() + "/" + tenant; }

std::string EntraEmulatorRunner::ca_file() const { return ca_file_; }

std::string EntraEmulatorRunner::http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

nlohmann::json EntraEmulatorRunner::control(const std::string& method, const std::string& path,
                                            const nlohmann::json& body) const {
    // Goes to the HTTP port even when HTTPS is on, as http_call knows no TLS. A null body is sent
    // as no body at all, not as the text "null".
    const auto answer = http_call(port_, method, "/_control" + path, body.is_null() ? std::string() : body.dump());
    if (answer.status < 200 || answer.status >= 300)
        throw std::runtime_error("control call " + method + " " + path + " answered " + std::to_string(answer.status) +
                                 ": " + answer.body);
    // An answer without a body becomes a null value, since parsing an empty string would throw.
    return answer.body.empty() ? nlohmann::json() : nlohmann::json::parse(answer.body);
}

nlohmann::json EntraEmulatorRunner::request_log() const { return control("GET", "/requests"); }

void EntraEmulatorRunner::clear_log() const { control("DELETE", "/requests"); }

void EntraEmulatorRunner::reset() const { control("POST", "/reset"); }

nlohmann::json EntraEmulatorRunner::tenant() const { return control("GET", "/tenant"); }

void EntraEmulatorRunner::set_mode(const std::string& mode, const std::string& target, int delay_ms) const {
    nlohmann::json body{{"mode", mode}, {"target", target}};
    // The delay is sent for "slow" alone; with other modes the argument has no effect.
    if (mode == "slow") body["delayMs"] = delay_ms;
    control("POST", "/mode", body);
}

void EntraEmulatorRunner::set_settings(const nlohmann::json& settings) const {
    control("POST", "/settings", settings);
}

void EntraEmulatorRunner::set_batch_script(const std::string& group_id, const nlohmann::json& steps) const {
    // The doubled braces make an object with the group id as its one key; a single pair would
    // become an array of two values.
    control("POST", "/batch-scripts", {{group_id, steps}});
}

int EntraEmulatorRunner::add_fault(const nlohmann::json& fault) const {
    // An answer without an "id" throws here, so a caller never gets a made-up number.
    return control("POST", "/faults", fault).at("id").get<int>();
}

void EntraEmulatorRunner::signal(int signo) const { process_->signal(signo); }

std::string EntraEmulatorRunner::out() const { return process_->out(); }

}  // namespace korvel::test
