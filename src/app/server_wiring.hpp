#pragma once

#include <filesystem>

#include "app/korvel_clients.hpp"
#include "app/metrics_endpoint.hpp"
#include "app/service_container.hpp"
#include "config/model/config.hpp"
#include "net/event_loop.hpp"

namespace korvel {

/// Builds one listening service per configured proxy server, in
/// configuration order, and adds it to `container`: the server logger, the
/// MFA client of its Korvel section, its authentication handler and its
/// listener. Throws ConfigException for a missing Korvel section and
/// UnexpectedStateException for a server that cannot be built. With a
/// `metrics_endpoint`, each server counts into its own metrics there.
void configure_servers_services(const Config& config, const KorvelClients& clients, EventLoop& loop,
                                const std::filesystem::path& data_dir, ServiceContainer& container,
                                MetricsEndpoint* metrics_endpoint = nullptr);

}  // namespace korvel
