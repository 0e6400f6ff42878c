/*
 * Runs the real service program as a child process for a test and follows it through its log file.
 * The constructor writes the configuration, launches the program and blocks until enough servers
 * report that they listen. The log queries read the whole file afresh each time, so they see what
 * has been written up to that moment.
 */
#include "support/service_process.hpp"

#include <stdexcept>

namespace korvel::test {

ServiceProcess::ServiceProcess(const std::string& config_yaml, int servers,
                               const std::map<std::string, std::string>& env) {
    config_.write("config.yaml", config_yaml);
    ProcessOptions options;
    options.env = env;
    // Set after copying `env`, so it overrides a caller's value.
    options.env["KORVEL_VERIFY_SSL"] = "false";
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{(build_root() / "bin" / "korvelauthproxy").string(), "--config-dir-path",
                                 config_.path().string(), "--logs-dir-path", logs_.path().string()},
        options);
    const auto started = [&] { return log_count("Started listening on") >= static_cast<std::size_t>(servers); };
    // An early exit also ends the wait, so a bad configuration fails at once rather than at the
    // time limit; the second check tells the two outcomes apart.
    if (!wait_until([&] { return started() || process_->wait(std::chrono::milliseconds(0)).has_value(); }) ||
        !started()) {
        throw std::runtime_error("the service did not start listening:\n" + log() + process_->err());
    }
}

ServiceProcess::~ServiceProcess() = default;

std::string ServiceProcess::log() const { return read_file(logs_.path() / "korvel-authproxy.log"); }

bool ServiceProcess::log_has(const std::string& text, std::chrono::milliseconds limit) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
}

std::size_t ServiceProcess::log_count(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    // Resumes behind each match, so overlapping ones count once: "aa" in "aaa" gives 1.
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

}  // namespace korvel::test
