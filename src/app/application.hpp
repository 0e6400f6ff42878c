#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/korvel_clients.hpp"
#include "app/metrics_endpoint.hpp"
#include "app/service_container.hpp"
#include "config/model/config.hpp"
#include "directory_sync/change_detection/directory_sync_orchestrator.hpp"
#include "logging/abstract_logger.hpp"
#include "net/event_loop.hpp"

namespace korvel {

/// Exit statuses of the service program.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_STARTUP_FAILURE = 1;
inline constexpr int EXIT_USAGE = 2;

/// Everything start-up builds and the running process owns.
struct Application {
    std::filesystem::path config_dir;
    std::filesystem::path logs_dir;
    Config config;
    LoggerPtr logger;  ///< the service logger
    EventLoop loop;
    KorvelClients clients;  ///< one MFA API client per Korvel section
    std::shared_ptr<ServiceContainer> container;
    /// The directory sync scheduler, when enabled; it goes before the loop.
    std::shared_ptr<DirectorySyncOrchestrator> directory_sync;
    /// The metrics and health endpoint, when the "metrics" section enables it.
    std::shared_ptr<MetricsEndpoint> metrics_endpoint;
};

/// What start-up prepares the process for.
enum class StartupMode {
    SERVE,         ///< the running service
    CHECK_CONFIG,  ///< a configuration check: the same loading and wiring, with
                   ///< lines on the console only, no log file, no signal handler,
                   ///< no environment change, and nothing sent to the MFA service
};

/// Runs the start-up sequence. Returns the application, or absent after a
/// failure that has been reported (the process then exits with status 1).
/// With CHECK_CONFIG the services are built but never started, so no socket
/// is opened; `logs_dir` is not used.
std::unique_ptr<Application> init_app(const std::optional<std::string>& config_dir,
                                      const std::optional<std::string>& logs_dir,
                                      StartupMode mode = StartupMode::SERVE);

/// Loads and checks the configuration of `config_dir` (default: the
/// installation's) exactly as start-up does, up to the wiring of every proxy
/// server, and prints the configuration summary to standard output; a fault
/// is written to standard error as start-up would log it. Returns EXIT_OK or
/// EXIT_STARTUP_FAILURE.
int check_config(const std::optional<std::string>& config_dir);

/// Starts every service, then runs the event loop until a stop; returns the
/// exit status.
int start(Application& app);

/// Asks the event loop to stop; callable from any thread.
void stop(Application& app);

}  // namespace korvel
