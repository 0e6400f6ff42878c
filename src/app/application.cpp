#include "app/application.hpp"

#include <iostream>
#include <set>
#include <system_error>

#include "app/directory_sync_wiring.hpp"
#include "app/proxy_environment.hpp"
#include "app/server_wiring.hpp"
#include "app/service_manager_notifier.hpp"
#include "config/config_loader.hpp"
#include "config/model/ldap_auth_source_config.hpp"
#include "constants/string_enum.hpp"
#include "environment.hpp"
#include "exceptions/config_exception.hpp"
#include "exceptions/startup_aborted_error.hpp"
#include "logging/logging_setup.hpp"
#include "paths.hpp"
#include "version.hpp"

namespace korvel {

namespace {

/// One warning per LDAP source whose TLS connections check the directory's
/// certificate chain but not its name.
void warn_unchecked_ldap_host_names(const Config& config, AbstractLogger& logger) {
    std::vector<std::shared_ptr<const LdapAuthSourceConfig>> sources;
    for (const auto& server : config.proxy_servers) {
        for (const auto& source : server->auth_sources) {
            if (auto ldap = std::dynamic_pointer_cast<const LdapAuthSourceConfig>(source)) sources.push_back(ldap);
        }
    }
    if (config.directory_sync && config.directory_sync->auth_source) {
        sources.push_back(config.directory_sync->auth_source);
    }
    std::set<std::string> warned;
    for (const auto& ldap : sources) {
        if (ldap->transport_type == TransportType::PLAIN || ldap->tls_verify_hostname) continue;
        if (!warned.insert(ldap->name).second) continue;
        logger.warning("The LDAP authentication source " + ldap->name + " uses transport_type \"" +
                       std::string(enum_value(ldap->transport_type)) +
                       "\" without tls_verify_hostname: the directory's certificate chain is verified, but not "
                       "its host name. Set tls_verify_hostname to the name in the directory's certificate.");
    }
}

}  // namespace

namespace {

constexpr std::string_view CONTAINER_NAME = "korvelauthproxy";

/// Tells a service manager that waits for it (systemd's Type=notify) about
/// the service's state; a message that cannot be sent is logged.
void notify_service_manager(AbstractLogger& logger, std::string_view message) {
    static const ServiceManagerNotifier notifier;
    const std::string failure = notifier.notify(message);
    if (!failure.empty()) {
        logger.warning("Could not notify the service manager (" + std::string(message) + "): " + failure);
    }
}

bool has_directory_sync_enabled(const Config& config) {
    return config.directory_sync && config.directory_sync->enabled;
}

/// Step 3: the configuration, reported through the temporary logger.
std::optional<Config> load_configuration(const std::filesystem::path& config_dir, AbstractLogger& tmp_logger) {
    try {
        Config config = load_config_from_dir(config_dir.string());
        if (config.proxy_servers.empty() && !has_directory_sync_enabled(config)) {
            throw ConfigException(
                "You have to provide at least one server in the proxy_servers section or set up a directory_sync "
                "section in the configuration!");
        }
        return config;
    } catch (const ConfigException& e) {
        tmp_logger.error(std::string("Invalid configuration: ") + e.what());
    } catch (const std::exception& e) {
        tmp_logger.error(std::string("Error occurred while reading configuration file. ") + e.what());
    } catch (...) {
        tmp_logger.error("Error occurred while reading configuration file. Unknown error.");
    }
    return std::nullopt;
}

/// A check's step 12: directory synchronisation, when enabled, needs its MFA client.
void check_directory_sync(const Application& app) {
    const auto& sync = app.config.directory_sync;
    if (!sync || !sync->enabled) return;
    if (!app.clients.find(sync->korvel_section_name)) {
        throw ConfigException("Unable to find `" + sync->korvel_section_name + "` in the configuration!");
    }
}

}  // namespace

std::unique_ptr<Application> init_app(const std::optional<std::string>& config_dir,
                                      const std::optional<std::string>& logs_dir, StartupMode mode) {
    const bool serving = mode == StartupMode::SERVE;
    BaseError::set_capture_stack_traces(environment_switches().show_stack_trace);
    auto app = std::make_unique<Application>();
    const auto& layout = installation_paths();

    // 1. directories
    app->config_dir = config_dir ? std::filesystem::path(*config_dir) : layout.config_dir;
    app->logs_dir = logs_dir ? std::filesystem::path(*logs_dir) : layout.logs_dir;

    // 2. the temporary logger (a check writes to the console only: it may run
    // as another user than the service, whose log file it must not create)
    std::shared_ptr<Logger> tmp_logger;
    try {
        tmp_logger = serving ? configure_tmp_logger(std::string(LOG_FILE_NAME), app->logs_dir)
                             : configure_logger(std::string(TMP_LOGGER_NAME), std::nullopt, {}, 0);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return nullptr;
    }
    if (serving) {
        tmp_logger->info("Starting Korvel Authentication Proxy. Current version: " + std::string(VERSION) + ".");
    }

    // 3. the configuration
    auto config = load_configuration(app->config_dir, *tmp_logger);
    if (!config) return nullptr;
    app->config = std::move(*config);

    // 4. the log file is open through one logger only
    shutdown_logger(tmp_logger);

    // 5. the service logger
    const auto& switches = environment_switches();
    try {
        const bool debug = app->config.log.debug || switches.dev_debug;
        app->logger = serving ? configure_default_logger(std::string(LOG_FILE_NAME), app->logs_dir,
                                                         static_cast<int>(app->config.log.log_files_count), debug,
                                                         app->config.log.syslog_enabled)
                              : configure_logger(std::string(DEFAULT_LOGGER_NAME), std::nullopt, {}, 0, debug);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return nullptr;
    }
    auto& logger = *app->logger;

    // 6. the event loop's own diagnostics
    if (switches.dev_debug && serving) app->loop.enable_diagnostics();

    warn_unchecked_ldap_host_names(app->config, logger);

    if (serving) {
        // 7. HTTP proxies for every outgoing client
        initialize_proxy_environment(app->config.global_config, logger);
        // 8. DNS wait (Windows only)
        wait_for_windows_dns_if_needed(app->config.global_config, logger);
    }

    // 9. the CA bundle, 10. the MFA API clients
    const auto ca_bundle = find_ca_bundle(logger);
    app->clients = build_korvel_clients(app->config, ca_bundle, app->logger);
    if (app->config.metrics.enabled) {
        app->metrics_endpoint =
            std::make_shared<MetricsEndpoint>(app->loop.context().get_executor(), app->config.metrics, app->logger);
        for (const auto& [section_name, client] : app->clients) {
            app->metrics_endpoint->check_application_status()->expect(section_name);
        }
    }

    if (serving) {
        // 11. announce the service; the calls run on the loop (retried every 300 s)
        run_check_applications(app->clients, app->config.get_debug_data(), app->logger,
                               app->loop.context().get_executor(), CHECK_APPLICATION_RETRY_DELAY,
                               app->metrics_endpoint ? app->metrics_endpoint->check_application_status() : nullptr);

        // 13. SIGINT and SIGTERM stop the service; SIGHUP (a closed terminal, a
        // reload asked of the service manager) is logged and ignored
        const LoggerPtr service_logger = app->logger;
        app->loop.handle_signals([service_logger] {
            service_logger->info("Received SIGHUP; there is no configuration reload, ignoring it.");
        });
        // the service manager learns of the stop first, before the rejects and the closes
        app->loop.add_before_shutdown([service_logger] { notify_service_manager(*service_logger, "STOPPING=1"); });
    }

    // 14. the service container
    app->container = std::make_shared<ServiceContainer>(std::string(CONTAINER_NAME));

    try {
        // 12. directory synchronisation, when enabled (a check makes no log file
        // and schedules nothing: it only looks for the section's MFA client)
        if (serving) {
            app->directory_sync = schedule_directory_sync(app->config, app->clients, app->loop, app->logger,
                                                          app->logs_dir, layout.data_dir);
        } else {
            check_directory_sync(*app);
        }
        // 15. one listening service per proxy server
        configure_servers_services(app->config, app->clients, app->loop, layout.data_dir, *app->container,
                                   app->metrics_endpoint.get());
    } catch (const StartupAbortedError&) {
        return nullptr;
    } catch (const ConfigException& e) {
        logger.error(std::string("Invalid configuration: ") + e.what());
        return nullptr;
    } catch (const std::exception& e) {
        logger.exception("Unexpected error occurred while starting the app: " + render_error(e));
        return nullptr;
    }
    if (!serving) {
        // what the listeners' start would refuse, with start's own lines, without listening
        try {
            app->container->check_all();
        } catch (const StartupAbortedError&) {
            return nullptr;
        } catch (const std::exception& e) {
            logger.exception("Unexpected error occurred while starting the app: " + render_error(e));
            return nullptr;
        }
    }
    return app;
}

int start(Application& app) {
    auto container = app.container;
    app.loop.add_before_shutdown([container] { container->stop_all(); });
    if (auto endpoint = app.metrics_endpoint) app.loop.add_before_shutdown([endpoint] { endpoint->stop(); });
    try {
        app.container->start_all();
        if (app.metrics_endpoint) app.metrics_endpoint->start();
        // every listener is up
        notify_service_manager(*app.logger, "READY=1");
        app.loop.run();
        finish_directory_sync(app.directory_sync, EXIT_OK);
    } catch (const StartupAbortedError&) {
        app.container->stop_all();
        if (app.metrics_endpoint) app.metrics_endpoint->stop();
        return EXIT_STARTUP_FAILURE;
    } catch (const std::exception& e) {
        app.logger->exception("Unexpected error occurred while starting the app: " + render_error(e));
        app.container->stop_all();
        return EXIT_STARTUP_FAILURE;
    }
    return EXIT_OK;
}

void stop(Application& app) { app.loop.stop(); }

int check_config(const std::optional<std::string>& config_dir) {
    const auto app = init_app(config_dir, std::nullopt, StartupMode::CHECK_CONFIG);
    if (!app) return EXIT_STARTUP_FAILURE;
    std::cout << "The configuration in " << app->config_dir.string() << " is valid.\n";
    // the summary stays last: it is the JSON that start-up sends to the MFA service
    const auto& metrics = app->config.metrics;
    if (metrics.enabled) {
        std::cout << "Metrics and health endpoint: http://" << metrics.host << ":" << metrics.port
                  << "/metrics and /health\n";
    } else {
        std::cout << "Metrics and health endpoint: off\n";
    }
    std::cout << "Configuration summary:\n" << app->config.get_debug_data().dump(4) << std::endl;
    return EXIT_OK;
}

}  // namespace korvel
