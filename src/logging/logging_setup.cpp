/*
 * Assembles the handlers of a named logger and installs them in one step, and gives access to the
 * service logger afterwards. Configuration first prepares the directory, then opens the
 * destinations, and only then touches the logger from the registry. A failing directory or file
 * ends it with an exception, while a failing syslog costs only that handler and a warning. The
 * syslog destination is process-wide state that is read at each configuration, so it has to be set
 * beforehand.
 */
#include "logging/logging_setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "exceptions/korvel_exception.hpp"
#include "logging/console_handler.hpp"
#include "logging/rotating_file_handler.hpp"
#include "logging/syslog_handler.hpp"

namespace korvel {
namespace {

struct SyslogDestination {
    std::string host = "127.0.0.1";
    std::uint16_t port = SyslogHandler::DEFAULT_PORT;
};

// Guards g_syslog_destination, whose host string must not be read while another thread assigns it.
std::mutex g_syslog_mutex;
SyslogDestination g_syslog_destination;

// Returns a copy, so the caller can open its handler without holding the lock.
SyslogDestination syslog_destination() {
    std::lock_guard lock(g_syslog_mutex);
    return g_syslog_destination;
}

// An existing entry counts as success, so configuring again, or losing a race with another process
// that creates the directory, is no error. A missing parent does throw.
void ensure_directory(const std::filesystem::path& directory) {
    // one level only; the mode is reduced by the process's umask
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        throw std::system_error(errno, std::generic_category(),
                                "Unable to create the logs directory '" + directory.string() + "'");
    }
}

}  // namespace

std::shared_ptr<Logger> configure_logger(const std::string& name,
                                         const std::optional<std::filesystem::path>& file_name,
                                         const std::filesystem::path& directory, int kept_count, bool debug,
                                         bool syslog) {
    if (!directory.empty()) ensure_directory(directory);

    // The list is complete before the logger is looked up: if the file handler throws, the
    // handlers made so far are released and the earlier configuration keeps running.
    std::vector<LogHandlerPtr> handlers;
    handlers.push_back(std::make_shared<ConsoleHandler>());
    // With an empty directory the path is the bare file name, relative to the working directory.
    if (file_name) handlers.push_back(std::make_shared<RotatingFileHandler>(directory / *file_name, kept_count));

    std::string syslog_failure;
#ifdef __linux__
    if (syslog) {
        const auto destination = syslog_destination();
        try {
            handlers.push_back(std::make_shared<SyslogHandler>(destination.host, destination.port));
        } catch (const std::exception& e) {
            // Kept for later, because the logger does not have its new handlers yet.
            syslog_failure = e.what();
        }
    }
#endif

    auto logger = get_logger(name);
    logger->set_level(debug ? LogLevel::DEBUG : LogLevel::INFO);
    logger->replace_handlers(std::move(handlers));
    // Logged after the replacement, so the warning reaches the console and file handlers just
    // installed.
    if (!syslog_failure.empty()) {
        logger->warning("Failed to initialize syslog handler: " + syslog_failure +
                        ". Syslog logging disabled. Application will continue with other handlers.");
    }
    return logger;
}

std::shared_ptr<Logger> configure_tmp_logger(const std::filesystem::path& file_name,
                                             const std::filesystem::path& directory) {
    return configure_logger(std::string(TMP_LOGGER_NAME), file_name, directory, 0, false, false);
}

std::shared_ptr<Logger> configure_default_logger(const std::filesystem::path& file_name,
                                                 const std::filesystem::path& directory, int kept_count,
                                                 bool debug, bool syslog) {
    return configure_logger(std::string(DEFAULT_LOGGER_NAME), file_name, directory, kept_count, debug, syslog);
}

void shutdown_logger(const std::shared_ptr<Logger>& logger) {
    if (logger) logger->remove_handlers();
}

std::shared_ptr<Logger> get_default_logger() {
    auto logger = get_logger(std::string(DEFAULT_LOGGER_NAME));
    // The registry returns a logger for any name, so having no handlers is the sign of one not
    // configured, or already shut down.
    if (!logger->has_handlers()) {
        throw LoggerException(
            "Looks like the default logger was not configured yet.Make sure to configure it first, before using it.");
    }
    return logger;
}

std::shared_ptr<ServerNameLoggerAdapter> get_server_logger(const std::string& server_name) {
    // Does not require handlers, unlike get_default_logger: an adapter can be made before
    // configuration, and it shares the logger that is configured later.
    return std::make_shared<ServerNameLoggerAdapter>(get_logger(std::string(DEFAULT_LOGGER_NAME)), server_name);
}

void set_syslog_destination(const std::string& host, std::uint16_t port) {
    std::lock_guard lock(g_syslog_mutex);
    g_syslog_destination = {host, port};
}

}  // namespace korvel
