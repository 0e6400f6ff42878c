#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/check_application_status.hpp"
#include "auth/korvel_authenticator.hpp"
#include "config/model/metrics_config.hpp"
#include "logging/abstract_logger.hpp"
#include "metrics/server_metrics.hpp"
#include "net/abstract_service.hpp"
#include "net/http_server.hpp"

namespace korvel {

/// The operations endpoint of the "metrics" section: GET /metrics (the
/// proxy servers' counters in the Prometheus text format) and GET /health
/// (200 while every listener is up, else 503, with a short JSON body), on
/// its own HTTP listener on the event loop. Reads the servers' state on the
/// loop thread; it never takes part in a login.
class MetricsEndpoint {
public:
    MetricsEndpoint(boost::asio::any_io_executor executor, MetricsConfig config, LoggerPtr logger,
                    HttpServerLimits limits = {});

    /// Makes the metrics of one proxy server, to be handed to its handler,
    /// authenticator and listener, and follows `service` (its listener) and
    /// `authenticator` (its event channel) for /health. Call before start().
    std::shared_ptr<ServerMetrics> add_server(const std::string& name);
    void follow_server(const std::shared_ptr<ServerMetrics>& metrics, std::shared_ptr<const AbstractService> service,
                       std::shared_ptr<const KorvelAuthenticator> authenticator);
    /// Where the check-application calls record their outcomes.
    const std::shared_ptr<CheckApplicationStatus>& check_application_status() const { return check_status_; }

    /// Listens on the configured address; when it cannot, logs "Error
    /// occurred while starting the metrics endpoint: Couldn't listen on
    /// {host}:{port}: {reason}." and throws StartupAbortedError.
    void start();
    void stop();
    /// The address listened on, once started.
    const boost::asio::ip::tcp::endpoint& local_endpoint() const { return local_endpoint_; }

    /// The answer to one request (what the HTTP listener sends).
    HttpServerResponse answer(const HttpServerRequest& request) const;
    /// The body of GET /metrics.
    std::string metrics_text() const;
    /// The status and body of GET /health.
    HttpServerResponse health() const;

private:
    struct Server {
        std::string name;
        std::shared_ptr<ServerMetrics> metrics;
        std::shared_ptr<const AbstractService> service;
        std::shared_ptr<const KorvelAuthenticator> authenticator;
    };

    const MetricsConfig config_;
    const LoggerPtr logger_;
    std::vector<Server> servers_;
    std::shared_ptr<CheckApplicationStatus> check_status_ = std::make_shared<CheckApplicationStatus>();
    HttpServer http_;
    boost::asio::ip::tcp::endpoint local_endpoint_;
    bool started_ = false;
};

}  // namespace korvel
