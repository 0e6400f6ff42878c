// korvelauthproxy: the authentication proxy service.
#include <iostream>

#include "app/application.hpp"
#include "utils/command_line.hpp"
#include "version.hpp"

// Parses the command line, then prints help, checks the configuration or runs the proxy, and
// returns the exit code. Help goes to standard output with EXIT_OK, a usage error to standard
// error with EXIT_USAGE. --check-config is tested before init_app, so a check returns without the
// application being set up. A null result from init_app ends with EXIT_STARTUP_FAILURE; otherwise
// the result of start becomes the exit code.
int main(int argc, char** argv) {
    using namespace korvel;
    const CommandLine command_line(
        "Korvel Authentication Proxy",
        "An application that can act as a RADIUS or/and LDAP proxy server to make use of Korvel MFA during the "
        "authentication process.",
        {
            {"--config-dir-path", "CONFIG_DIR_PATH",
             "[Optional] Full path to the directory containing the configuration files."},
            {"--logs-dir-path", "LOGS_DIR_PATH", "[Optional] Full path to the directory in which logs will be stored."},
            {"--check-config", "",
             "Load and check the configuration as start-up does, print its summary and exit (0 when it is valid, 1 "
             "when not). Opens no port, contacts no server and writes no log file."},
        },
        "Please visit " + docs_url() + " for more info.");

    const auto parsed = command_line.parse(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
        case CommandLine::Result::Action::HELP:
            std::cout << command_line.help();
            return EXIT_OK;
        case CommandLine::Result::Action::ERROR:
            std::cerr << command_line.error_text(parsed.error);
            return EXIT_USAGE;
        case CommandLine::Result::Action::RUN:
            break;
    }
    // An option that was not given becomes nullopt, which stays distinct from one given with an
    // empty value.
    auto value = [&parsed](const std::string& flag) -> std::optional<std::string> {
        auto it = parsed.values.find(flag);
        return it == parsed.values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    if (parsed.values.contains("--check-config")) return check_config(value("--config-dir-path"));
    auto app = init_app(value("--config-dir-path"), value("--logs-dir-path"));
    if (!app) return EXIT_STARTUP_FAILURE;
    return start(*app);
}
