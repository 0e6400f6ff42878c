#include "directory_sync/adsync_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "auth/clients/korvel_client.hpp"
#include "config/config_loader.hpp"
#include "directory_sync/directory_sync_runner.hpp"
#include "exceptions/config_exception.hpp"
#include "logging/logging_setup.hpp"
#include "paths.hpp"
#include "utils/command_line.hpp"
#include "version.hpp"

namespace korvel {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_CONFIG = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char* CANCELLED_LINE = "Process cancelled by the user. Exiting.";

CommandLine adsync_command_line() {
    return CommandLine(
        "Korvel AD Sync",
        "An application that enables synchronization of users from Active Directory to Korvel.By default uses the "
        "config from the Korvel Authentication Proxy.",
        {{"--config-file-path", "CONFIG_FILE_PATH",
          "Path to the configuration file. Supported formats are: .yaml, .yml and .json.By default uses the config "
          "from the Korvel Authentication Proxy."}},
        "Please visit " + docs_url() + " for more info.");
}

// ---- the operator's Ctrl+C ------------------------------------------------------

/// Written by the SIGINT handler; read by whoever waits for the operator or the run.
int interrupt_pipe[2] = {-1, -1};

extern "C" void on_interrupt(int) {
    const int saved = errno;
    const char byte = 'i';
    [[maybe_unused]] const auto written = ::write(interrupt_pipe[1], &byte, 1);
    errno = saved;
}

/// From now on Ctrl+C wakes the waits below instead of ending the process.
bool catch_interrupts() {
    if (interrupt_pipe[0] < 0) {
        if (::pipe(interrupt_pipe) != 0) return false;
        for (const int fd : interrupt_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(interrupt_pipe[1], F_SETFL, O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // no SA_RESTART: a blocked read (the exit prompt) returns at once
    action.sa_flags = 0;
    return ::sigaction(SIGINT, &action, nullptr) == 0;
}

enum class Wait { READY, INTERRUPTED };

/// Waits until `fd` can be read or the operator interrupts.
Wait wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt_pipe[0], POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, interrupt_pipe[0] < 0 ? 1 : 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::READY;  // let the read report it
        if (fds[1].revents != 0) return Wait::INTERRUPTED;
        if (fds[0].revents != 0) return Wait::READY;
    }
}

/// One line from standard input without its line end; absent at the end of
/// the input; `interrupted` when the operator pressed Ctrl+C first. Reads
/// byte by byte so that nothing after the line is consumed.
std::optional<std::string> read_answer(bool& interrupted) {
    std::string line;
    for (;;) {
        if (wait_readable(STDIN_FILENO) == Wait::INTERRUPTED) {
            interrupted = true;
            return std::nullopt;
        }
        char c = 0;
        const auto n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string ascii_lowered(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

/// What the sync step left to do.
struct SyncOutcome {
    int status = EXIT_OK;
    /// The run was interrupted and its thread is still busy: the process
    /// must end without waiting for it.
    bool run_abandoned = false;
};

/// Asks the operator to confirm a sync of everything under the search base;
/// true to go on.
bool confirm_all_users(const DirectorySyncConfig& section, bool& interrupted) {
    std::cout << "*** WARNING ***\n"
              << "\n"
              << "There is no `group_dns` configured in the configuration file.\n"
              << "This will make the sync process synchronize all the users found by the auth_source's `search_dn` ("
              << section.auth_source->search_dn << ") with all the groups assigned to those users. \n"
              << "\n"
              << "Do you want to continue? [y/n]: " << std::flush;
    const auto answer = read_answer(interrupted);
    if (!answer && !interrupted) std::cout << std::endl;  // the input ended: nothing is synced
    return answer && ascii_lowered(*answer) == "y";
}

/// Runs the sync on a thread of its own, so that Ctrl+C can end the wait.
SyncOutcome run_interruptible(const std::shared_ptr<DirectorySyncRunner>& runner, AbstractLogger& logger) {
    int done_pipe[2];
    if (::pipe(done_pipe) != 0) {
        runner->run();
        return {};
    }
    // the run's thread never takes the operator's Ctrl+C
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
    std::thread worker([runner, fd = done_pipe[1]] {
        runner->run();
        const char byte = 'd';
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    SyncOutcome outcome;
    if (wait_readable(done_pipe[0]) == Wait::INTERRUPTED) {
        // nothing more is read, uploaded or finalised; an upload under way is left to the end of the process
        runner->request_stop();
        logger.info(CANCELLED_LINE);
        worker.detach();
        outcome.run_abandoned = true;
        return outcome;  // the pipe stays for the detached thread
    }
    worker.join();
    ::close(done_pipe[0]);
    ::close(done_pipe[1]);
    return outcome;
}

/// Steps after the command line: configuration, client, warning, run.
SyncOutcome sync_once(const std::optional<std::string>& config_file, const std::shared_ptr<Logger>& logger) {
    Config config;
    try {
        config = config_file ? load_config_from_file(*config_file)
                             : load_config_from_dir(installation_paths().config_dir.string());
    } catch (const ConfigException& e) {
        logger->error(std::string("Invalid configuration: ") + e.what());
        return {EXIT_CONFIG};
    } catch (const std::exception& e) {
        logger->error(
            "Error occurred while reading the configuration file. Make sure your config is correct. Error was: " +
            render_error(e));
        return {EXIT_CONFIG};
    }
    if (!config.directory_sync) {
        logger->error("Section directory_sync was not found in the configuration file. Add it and run the sync again.");
        return {EXIT_CONFIG};
    }
    const DirectorySyncConfig& section = *config.directory_sync;
    const KorvelConfig* korvel = config.find_korvel_config(section.korvel_section_name);
    if (korvel == nullptr) {
        logger->error("Invalid Directory Sync configuration. Given korvel section was not found: `" +
                      section.korvel_section_name + "`.");
        return {EXIT_CONFIG};
    }
    // the default certificate authorities and no HTTP proxy settings of the global section
    auto client = std::make_shared<const KorvelClient>(korvel->korvel_api, korvel->korvel_token, korvel->korvel_secret,
                                                       logger);
    auto runner = std::make_shared<DirectorySyncRunner>(section, client, logger);

    catch_interrupts();
    if (section.group_dns.empty() && section.import_groups) {
        bool interrupted = false;
        const bool confirmed = confirm_all_users(section, interrupted);
        if (interrupted) {
            std::cout << std::endl;
            logger->info(CANCELLED_LINE);
            return {EXIT_OK};
        }
        if (!confirmed) return {EXIT_OK};
    }
    return run_interruptible(runner, *logger);
}

}  // namespace

int run_adsync_program(const std::vector<std::string>& arguments) {
    const auto& layout = installation_paths();
    std::shared_ptr<Logger> logger;
    try {
        logger = configure_logger(std::string(DIRECTORY_SYNC_LOGGER_NAME), std::string("korvel-directorysync.log"),
                                  layout.bin_dir, 1, false, false);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return EXIT_CONFIG;
    }

    const CommandLine command_line = adsync_command_line();
    const auto parsed = command_line.parse(arguments);
    SyncOutcome outcome;
    bool help = false;
    switch (parsed.action) {
        case CommandLine::Result::Action::HELP:
            std::cout << command_line.help();
            help = true;
            break;
        case CommandLine::Result::Action::ERROR:
            std::cerr << command_line.error_text(parsed.error);
            outcome.status = EXIT_USAGE;
            break;
        case CommandLine::Result::Action::RUN: {
            auto it = parsed.values.find("--config-file-path");
            std::optional<std::string> file;
            if (it != parsed.values.end()) file = it->second;
            outcome = sync_once(file, logger);
            break;
        }
    }
    for (const auto& a : arguments) help = help || a == "-h" || a == "--help";
    // Leave the console window open for an operator who started the program by hand.
    if (!help && ::isatty(STDIN_FILENO)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::cout << "Press Enter to exit..." << std::flush;
        std::string line;
        std::getline(std::cin, line);
    }
    if (outcome.run_abandoned) {
        // the interrupted run may still wait on the network; end without it
        std::cout << std::flush;
        std::cerr << std::flush;
        std::_Exit(outcome.status);
    }
    return outcome.status;
}

}  // namespace korvel
