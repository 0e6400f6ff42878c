#pragma once

#include "config/model/global_config.hpp"
#include "logging/abstract_logger.hpp"

namespace korvel {

/// Exports the global section's HTTP proxies as HTTP_PROXY and HTTPS_PROXY,
/// logging each (a proxy password shows as "***"), with a warning when the
/// variable already held another value. Runs before any other thread exists.
void initialize_proxy_environment(const GlobalConfig& global, AbstractLogger& logger);

/// Waits on Windows shortly after boot for DNS to become usable; on other
/// systems, or with either setting 0, does nothing.
void wait_for_windows_dns_if_needed(const GlobalConfig& global, AbstractLogger& logger);

}  // namespace korvel
