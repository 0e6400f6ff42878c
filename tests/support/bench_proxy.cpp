/*
 * Runs the built service as a child process for benchmarks and makes the certificate files for an
 * HTTPS emulator. The constructor writes the configuration, picks the environment, starts the
 * program and returns once the log shows that it listens. That log file is also the source for
 * every later count.
 */
#include "support/bench_proxy.hpp"

#include <csignal>
#include <stdexcept>

#include "support/test_pki.hpp"

namespace korvel::test {

MfaTestCa::MfaTestCa() {
    const TestPki pki = make_test_pki("IP:127.0.0.1");
    cert = dir.write("server.pem", pki.server_cert);
    key = dir.write("server.key", pki.server_key);
    ca = dir.write("ca.pem", pki.ca_cert);
}

std::vector<std::string> MfaTestCa::emulator_args() const {
    return {"--tls-cert", cert.string(), "--tls-key", key.string()};
}

BenchProxy::BenchProxy(const std::string& config_yaml, const std::optional<std::filesystem::path>& ca_file,
                       bool keepalive) {
    config_.write("config.yaml", config_yaml);
    ProcessOptions options;
    if (ca_file) {
        config_.write("ca-bundle.pem", read_file(*ca_file));
        options.env["SSL_CERT_FILE"] = ca_file->string();
        // An inherited value could otherwise switch certificate checks off.
        options.unset_env.push_back("KORVEL_VERIFY_SSL");
    } else {
        options.env["KORVEL_VERIFY_SSL"] = "false";
    }
    if (keepalive) options.unset_env.push_back("KORVEL_MFA_KEEPALIVE");
    else options.env["KORVEL_MFA_KEEPALIVE"] = "false";
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{(build_root() / "bin" / "korvelauthproxy").string(), "--config-dir-path",
                                 config_.path().string(), "--logs-dir-path", logs_.path().string()},
        options);
    const auto started = [&] { return log_count("Started listening on") > 0; };
    // Polling also stops when the process has ended, so an early exit fails at once; a wait of 0
    // ms only asks. started() is then asked again to tell the two apart.
    if (!wait_until([&] { return started() || process_->wait(std::chrono::milliseconds(0)).has_value(); }) ||
        !started())
        throw std::runtime_error("the service did not start listening:\n" + log() + process_->err());
}

std::string BenchProxy::log() const { return read_file(logs_.path() / "korvel-authproxy.log"); }

std::size_t BenchProxy::log_count(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    // Goes on after the whole match, so "aa" counts once in "aaa". `text` must not be empty, or
    // the search would never advance.
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

void BenchProxy::stop() {
    process_->signal(SIGTERM);
    process_->wait(std::chrono::seconds(10));
}

}  // namespace korvel::test
