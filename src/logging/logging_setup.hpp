#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logger.hpp"
#include "logging/server_name_logger_adapter.hpp"

namespace korvel {

/// The service logger.
inline constexpr std::string_view DEFAULT_LOGGER_NAME = "korvelauthproxy";
/// The start-up logger used until the configuration is known.
inline constexpr std::string_view TMP_LOGGER_NAME = "tmp_korvelauthproxy";
/// The logger of directory synchronisation.
inline constexpr std::string_view DIRECTORY_SYNC_LOGGER_NAME = "korvel-directorysync";

/// Configures and returns the logger `name`: level debug when `debug`, else
/// info; handlers console (stderr), then the daily-rotated file
/// `directory`/`file_name` when a file name is given (keeping `kept_count`
/// rotated files, all when 0), then syslog when `syslog` is set on Linux.
/// `directory` is created when missing (one level). A directory that cannot
/// be created or a file that cannot be opened throws std::system_error with
/// the platform's error text, and leaves the logger as it was. Handlers of an
/// earlier configuration of the same logger are replaced, never doubled.
std::shared_ptr<Logger> configure_logger(const std::string& name,
                                         const std::optional<std::filesystem::path>& file_name,
                                         const std::filesystem::path& directory, int kept_count,
                                         bool debug = false, bool syslog = false);

/// The start-up logger: info level, no deletion of rotated files, no syslog.
std::shared_ptr<Logger> configure_tmp_logger(const std::filesystem::path& file_name,
                                             const std::filesystem::path& directory);

/// The service logger "korvelauthproxy".
std::shared_ptr<Logger> configure_default_logger(const std::filesystem::path& file_name,
                                                 const std::filesystem::path& directory, int kept_count,
                                                 bool debug, bool syslog);

/// Removes every handler of `logger`, closing its file, so that another
/// logger can take the same file over.
void shutdown_logger(const std::shared_ptr<Logger>& logger);

/// The service logger; throws LoggerException when it is not configured yet.
std::shared_ptr<Logger> get_default_logger();

/// The service logger behind the prefix "{server_name} - ".
std::shared_ptr<ServerNameLoggerAdapter> get_server_logger(const std::string& server_name);

/// Where the syslog handlers of loggers configured afterwards send their
/// datagrams; the local daemon (127.0.0.1, port 514) unless a test moves it.
void set_syslog_destination(const std::string& host, std::uint16_t port);

}  // namespace korvel
