/*
 * Prepares the process for its outgoing connections from the settings of the global section. One
 * function copies the configured proxies into the environment, replacing what was there. The other
 * blocks the calling thread for a fixed time when Windows has only just booted. Neither reports a
 * result; what they decide shows only in the log.
 */
#include "app/proxy_environment.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "net/http_proxy.hpp"
#include "utils/platform/platform.hpp"

namespace korvel {

void initialize_proxy_environment(const GlobalConfig& global, AbstractLogger& logger) {
    const std::pair<const char*, const std::optional<std::string>*> proxies[] = {
        {"HTTP_PROXY", &global.http_proxy},
        {"HTTPS_PROXY", &global.https_proxy},
    };
    for (const auto& [variable, configured] : proxies) {
        // An unset option leaves the variable as the process inherited it.
        if (!*configured) continue;
        const std::string& proxy_host = **configured;
        logger.info("Set " + std::string(variable) + " environment variable to: " + mask_proxy_url(proxy_host));
        const char* current = std::getenv(variable);
        // An empty variable counts as unset and an equal one as no conflict, so neither warns; the
        // overwrite flag 1 below replaces the value in any case.
        if (current != nullptr && *current != '\0' && proxy_host != current) {
            logger.warning(std::string(variable) + " environment variable is already set to '" + mask_proxy_url(current) +
                           "' but config specifies '" + mask_proxy_url(proxy_host) +
                           "'. Using proxy address configured in config file.");
        }
        ::setenv(variable, proxy_host.c_str(), 1);
    }
}

void wait_for_windows_dns_if_needed(const GlobalConfig& global, AbstractLogger& logger) {
    const auto wait = global.windows_dns_wait_seconds;
    const auto max_uptime = global.windows_dns_wait_max_uptime_seconds;
    if (!platform::is_windows() || wait <= 0 || max_uptime <= 0) return;
    const auto uptime = platform::system_uptime_seconds();
    // Without a known uptime there is no telling whether boot was recent, so startup goes on
    // without waiting.
    if (!uptime) return;
    // Rounded down for the log only; the comparison uses the exact value. With a maximum of 300,
    // an uptime of 299.9 shows as 299 and still waits, while 300.0 skips.
    const auto shown = std::to_string(static_cast<long long>(std::floor(*uptime)));
    if (*uptime >= static_cast<double>(max_uptime)) {
        logger.info("Skipping Windows DNS wait; system uptime is " + shown +
                    "s (global.windows_dns_wait_max_uptime_seconds=" + std::to_string(max_uptime) + ").");
        return;
    }
    logger.info("System uptime is " + shown + "s; waiting " + std::to_string(wait) +
                " seconds for Windows DNS to become available (global.windows_dns_wait_seconds).");
    std::this_thread::sleep_for(std::chrono::seconds(wait));
}

}  // namespace korvel
