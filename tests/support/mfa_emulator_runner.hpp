#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace korvel::test {

/// The project's MFA service emulator (tests/tools/mfa_emulator), started
/// with Node.js on a free loopback port and stopped with the object. Its
/// control API is offered as blocking calls (see the emulator's README);
/// they go over plain sockets, past the proxy variables and the HTTP client
/// under test.
class MfaEmulatorRunner {
public:
    /// The system token and signing key the emulator accepts.
    static constexpr const char* TOKEN = "emulator-token";
    static constexpr const char* SECRET = "emulator-secret";

    /// Starts the emulator with `extra_args` after its port, token and key
    /// (for example {"--tls-cert", cert, "--tls-key", key} or
    /// {"--ping-interval", "200"}) and waits for its "listening on" line;
    /// throws std::runtime_error when it does not come up.
    explicit MfaEmulatorRunner(const std::vector<std::string>& extra_args = {});
    ~MfaEmulatorRunner();
    MfaEmulatorRunner(const MfaEmulatorRunner&) = delete;
    MfaEmulatorRunner& operator=(const MfaEmulatorRunner&) = delete;

    std::uint16_t port() const { return port_; }
    /// "http://127.0.0.1:{port}": the REST API and the event channel.
    std::string url() const;
    /// The HTTPS port when started with a certificate; 0 otherwise.
    std::uint16_t https_port() const { return https_port_; }
    /// "https://127.0.0.1:{https_port}" when started with a certificate; "" otherwise.
    std::string https_url() const;

    /// The emulator's standard output so far.
    std::string out() const;
    /// Sends `signo` to the emulator (SIGSTOP and SIGCONT freeze and thaw it).
    void signal(int signo) const;

    /// One call of the control API (path below "/_control"); the JSON
    /// answer (null for an empty one). Throws std::runtime_error on a
    /// transport failure or a status other than 2xx.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const;
    /// A POST to the REST API at `path` as the proxy sends it: `body` with
    /// the system token, signed with the key. The JSON answer whatever its
    /// status.
    nlohmann::json rest(const std::string& path, nlohmann::json body) const;

    /// Back to the start: behaviours, transactions, request log, refusal.
    void reset() const;
    /// Changes the behaviour every user starts from.
    void set_defaults(const nlohmann::json& behaviour) const;
    /// Changes one user's behaviour (merged over the defaults).
    void set_user(const std::string& username, const nlohmann::json& behaviour) const;
    /// Every REST path answers with this override.
    void answer_everything_with(const nlohmann::json& override_) const;
    /// Ends the user's newest open transaction now: "approve", "deny" or "expire".
    void outcome(const std::string& username, const std::string& outcome) const;
    /// The transactions of one user.
    nlohmann::json transactions(const std::string& username) const;
    /// Every transaction.
    nlohmann::json all_transactions() const;
    /// Number of connected Socket.IO sockets.
    int socket_count() const;
    /// Channels the connected sockets have subscribed to, in all.
    int subscribed_channels() const;
    /// Drops every Socket.IO connection: "close" (as a network drop) or "kick".
    void drop_sockets(const std::string& mode = "close") const;
    /// Refuses (or accepts again) new Socket.IO connections.
    void refuse_sockets(bool refuse) const;
    /// The logged REST requests, oldest first; only those to `path` when given.
    nlohmann::json requests(const std::string& path = {}) const;
    /// The directory syncs: {"open": [...], "finished": [...], "directory": {source: {"users", "groups"}}}.
    nlohmann::json syncs() const;
    /// The bodies of every logged directory sync upload, oldest first,
    /// members in the order they were sent.
    std::vector<nlohmann::ordered_json> sync_uploads() const;
    /// The user records of every logged upload, in the order they were sent.
    std::vector<nlohmann::ordered_json> uploaded_users() const;

private:
    std::unique_ptr<BackgroundProcess> process_;
    std::uint16_t port_ = 0;
    std::uint16_t https_port_ = 0;
};

}  // namespace korvel::test
