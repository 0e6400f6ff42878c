#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::test {

/// A test CA and a certificate it signs for 127.0.0.1, as files: what the
/// MFA emulator serves HTTPS with and what the service trusts.
struct MfaTestCa {
    TempDir dir;
    std::filesystem::path cert, key, ca;

    MfaTestCa();
    /// The emulator's arguments for an HTTPS side with this certificate.
    std::vector<std::string> emulator_args() const;
};

/// The service program of the build tree (bin/korvelauthproxy) for a
/// benchmark: its configuration, logs in temporary directories, killed with
/// the object. Over plain HTTP the MFA service is reached with
/// KORVEL_VERIFY_SSL=false; with a CA file, that file is the configuration's
/// ca-bundle.pem for the REST calls and the process's SSL_CERT_FILE for the
/// event channel (which uses the default trust store), and certificates are
/// checked.
class BenchProxy {
public:
    /// Starts the service and waits until its servers listen; throws
    /// std::runtime_error, with the log, when they do not. `keepalive` false
    /// runs it with KORVEL_MFA_KEEPALIVE=false.
    BenchProxy(const std::string& config_yaml, const std::optional<std::filesystem::path>& ca_file,
               bool keepalive);

    int pid() const { return process_->pid(); }
    std::string log() const;
    /// How many times the log holds `text` now.
    std::size_t log_count(const std::string& text) const;
    /// SIGTERM, then waits for the end.
    void stop();

private:
    TempDir config_, logs_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace korvel::test
