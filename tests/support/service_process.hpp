#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::test {

/// The service program of the build tree (bin/korvelauthproxy) running in
/// the background with a configuration of the test's own, its logs in a
/// temporary directory. The MFA service may be reached over plain HTTP
/// (KORVEL_VERIFY_SSL=false). Killed with the object.
class ServiceProcess {
public:
    /// Writes `config_yaml` as the configuration file, starts the service
    /// (with `env` added to its environment) and waits until `servers` proxy
    /// servers have logged "Started listening on"; throws
    /// std::runtime_error, with the log, when they do not.
    explicit ServiceProcess(const std::string& config_yaml, int servers = 1,
                            const std::map<std::string, std::string>& env = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    /// The service log file as written so far.
    std::string log() const;
    /// Whether the log holds `text`, waiting up to `limit` for it.
    bool log_has(const std::string& text, std::chrono::milliseconds limit = WAIT_LIMIT) const;
    /// How many times the log holds `text` now.
    std::size_t log_count(const std::string& text) const;

    BackgroundProcess& process() { return *process_; }
    int pid() const { return process_->pid(); }

private:
    TempDir config_, logs_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace korvel::test
