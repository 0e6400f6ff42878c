/*
 * Turns an enabled directory sync section into a scheduled runner, and at the end of the process
 * decides whether unfinished sync work may delay the exit. Scheduling looks up the client first,
 * so an unknown section name throws before the sync logger is configured. The orchestrator it
 * returns is what finishing later waits on, and a null one means there is nothing to wait for.
 */
#include "app/directory_sync_wiring.hpp"

#include <cstdlib>
#include <utility>

#include "directory_sync/directory_sync_runner.hpp"
#include "exceptions/config_exception.hpp"
#include "logging/logging_setup.hpp"

namespace korvel {

std::shared_ptr<DirectorySyncOrchestrator> schedule_directory_sync(const Config& config, const KorvelClients& clients,
                                                                   EventLoop& loop, const LoggerPtr& logger,
                                                                   const std::filesystem::path& logs_dir,
                                                                   const std::filesystem::path& data_dir) {
    if (!config.directory_sync || !config.directory_sync->enabled) return nullptr;
    // the workers may outlive the configuration of a stopping process
    const auto section = std::make_shared<const DirectorySyncConfig>(*config.directory_sync);

    auto client = clients.find(section->korvel_section_name);
    if (!client) throw ConfigException("Unable to find `" + section->korvel_section_name + "` in the configuration!");

    if (section->group_dns.empty()) {
        logger->warning(
            "There is no `group_dns` configured for AD Sync in the configuration file. This will make the sync "
            "process synchronize all the users found by the auth_source's `search_dn` (" +
            section->auth_source->search_dn + ") with all the groups assigned to those users.");
    }

    const auto sync_logger = configure_logger(std::string(DIRECTORY_SYNC_LOGGER_NAME),
                                              std::filesystem::path(DIRECTORY_SYNC_LOG_FILE_NAME), logs_dir,
                                              static_cast<int>(config.log.log_files_count));
    const auto named = std::make_shared<ServerNameLoggerAdapter>(sync_logger, DIRECTORY_SYNC_SERVER_NAME);

    // Both callbacks share ownership of the runner, so it lives as long as either of them is kept.
    auto runner = std::make_shared<DirectorySyncRunner>(*section, client, named);
    return schedule(
        loop, [runner] { return runner->run(); }, [runner] { runner->request_stop(); }, section, logger, data_dir);
}

void finish_directory_sync(const std::shared_ptr<DirectorySyncOrchestrator>& orchestrator, int exit_status) {
    // When the wait returns true, the caller goes on to its normal exit. Otherwise std::_Exit ends
    // the process without running destructors or atexit handlers, so nothing is torn down under a
    // worker that is still running.
    if (!orchestrator || orchestrator->wait_for_workers(DirectorySyncOrchestrator::STOP_GRACE)) return;
    // every log line is already written; nothing else is left to flush
    std::_Exit(exit_status);
}

}  // namespace korvel
