#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::test {

/// How to start the Entra ID / Graph emulator.
struct EntraEmulatorOptions {
    /// The tenant fixture (JSON). When both this and `generate` are empty,
    /// the sample tenant tests/data/entra/tenant_small.json.
    std::filesystem::path fixture;
    /// "users=N,groups=M,members=K": a generated tenant instead of a fixture.
    std::string generate;
    /// Serve the token endpoint and Graph over HTTPS, with a certificate for
    /// 127.0.0.1 from a fresh test CA (see ca_file()).
    bool https = false;
    /// Items per Graph page.
    int page_size = 2;
    /// More command-line arguments, e.g. {"--next-link-base", "http://127.0.0.2:9"}.
    std::vector<std::string> extra_args;
};

/// The project's Entra ID token endpoint and Microsoft Graph emulator
/// (tests/tools/entra_emulator), started with Node.js on free loopback ports
/// and stopped with the object. The control API (see the emulator's README)
/// is offered as blocking calls over plain sockets to its HTTP port, past the
/// proxy variables and the HTTP client under test.
class EntraEmulatorRunner {
public:
    /// Starts the emulator and waits for its "listening on" line; throws
    /// std::runtime_error when it does not come up.
    explicit EntraEmulatorRunner(EntraEmulatorOptions options = {});
    ~EntraEmulatorRunner();
    EntraEmulatorRunner(const EntraEmulatorRunner&) = delete;
    EntraEmulatorRunner& operator=(const EntraEmulatorRunner&) = delete;

    /// tests/data/entra/tenant_small.json in the source tree.
    static std::filesystem::path small_fixture();

    /// "https://127.0.0.1:{port}" when started with HTTPS, else
    /// "http://127.0.0.1:{port}": what the token authority and the Graph
    /// root are built on.
    std::string base_url() const;
    /// base_url() + "/v1.0".
    std::string graph_root() const;
    /// base_url() + "/" + tenant: the authority whose token endpoint is
    /// authority + "/oauth2/v2.0/token".
    std::string authority(const std::string& tenant) const;
    /// The PEM file of the CA that signed the HTTPS certificate; "" without HTTPS.
    std::string ca_file() const;
    /// "http://127.0.0.1:{port}": the plain side, which also serves the control API.
    std::string http_url() const;

    /// One call of the control API (path below "/_control", with its query);
    /// the JSON answer (null for an empty one). Throws std::runtime_error on
    /// a transport failure or a status other than 2xx.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const;
    /// Every logged token and Graph request, oldest first: objects with
    /// "method", "path" (with query), "headers", "body", "scheme".
    nlohmann::json request_log() const;
    /// Empties the request log.
    void clear_log() const;
    /// Back to the start: tenant, settings, modes, scripts, faults, tokens, log.
    void reset() const;
    /// The tenant being served (its fixture JSON).
    nlohmann::json tenant() const;
    /// Sets a mode ("normal", "slow", "silent", "drop") of "token", "graph" or "all".
    void set_mode(const std::string& mode, const std::string& target = "token", int delay_ms = 0) const;
    /// Changes settings: {"pageSize", "nextLinkBase", "batchOrder", "leadingEmptyPage"}.
    void set_settings(const nlohmann::json& settings) const;
    /// Makes a group's members requests answer `steps` (statuses or step
    /// objects), one per request.
    void set_batch_script(const std::string& group_id, const nlohmann::json& steps) const;
    /// Adds a fault (see the README); returns its id.
    int add_fault(const nlohmann::json& fault) const;

    /// Sends `signo` to the emulator (SIGSTOP and SIGCONT freeze and thaw it).
    void signal(int signo) const;
    /// The emulator's standard output so far.
    std::string out() const;

private:
    std::unique_ptr<TempDir> files_;
    std::string ca_file_;
    std::unique_ptr<BackgroundProcess> process_;
    std::uint16_t port_ = 0;
    std::uint16_t https_port_ = 0;
};

}  // namespace korvel::test
