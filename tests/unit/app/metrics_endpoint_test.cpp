// The routes of the metrics endpoint and the health verdict, with services
// that are up or not (no socket: the answers are asked for directly).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/metrics_endpoint.hpp"
#include "support/capturing_logger.hpp"

namespace korvel {
namespace {

using ::testing::HasSubstr;

// Starting and stopping just flip the flag, so a test can move a listener up or down without
// opening a socket.
class FakeService : public AbstractService {
public:
    explicit FakeService(bool listening) : listening_(listening) {}
    void start() override { listening_ = true; }
    void stop() override { listening_ = false; }
    bool listening() const override { return listening_; }
    std::string name() const override { return "fake"; }

private:
    bool listening_;
};

class MetricsEndpointTest : public ::testing::Test {
protected:
    MetricsEndpointTest() : endpoint(io.get_executor(), MetricsConfig{true, "127.0.0.1", 9464}, logger) {}

    // Registers the name first, since following a service needs the handle that add_server
    // returns. The caller keeps the shared service and changes its state later; the endpoint must
    // notice without being told.
    std::shared_ptr<FakeService> add(const std::string& name, bool listening) {
        auto service = std::make_shared<FakeService>(listening);
        endpoint.follow_server(endpoint.add_server(name), service, nullptr);
        return service;
    }

    // Declared before the endpoint because its constructor takes both the executor and the logger.
    boost::asio::io_context io;
    std::shared_ptr<test::CapturingLogger> logger = std::make_shared<test::CapturingLogger>();
    MetricsEndpoint endpoint;
};

TEST_F(MetricsEndpointTest, Routes) {
    struct Row {
        std::string method, target;
        unsigned status;
    };
    // The path is matched exactly once the query is cut off: "/metrics?name[]=x" is found,
    // "/metricsx" is not. The path is judged before the method, so DELETE on an unknown path gives
    // 404, while POST or HEAD on a known one gives 405.
    const std::vector<Row> rows = {
        {"GET", "/metrics", 200}, {"GET", "/metrics?name[]=x", 200}, {"GET", "/health", 200},
        {"POST", "/metrics", 405}, {"HEAD", "/health", 405},         {"GET", "/", 404},
        {"GET", "/metricsx", 404}, {"DELETE", "/nothing", 404},      {"GET", "", 404},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(endpoint.answer({row.method, row.target}).status, row.status) << row.method << " " << row.target;
    }
    EXPECT_EQ(endpoint.answer({"GET", "/metrics"}).content_type, "text/plain; version=0.0.4; charset=utf-8");
}

// The status code follows the listeners alone. A failed application check and a disconnected event
// channel appear in the body but do not turn 200 into 503.
TEST_F(MetricsEndpointTest, HealthIsDownWhileAnyListenerIsNotUp) {
    auto radius = add("radius", true);
    auto ldap = add("ldap", false);
    // An expected section without a recorded result reads "pending" and counts as not succeeded.
    endpoint.check_application_status()->expect("korvel");

    auto answer = endpoint.health();
    EXPECT_EQ(answer.status, 503u);
    auto body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body["status"], "down");
    EXPECT_EQ(body["listeners_up"], false);
    EXPECT_EQ(body["event_channel_connected"], false);
    EXPECT_EQ(body["check_application_succeeded"], false);
    EXPECT_EQ(body["check_application"]["korvel"], "pending");
    // Servers are listed in the order they were added, so index 1 is "ldap".
    EXPECT_EQ(body["servers"][1], (nlohmann::json{{"name", "ldap"}, {"listening", false},
                                                  {"event_channel_connected", false}}));
    // The newlines around the sample pin it to a whole line of the text, value included.
    EXPECT_THAT(endpoint.metrics_text(), HasSubstr("\nkorvel_listener_up{server=\"ldap\"} 0\n"));

    ldap->start();
    endpoint.check_application_status()->record("korvel", false);
    answer = endpoint.health();
    EXPECT_EQ(answer.status, 200u);
    body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body["check_application"]["korvel"], "failed");
    EXPECT_EQ(body["check_application_succeeded"], false);

    // A later result replaces the earlier one for the same section.
    endpoint.check_application_status()->record("korvel", true);
    EXPECT_EQ(nlohmann::json::parse(endpoint.health().body)["check_application_succeeded"], true);
    EXPECT_THAT(endpoint.metrics_text(), HasSubstr("\nkorvel_check_application_succeeded{section=\"korvel\"} 1\n"));

    // stopping: the listener goes, the verdict follows
    radius->stop();
    EXPECT_EQ(endpoint.health().status, 503u);
}

}  // namespace
}  // namespace korvel
