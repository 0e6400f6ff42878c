#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace korvel::test {

/// The project's MFA service emulator (tests/tools/mfa_emulator), started
/// with Node.js on a free loopback port and stopped with the object. Its
/// control API is offered as blocking calls (see the emulator's README).
class MfaEmulatorRunner {
public:
    /// The system token and signing key the emulator accepts.
    static constexpr const char* TOKEN = "emulator-token";
    static constexpr const char* SECRET = "emulator-secret";

    /// Starts the emulator and waits for its "listening on" line; throws
    /// std::runtime_error when it does not come up.
    MfaEmulatorRunner();
    ~MfaEmulatorRunner();
    MfaEmulatorRunner(const MfaEmulatorRunner&) = delete;
    MfaEmulatorRunner& operator=(const MfaEmulatorRunner&) = delete;

    std::uint16_t port() const { return port_; }
    /// "http://127.0.0.1:{port}": the REST API and the event channel.
    std::string url() const;

    /// One call of the control API (path below "/_control"); the JSON
    /// answer. Throws std::runtime_error on a transport failure or a status
    /// other than 2xx.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const;

    /// Back to the start: behaviours, transactions, request log, refusal.
    void reset() const;
    /// Changes the behaviour every user starts from.
    void set_defaults(const nlohmann::json& behaviour) const;
    /// Changes one user's behaviour (merged over the defaults).
    void set_user(const std::string& username, const nlohmann::json& behaviour) const;
    /// Ends the user's newest open transaction now: "approve", "deny" or "expire".
    void outcome(const std::string& username, const std::string& outcome) const;
    /// The transactions of one user.
    nlohmann::json transactions(const std::string& username) const;
    /// Every transaction.
    nlohmann::json all_transactions() const;
    /// Number of connected Socket.IO sockets.
    int socket_count() const;
    /// Drops every Socket.IO connection: "close" (as a network drop) or "kick".
    void drop_sockets(const std::string& mode = "close") const;
    /// Refuses (or accepts again) new Socket.IO connections.
    void refuse_sockets(bool refuse) const;
    /// The request log entries of one REST path.
    nlohmann::json requests(const std::string& path) const;

private:
    std::unique_ptr<BackgroundProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace korvel::test
