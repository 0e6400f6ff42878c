// The service with a valid configuration: it keeps running until SIGTERM or
// SIGINT and then exits 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using ::testing::HasSubstr;

std::string radius_config(std::uint16_t port) {
    return "korvel:\n  system_token: tok\n  secret_key: sec\n  api_server: https://127.0.0.1:9\n"
           "proxy_servers:\n"
           "  - type: RADIUS\n    name: Radius-1\n    ip: 127.0.0.1\n    port: " + std::to_string(port) +
           "\n    radius_secret: s3cret\n    mode: nocred\n";
}

TEST(ServiceLifecycle, RunsUntilSignalledAndExitsZero) {
    for (int signo : {SIGTERM, SIGINT}) {
        test::TempDir config, logs;
        config.write("config.yaml", radius_config(test::free_udp_port()));
        test::BackgroundProcess service({(test::build_root() / "bin" / "korvelauthproxy").string(), "--config-dir-path",
                                         config.path().string(), "--logs-dir-path", logs.path().string()});
        const auto log_path = logs.path() / "korvel-authproxy.log";
        // signals are the service's own once it listens; before, they end it as they would any program
        ASSERT_TRUE(test::wait_until([&] {
            return test::read_file(log_path).find("Started listening on") != std::string::npos;
        })) << service.err();
        // still running a moment later
        EXPECT_FALSE(service.wait(std::chrono::milliseconds(300)).has_value()) << service.err();
        service.signal(signo);
        auto status = service.wait(test::WAIT_LIMIT);
        ASSERT_TRUE(status.has_value()) << "no exit after signal " << signo;
        EXPECT_EQ(*status, 0) << service.err();
        EXPECT_THAT(test::read_file(log_path), ::testing::Not(HasSubstr("Invalid configuration")));
    }
}

}  // namespace
}  // namespace korvel
