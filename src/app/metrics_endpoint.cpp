/*
 * Serves two pages over HTTP: metrics as text and health as JSON. Servers are registered in two
 * stages: add_server creates the entry with its metrics object, and follow_server later attaches
 * the service and authenticator whose live state is read. answer() routes each request and builds
 * the page from the registered servers and the check-application status at that moment, without a
 * cache. A server that was added but never followed is therefore reported as not listening.
 */
#include "app/metrics_endpoint.hpp"

#include <string_view>

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "exceptions/startup_aborted_error.hpp"
#include "ldap_proxy/base_ldap_proxy_service.hpp"
#include "metrics/exposition_writer.hpp"
#include "metrics/server_metrics_exposition.hpp"

namespace korvel {
namespace {

// Drops the query string: "/metrics?x=1" gives "/metrics". Without a '?', find returns npos and
// substr keeps the whole target. The result points into `target` and must not outlive it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view state_text(CheckApplicationStatus::State state) {
    switch (state) {
        case CheckApplicationStatus::State::SUCCEEDED: return "succeeded";
        case CheckApplicationStatus::State::FAILED: return "failed";
        // Leaves the switch for the final return, which also covers a value outside the
        // enumerators.
        case CheckApplicationStatus::State::PENDING: break;
    }
    return "pending";
}

}  // namespace

// The request handler captures `this`, so the object must stay at its address for as long as http_
// can call the handler.
MetricsEndpoint::MetricsEndpoint(boost::asio::any_io_executor executor, MetricsConfig config, LoggerPtr logger,
                                 HttpServerLimits limits)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      http_(std::move(executor), [this](const HttpServerRequest& request) { return answer(request); }, limits) {}

std::shared_ptr<ServerMetrics> MetricsEndpoint::add_server(const std::string& name) {
    auto metrics = std::make_shared<ServerMetrics>(name);
    servers_.push_back(Server{name, metrics, nullptr, nullptr});
    return metrics;
}

// Finds the entry by pointer identity, not by name, so it needs the very object that add_server
// returned. An unknown pointer changes nothing.
void MetricsEndpoint::follow_server(const std::shared_ptr<ServerMetrics>& metrics,
                                    std::shared_ptr<const AbstractService> service,
                                    std::shared_ptr<const KorvelAuthenticator> authenticator) {
    for (auto& server : servers_) {
        if (server.metrics != metrics) continue;
        server.service = std::move(service);
        server.authenticator = std::move(authenticator);
        return;
    }
}

void MetricsEndpoint::start() {
    // A repeated start does nothing until stop() has cleared the flag.
    if (started_) return;
    const std::string where = config_.host + ":" + std::to_string(config_.port);
    try {
        local_endpoint_ = http_.listen(config_.host, static_cast<std::uint16_t>(config_.port));
    } catch (const boost::system::system_error& e) {
        // Logged here because start() in application.cpp returns on StartupAbortedError without
        // writing a line of its own.
        logger_->error("Error occurred while starting the metrics endpoint: Couldn't listen on " + where + ": " +
                       e.code().message() + ".");
        throw StartupAbortedError("Couldn't listen on " + where + ": " + e.code().message());
    }
    http_.start();
    started_ = true;
    logger_->info("Metrics and health endpoint listening on " + local_endpoint_.address().to_string() + ":" +
                  std::to_string(local_endpoint_.port()) + ".");
}

void MetricsEndpoint::stop() {
    http_.stop();
    started_ = false;
}

HttpServerResponse MetricsEndpoint::answer(const HttpServerRequest& request) const {
    const std::string_view path = path_of(request.target);
    // The path is tested before the method, so a POST to "/other" gets 404 while a POST to
    // "/health" gets 405.
    if (path != "/metrics" && path != "/health") return {404, "text/plain; charset=utf-8", "Not found\n"};
    if (request.method != "GET") return {405, "text/plain; charset=utf-8", "Method not allowed\n"};
    if (path == "/health") return health();
    return {200, std::string(EXPOSITION_CONTENT_TYPE), metrics_text()};
}

std::string MetricsEndpoint::metrics_text() const {
    std::vector<std::shared_ptr<const ServerMetrics>> metrics;
    metrics.reserve(servers_.size());
    for (const auto& server : servers_) metrics.push_back(server.metrics);

    ExpositionWriter writer;
    write_server_metrics(writer, metrics);

    writer.family("korvel_listener_up", "gauge", "Whether the proxy server's listener is up (1) or not (0).");
    for (const auto& server : servers_) {
        // Without an attached service the server still gets a sample, with the value 0.
        const bool up = server.service && server.service->listening();
        writer.sample("korvel_listener_up", {{"server", server.name}}, std::uint64_t{up ? 1u : 0u});
    }
    writer.family("korvel_open_connections", "gauge", "Client connections open on an LDAP server.");
    for (const auto& server : servers_) {
        // The cast gives null both for a missing service and for one that is not an LDAP service;
        // such servers get no sample here, rather than a 0.
        const auto* ldap = dynamic_cast<const BaseLdapProxyService*>(server.service.get());
        if (!ldap) continue;
        writer.sample("korvel_open_connections", {{"server", server.name}}, std::uint64_t{ldap->open_connections()});
    }
    writer.family("korvel_event_channel_connected", "gauge",
                  "Whether the proxy server's MFA event channel is connected (it opens on demand).");
    for (const auto& server : servers_) {
        const bool connected = server.authenticator && server.authenticator->connected();
        writer.sample("korvel_event_channel_connected", {{"server", server.name}}, std::uint64_t{connected ? 1u : 0u});
    }
    writer.family("korvel_check_application_succeeded", "gauge",
                  "Whether the latest check-application call of the MFA service section succeeded.");
    // Pending and failed sections both show 0 here; the health page tells them apart.
    for (const auto& [section, state] : check_status_->sections()) {
        writer.sample("korvel_check_application_succeeded", {{"section", section}},
                      std::uint64_t{state == CheckApplicationStatus::State::SUCCEEDED ? 1u : 0u});
    }
    writer.family("korvel_metrics_http_connections", "gauge", "Connections open on this metrics endpoint.");
    writer.sample("korvel_metrics_http_connections", {}, std::uint64_t{http_.open_connections()});
    writer.family("korvel_metrics_http_refused_connections_total", "counter",
                  "Connections to this endpoint closed at once because too many were open.");
    writer.sample("korvel_metrics_http_refused_connections_total", {}, http_.refused_connections());
    return writer.take();
}

HttpServerResponse MetricsEndpoint::health() const {
    // Starts true and is and-ed with each server, so one listener that is down makes it false, and
    // an endpoint with no servers reports "up". any_channel works the other way round: one
    // connected channel is enough.
    bool listeners_up = true;
    bool any_channel = false;
    auto servers = nlohmann::ordered_json::array();
    for (const auto& server : servers_) {
        const bool up = server.service && server.service->listening();
        const bool connected = server.authenticator && server.authenticator->connected();
        listeners_up = listeners_up && up;
        any_channel = any_channel || connected;
        // A braced list whose elements are all pairs starting with a string becomes a JSON object,
        // so this appends one object per server.
        servers.push_back({{"name", server.name}, {"listening", up}, {"event_channel_connected", connected}});
    }
    auto sections = nlohmann::ordered_json::object();
    for (const auto& [section, state] : check_status_->sections()) sections[section] = state_text(state);

    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["status"] = listeners_up ? "up" : "down";
    body["listeners_up"] = listeners_up;
    body["event_channel_connected"] = any_channel;
    body["check_application_succeeded"] = check_status_->all_succeeded();
    body["check_application"] = std::move(sections);
    body["servers"] = std::move(servers);
    // The listeners alone decide the status code. A failed check-application call or a
    // disconnected event channel shows in the body, but the answer is still 200.
    return {listeners_up ? 200u : 503u, "application/json", body.dump() + "\n"};
}

}  // namespace korvel
