#pragma once

#include <filesystem>
#include <memory>

#include "app/korvel_clients.hpp"
#include "config/model/config.hpp"
#include "directory_sync/change_detection/directory_sync_orchestrator.hpp"
#include "logging/abstract_logger.hpp"
#include "net/event_loop.hpp"

namespace korvel {

/// Name of the directory sync's log file, in the logs directory.
inline constexpr const char* DIRECTORY_SYNC_LOG_FILE_NAME = "korvel-directorysync.log";
/// The prefix of the directory sync's log lines.
inline constexpr const char* DIRECTORY_SYNC_SERVER_NAME = "Directory Sync";

/// Start-up's directory synchronisation: when the configuration has an
/// enabled directory sync section, configures the "korvel-directorysync"
/// logger (file `logs_dir`/korvel-directorysync.log), makes the sync runner
/// with the section's MFA client and hands it to the scheduler, whose state
/// file lives in `data_dir`. Null when the section is absent or disabled.
/// Throws ConfigException when the section names no loaded Korvel section.
std::shared_ptr<DirectorySyncOrchestrator> schedule_directory_sync(const Config& config, const KorvelClients& clients,
                                                                   EventLoop& loop, const LoggerPtr& logger,
                                                                   const std::filesystem::path& logs_dir,
                                                                   const std::filesystem::path& data_dir);

/// After the event loop has ended: gives a directory sync poll or run still
/// in progress a short grace. One that is still busy then (a directory or
/// MFA call that does not end) does not hold the process: it ends at once
/// with `exit_status`, leaving that work behind. Returns otherwise.
void finish_directory_sync(const std::shared_ptr<DirectorySyncOrchestrator>& orchestrator, int exit_status);

}  // namespace korvel
