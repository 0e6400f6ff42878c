#include "directory_sync/adsync_program.hpp"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "utils/command_line.hpp"
#include "config/config_loader.hpp"
#include "exceptions/config_exception.hpp"
#include "logging/logging_setup.hpp"
#include "paths.hpp"
#include "version.hpp"

namespace korvel {
namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_CONFIG = 1;
constexpr int EXIT_USAGE = 2;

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

/// Loads and checks the configuration; the exit status on failure.
std::optional<int> check_configuration(const std::optional<std::string>& config_file, AbstractLogger& logger) {
    Config config;
    try {
        config = config_file ? load_config_from_file(*config_file)
                             : load_config_from_dir(installation_paths().config_dir.string());
    } catch (const ConfigException& e) {
        logger.error(std::string("Invalid configuration: ") + e.what());
        return EXIT_CONFIG;
    } catch (const std::exception& e) {
        logger.error(
            "Error occurred while reading the configuration file. Make sure your config is correct. Error was: " +
            render_error(e));
        return EXIT_CONFIG;
    }
    if (!config.directory_sync) {
        logger.error("Section directory_sync was not found in the configuration file. Add it and run the sync again.");
        return EXIT_CONFIG;
    }
    const auto& section_name = config.directory_sync->korvel_section_name;
    if (config.find_korvel_config(section_name) == nullptr) {
        logger.error("Invalid Directory Sync configuration. Given korvel section was not found: `" + section_name + "`.");
        return EXIT_CONFIG;
    }
    logger.error("The directory synchronisation run is not available in this version of Korvel AD Sync.");
    return EXIT_OK;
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
    int status = EXIT_OK;
    bool help = false;
    switch (parsed.action) {
        case CommandLine::Result::Action::HELP:
            std::cout << command_line.help();
            help = true;
            break;
        case CommandLine::Result::Action::ERROR:
            std::cerr << command_line.error_text(parsed.error);
            status = EXIT_USAGE;
            break;
        case CommandLine::Result::Action::RUN: {
            auto it = parsed.values.find("--config-file-path");
            std::optional<std::string> file;
            if (it != parsed.values.end()) file = it->second;
            status = check_configuration(file, *logger).value_or(EXIT_OK);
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
    return status;
}

}  // namespace korvel
