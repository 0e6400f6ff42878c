/*
 * Starts the Node.js MFA emulator as a child process, learns its ports from its standard output
 * and drives it over blocking HTTP calls on plain sockets. Most methods are thin wrappers around
 * `control`, which calls paths below /_control and throws on a status other than 2xx. `rest`
 * instead sends a signed request to the emulated service itself and hands back the answer whatever
 * its status. The sync helpers rebuild uploads from the emulator's request log, so they show what
 * a client really sent.
 */
#include "support/mfa_emulator_runner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <utility>

namespace korvel::test {
namespace {

// The status code and the body of an answer; its headers are dropped.
struct HttpAnswer {
    int status = 0;
    std::string body;
};

/// One HTTP/1.1 call to the emulator on 127.0.0.1 ("Connection: close").
HttpAnswer http_call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // A bare descriptor without an owner: each error path below closes it before it throws, and a
    // new one must do the same.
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
        throw std::runtime_error("cannot connect to the MFA emulator");
    }
    // Content-Length counts the bytes of `body`. "Connection: close" makes the emulator end the
    // connection after its answer, and the read loop below takes that end as the end of the
    // response.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL turns
        // a connection closed by the peer into an error return; without it SIGPIPE could kill the
        // test program.
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot send to the MFA emulator");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string response;
    char buffer[8192];
    while (true) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        // Also reached when the receive time limit runs out, even if part of the answer has
        // arrived.
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("no answer from the MFA emulator");
        }
        if (n == 0) break;
        response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = response.find("\r\n\r\n");
    // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the status is the 3 characters
    // from 9. The body starts 4 characters after head_end, behind the blank line. It is returned
    // as received, so the emulator must not answer with chunked encoding.
    if (head_end == std::string::npos || response.compare(0, 9, "HTTP/1.1 ") != 0)
        throw std::runtime_error("malformed answer from the MFA emulator");
    return {std::stoi(response.substr(9, 3)), response.substr(head_end + 4)};
}

/// Lower-case hex of the HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256_hex(const std::string& key, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &length);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    // Two digits per byte, high half first: 0xa7 gives 10 and 7, thus "a7". The 32 bytes of a
    // SHA-256 digest make 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        out += DIGITS[digest[i] >> 4];
        out += DIGITS[digest[i] & 0x0f];
    }
    return out;
}

// An empty body becomes JSON null, because the parser would throw on empty text.
nlohmann::json parse_body(const std::string& body) {
    return body.empty() ? nlohmann::json() : nlohmann::json::parse(body);
}

}  // namespace

MfaEmulatorRunner::MfaEmulatorRunner(const std::vector<std::string>& extra_args) {
    // Looks for an installed package first, so that a missing npm install is reported as such and
    // not as a start that timed out.
    const auto folder = source_root() / "tests" / "tools" / "mfa_emulator";
    if (!std::filesystem::exists(folder / "node_modules" / "socket.io"))
        throw std::runtime_error("the emulator's packages are missing: run npm ci --prefix tests/tools/mfa_emulator");
    // Port 0 lets the system choose a free port, which is why the real one has to be read from the
    // output.
    std::vector<std::string> argv{"node", (folder / "emulator.js").string(), "--port", "0", "--token", TOKEN,
                                  "--secret", SECRET};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<BackgroundProcess>(argv);
    // the HTTPS line, when there is one, comes before the HTTP line
    const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    std::smatch match;
    std::string out;
    const bool up = wait_until(
        [&] {
            out = process_->out();
            return std::regex_search(out, match, listening);
        },
        WAIT_LIMIT);
    if (!up) throw std::runtime_error("the MFA emulator did not start: " + process_->err());
    port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    if (std::regex_search(out, match, std::regex("listening on https://127\\.0\\.0\\.1:([0-9]+)")))
        https_port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

// The process is killed with the object: a graceful stop can hang for seconds
// on connections that a test's peers still hold open (a tunnel of a test proxy).
MfaEmulatorRunner::~MfaEmulatorRunner() = default;

std::string MfaEmulatorRunner::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string MfaEmulatorRunner::https_url() const {
    // Port 0 stands for an emulator that announced no HTTPS side.
    return https_port_ == 0 ? std::string() : "https://127.0.0.1:" + std::to_string(https_port_);
}

std::string MfaEmulatorRunner::out() const { return process_->out(); }

void MfaEmulatorRunner::signal(int signo) const { process_->signal(signo); }

nlohmann::json MfaEmulatorRunner::control(const std::string& method, const std::string& path,
                                          const nlohmann::json& body) const {
    // A null `body` is sent as no body at all, while an empty object still goes out as "{}".
    const auto answer = http_call(port_, method, "/_control" + path, body.is_null() ? std::string() : body.dump());
    if (answer.status < 200 || answer.status >= 300)
        throw std::runtime_error("control call " + method + " " + path + " answered " + std::to_string(answer.status) +
                                 ": " + answer.body);
    return parse_body(answer.body);
}

nlohmann::json MfaEmulatorRunner::rest(const std::string& path, nlohmann::json body) const {
    // `body` is a copy, so the caller's object stays as it was; a systemToken already in it is
    // replaced.
    body["systemToken"] = TOKEN;
    // Serialised once, because the signature must cover exactly the bytes that are sent.
    const std::string text = body.dump();
    const auto answer = http_call(port_, "POST", path, text, {{"X-Korvel-Signature", hmac_sha256_hex(SECRET, text)}});
    return parse_body(answer.body);
}

void MfaEmulatorRunner::reset() const { control("POST", "/reset"); }

void MfaEmulatorRunner::set_defaults(const nlohmann::json& behaviour) const { control("POST", "/defaults", behaviour); }

void MfaEmulatorRunner::set_user(const std::string& username, const nlohmann::json& behaviour) const {
    // The name goes into the path as it is, so a caller must percent-encode characters that a URL
    // path does not allow.
    control("POST", "/users/" + username, behaviour);
}

void MfaEmulatorRunner::answer_everything_with(const nlohmann::json& override_) const {
    // Sends {"paths": {"*": override_}}. The double braces around "*" matter: with single ones the
    // JSON library would build the array ["*", override_] and not an object.
    set_defaults({{"paths", {{"*", override_}}}});
}

void MfaEmulatorRunner::outcome(const std::string& username, const std::string& outcome) const {
    control("POST", "/outcome", {{"username", username}, {"outcome", outcome}});
}

nlohmann::json MfaEmulatorRunner::transactions(const std::string& username) const {
    return control("GET", "/transactions?username=" + username);
}

nlohmann::json MfaEmulatorRunner::all_transactions() const { return control("GET", "/transactions"); }

int MfaEmulatorRunner::socket_count() const {
    const auto status = control("GET", "/status");
    // An answer without "sockets" counts as 0.
    return status.value("sockets", 0);
}

int MfaEmulatorRunner::subscribed_channels() const {
    const auto listed = control("GET", "/sockets");
    int channels = 0;
    // A socket without "channels" adds 0, so entries with 2, none and 1 give 3; an answer without
    // the "sockets" list throws.
    for (const auto& socket : listed.at("sockets")) channels += socket.value("channels", 0);
    return channels;
}

void MfaEmulatorRunner::drop_sockets(const std::string& mode) const {
    control("POST", "/sockets/disconnect", {{"mode", mode}});
}

void MfaEmulatorRunner::refuse_sockets(bool refuse) const { control("POST", "/sockets", {{"refuse", refuse}}); }

nlohmann::json MfaEmulatorRunner::requests(const std::string& path) const {
    // An empty `path` asks for the whole log. Any other is put into the query unencoded.
    return control("GET", path.empty() ? "/requests" : "/requests?path=" + path);
}

nlohmann::json MfaEmulatorRunner::syncs() const { return control("GET", "/syncs"); }

std::vector<nlohmann::ordered_json> MfaEmulatorRunner::sync_uploads() const {
    // One body per logged upload, in the order of the log. nlohmann::json sorts the members of an
    // object by name, so the log entry's "rawBody" text is parsed again into ordered_json.
    std::vector<nlohmann::ordered_json> bodies;
    // parsed from the bytes as sent, so that member order shows
    for (const auto& entry : requests("/api/sync/users"))
        bodies.push_back(nlohmann::ordered_json::parse(entry.at("rawBody").get<std::string>()));
    return bodies;
}

std::vector<nlohmann::ordered_json> MfaEmulatorRunner::uploaded_users() const {
    // Joins the users of all uploads in order: uploads of 2 and 3 users give 5 entries, and a user
    // sent in both appears twice.
    std::vector<nlohmann::ordered_json> users;
    for (const auto& body : sync_uploads()) {
        for (const auto& user : body.at("users")) users.push_back(user);
    }
    return users;
}

}  // namespace korvel::test
