// KorvelClient when the network fails: time-outs, refused ports, TLS with
// the right and a wrong CA bundle, a CONNECT proxy, and broken answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <set>

#include "auth/clients/korvel_client.hpp"
#include "environment.hpp"
#include "error_capture.hpp"
#include "support/canned_server.hpp"
#include "support/capturing_logger.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/proxy_environment.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/test_proxy.hpp"
#include "version.hpp"

namespace korvel {
namespace {

using test::Failure;
using test::failure_of;
using test::MfaEmulatorRunner;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string TLS_FAILURE_START =
    "SSL error occurred. File ca-bundle.pem might be invalid. If the error persists, please reinstall the Korvel "
    "Authentication Proxy or contact support at " +
    support_url() +
    ". For immediate results you can remove the ca-bundle.pem file from config directory, but this will reduce the "
    "security level. Do it at your own risk. Reason: ";

/// Runs an asynchronous check-application call on `io` (which may also run
/// test peers) and returns its error.
Failure check_async(boost::asio::io_context& io, const KorvelClient& client) {
    bool done = false;
    std::exception_ptr error;
    client.async_check_application(io.get_executor(), std::nullopt, [&](std::exception_ptr e) {
        error = std::move(e);
        done = true;
    });
    test::run_until(io, [&] { return done; });
    EXPECT_TRUE(done);
    return failure_of(error);
}

class KorvelClientNetworkTest : public ::testing::Test {
protected:
    void TearDown() override { override_environment_switches(saved_switches_); }

    KorvelClient client_for(const std::string& api_host,
                            std::optional<std::filesystem::path> ca_bundle = std::nullopt) const {
        return KorvelClient(api_host, MfaEmulatorRunner::TOKEN, MfaEmulatorRunner::SECRET, logger_,
                            std::move(ca_bundle));
    }

    test::ProxyEnvironment proxy_environment_;
    EnvironmentSwitches saved_switches_ = environment_switches();
    std::shared_ptr<test::CapturingLogger> logger_ = std::make_shared<test::CapturingLogger>();
};

TEST_F(KorvelClientNetworkTest, ServerThatNeverAnswersTimesOut) {
    MfaEmulatorRunner emulator;
    emulator.answer_everything_with({{"noAnswer", true}});
    const auto client = client_for(emulator.url());
    const Failure timed_out{"ConnectionFailure", "Korvel request timed out."};
    EXPECT_EQ(failure_of([&] {
                  client.send_request(API_REST_CHECK_APP, {{"systemToken", MfaEmulatorRunner::TOKEN}},
                                      std::chrono::milliseconds(300));
              }),
              timed_out);
    boost::asio::io_context io;
    bool done = false;
    std::exception_ptr error;
    client.async_send_request(io.get_executor(), API_REST_CHECK_APP, {{"systemToken", MfaEmulatorRunner::TOKEN}},
                              std::chrono::milliseconds(300), [&](std::exception_ptr e, nlohmann::json) {
                                  error = std::move(e);
                                  done = true;
                              });
    test::run_until(io, [&] { return done; });
    EXPECT_EQ(failure_of(error), timed_out);
}

TEST_F(KorvelClientNetworkTest, RefusedPortIsAConnectionFailure) {
    boost::asio::io_context io;
    const auto client = client_for("http://127.0.0.1:" + std::to_string(test::free_tcp_port()));
    for (const Failure& failure :
         {failure_of([&] { client.check_application(std::nullopt); }), check_async(io, client)}) {
        EXPECT_EQ(failure.kind, "ConnectionFailure");
        EXPECT_THAT(failure.message, StartsWith("Unable to contact the Korvel API server. "));
        EXPECT_THAT(failure.message, HasSubstr("127.0.0.1"));
    }
}

TEST_F(KorvelClientNetworkTest, TlsIsCheckedAgainstTheCaBundleAlone) {
    const test::TestPki pki = test::make_test_pki("IP:127.0.0.1");
    const test::TestPki other = test::make_test_pki("IP:127.0.0.1");
    test::TempDir dir;
    const auto cert = dir.write("server.pem", pki.server_cert);
    const auto key = dir.write("server.key", pki.server_key);
    const auto right_ca = dir.write("right-ca.pem", pki.ca_cert);
    const auto wrong_ca = dir.write("wrong-ca.pem", other.ca_cert);
    MfaEmulatorRunner emulator({"--tls-cert", cert.string(), "--tls-key", key.string()});
    ASSERT_FALSE(emulator.https_url().empty());

    auto switches = saved_switches_;
    switches.verify_ssl = true;
    override_environment_switches(switches);
    EXPECT_EQ(failure_of([&] { client_for(emulator.https_url(), right_ca).check_application(std::nullopt); }),
              Failure{});

    boost::asio::io_context io;
    for (const Failure& failure :
         {failure_of([&] { client_for(emulator.https_url(), wrong_ca).check_application(std::nullopt); }),
          check_async(io, client_for(emulator.https_url(), wrong_ca)),
          // the system store does not know the test CA either
          failure_of([&] { client_for(emulator.https_url()).check_application(std::nullopt); })}) {
        EXPECT_EQ(failure.kind, "TlsFailure");
        EXPECT_THAT(failure.message, StartsWith(TLS_FAILURE_START));
        EXPECT_THAT(failure.message, HasSubstr("certificate verify failed"));
    }

    switches.verify_ssl = false;
    override_environment_switches(switches);
    EXPECT_EQ(failure_of([&] { client_for(emulator.https_url(), wrong_ca).check_application(std::nullopt); }),
              Failure{});
    EXPECT_EQ(emulator.requests(std::string(API_REST_CHECK_APP)).size(), 2u);
}

TEST_F(KorvelClientNetworkTest, HttpsCallGoesThroughTheConnectProxy) {
    const test::TestPki pki = test::make_test_pki("IP:127.0.0.1");
    test::TempDir dir;
    const auto cert = dir.write("server.pem", pki.server_cert);
    const auto key = dir.write("server.key", pki.server_key);
    const auto ca = dir.write("ca.pem", pki.ca_cert);
    MfaEmulatorRunner emulator({"--tls-cert", cert.string(), "--tls-key", key.string()});

    boost::asio::io_context io;
    test::TestProxy proxy(io, {"Basic " + std::string("dXNlcjpodW50ZXIy"), false});  // user:hunter2
    proxy_environment_.set("HTTPS_PROXY", "http://user:hunter2@127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_EQ(check_async(io, client_for(emulator.https_url(), ca)), Failure{});
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_THAT(proxy.heads()[0], StartsWith("CONNECT 127.0.0.1:" + std::to_string(emulator.https_port())));
    EXPECT_EQ(emulator.requests(std::string(API_REST_CHECK_APP)).size(), 1u);
}

TEST_F(KorvelClientNetworkTest, ProxyPasswordNeverAppearsInTheError) {
    boost::asio::io_context io;
    proxy_environment_.set("HTTPS_PROXY", "http://user:hunter2@127.0.0.1:" + std::to_string(test::free_tcp_port()));
    proxy_environment_.set("HTTP_PROXY", "http://user:hunter2@127.0.0.1:" + std::to_string(test::free_tcp_port()));
    for (const std::string& api : {std::string("https://api.example.test"), std::string("http://api.example.test")}) {
        const Failure failure = check_async(io, client_for(api));
        EXPECT_EQ(failure.kind, "ConnectionFailure") << api;
        EXPECT_THAT(failure.message, StartsWith("Unable to contact the Korvel API server. ")) << api;
        EXPECT_THAT(failure.message, HasSubstr("***")) << api;
        EXPECT_THAT(failure.message, Not(HasSubstr("hunter2"))) << api;
    }
}

TEST_F(KorvelClientNetworkTest, BrokenHttpAnswerPassesAsAnHttpFailure) {
    boost::asio::io_context io;
    test::CannedServer server(io, {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\""}});
    const Failure failure = check_async(io, client_for("http://127.0.0.1:" + std::to_string(server.port())));
    EXPECT_EQ(failure.kind, "HttpFailure");
    EXPECT_THAT(failure.message, HasSubstr("the answer ended before it was complete"));
}

/// The client connections the emulator saw, by number.
std::set<int> connections_seen(const MfaEmulatorRunner& emulator) {
    std::set<int> seen;
    for (const auto& entry : emulator.requests()) seen.insert(entry.at("connection").get<int>());
    return seen;
}

TEST_F(KorvelClientNetworkTest, AsyncCallsShareConnectionsUnlessKeepAliveIsOff) {
    MfaEmulatorRunner emulator;
    const auto client = client_for(emulator.url());
    for (const bool keepalive : {true, false}) {
        SCOPED_TRACE(keepalive ? "keep-alive" : "KORVEL_MFA_KEEPALIVE=false");
        emulator.reset();
        auto switches = saved_switches_;
        switches.mfa_keepalive = keepalive;
        override_environment_switches(switches);
        boost::asio::io_context io;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(check_async(io, client), Failure{});
        EXPECT_EQ(emulator.requests().size(), 3u);
        EXPECT_EQ(connections_seen(emulator).size(), keepalive ? 1u : 3u);
    }
}

TEST_F(KorvelClientNetworkTest, KeepAliveSwitchIsReadIgnoringCase) {
    const char* saved = std::getenv("KORVEL_MFA_KEEPALIVE");
    const std::pair<const char*, bool> rows[] = {{nullptr, true}, {"false", false}, {"FALSE", false},
                                                 {"False", false}, {"0", true},     {"true", true}};
    for (const auto& [value, expected] : rows) {
        if (value) ::setenv("KORVEL_MFA_KEEPALIVE", value, 1);
        else ::unsetenv("KORVEL_MFA_KEEPALIVE");
        EXPECT_EQ(EnvironmentSwitches::from_process_environment().mfa_keepalive, expected) << (value ? value : "unset");
    }
    if (saved) ::setenv("KORVEL_MFA_KEEPALIVE", saved, 1);
    else ::unsetenv("KORVEL_MFA_KEEPALIVE");
}

TEST_F(KorvelClientNetworkTest, RequestDroppedOnAKeptConnectionIsNotSentAgain) {
    MfaEmulatorRunner emulator;
    emulator.set_defaults({{"paths", {{std::string(API_REST_SYNC_INIT), {{"dropConnection", true}}}}}});
    const auto client = client_for(emulator.url());
    boost::asio::io_context io;
    EXPECT_EQ(check_async(io, client), Failure{});

    bool done = false;
    std::exception_ptr error;
    client.async_sync_init(io.get_executor(), "source", DirectorySyncSourceType::AD,
                           [&](std::exception_ptr e, std::string) {
                               error = std::move(e);
                               done = true;
                           });
    test::run_until(io, [&] { return done; });
    EXPECT_EQ(failure_of(error),
              (Failure{"ConnectionFailure",
                       "Unable to contact the Korvel API server. Connection aborted: the server closed the "
                       "connection without answering"}));
    EXPECT_EQ(emulator.requests(std::string(API_REST_SYNC_INIT)).size(), 1u);
    EXPECT_EQ(connections_seen(emulator).size(), 1u);
}

}  // namespace
}  // namespace korvel
