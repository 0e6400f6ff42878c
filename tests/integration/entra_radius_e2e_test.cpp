// An Entra ID source end to end: radclient -> korvelauthproxy (a standard
// RADIUS proxy server whose source is Entra ID) -> the Entra emulator, and the
// MFA service emulator for the second factor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/entra_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/radclient.hpp"
#include "support/second_factor_fixture.hpp"
#include "support/service_process.hpp"

namespace korvel {
namespace {

using ::testing::ElementsAre;

// Goes into the service's radius_secret and into radclient alike. Both ends must hold the same
// value, as RADIUS hides the password and authenticates replies with it.
constexpr const char* FRONT_SECRET = "front-secret";

// Started on first use and kept until the process ends, so requests and scripted state pile up
// across tests unless SetUp resets them.
test::EntraEmulatorRunner& entra() {
    static test::EntraEmulatorRunner emulator;
    return emulator;
}

// The text in `source_extra` is placed inside the braces of the Entra source and must begin with a
// comma, as in ", append_domain: corp.example". The client secret is written out verbatim, which
// the wrong-secret test relies on to find and replace it.
std::string service_config(std::uint16_t port, const std::string& source_extra) {
    const auto tenant = entra().tenant();
    return "log:\n  debug: true\n"
           "korvel:\n  api_server: " + test::shared_emulator().url() + "\n  system_token: " +
           test::MfaEmulatorRunner::TOKEN + "\n  secret_key: " + test::MfaEmulatorRunner::SECRET +
           "\nauth_sources:\n  - {type: ENTRA, name: entra, tenant_id: " + tenant["tenantId"].get<std::string>() +
           ", client_id: " + tenant["clientId"].get<std::string>() + ", client_secret: " +
           tenant["clientSecret"].get<std::string>() + ", base_dn: 'dc=corp,dc=example', login_endpoint: '" +
           entra().base_url() + "', graph_root: '" + entra().graph_root() + "', http_timeout_seconds: 2" +
           source_extra + "}\nproxy_servers:\n  - {type: RADIUS, name: Vpn, ip: 127.0.0.1, port: " +
           std::to_string(port) + ", radius_secret: " + FRONT_SECRET + ", auth_source: entra, auth_method: push}\n";
}

std::vector<std::string> init_emails(const std::string& username) {
    std::vector<std::string> out;
    for (const auto& entry : test::shared_emulator().requests("/api/transaction/init")) {
        const auto& body = entry["body"];
        if (body.value("username", "") == username) out.push_back(body.value("userEmail", "<none>"));
    }
    return out;
}

// Resets both emulators and lets pushes succeed by default, so a rejection in these tests comes
// from the Entra side and not from the second factor.
class EntraRadiusE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::radclient_installed()) GTEST_SKIP() << "radclient (freeradius-utils) is missing";
        entra().reset();
        test::shared_emulator().reset();
        test::shared_emulator().set_defaults({{"outcome", "approve"}, {"outcomeDelayMs", 100}});
    }
};

TEST_F(EntraRadiusE2eTest, ThePasswordIsCheckedByEntraAndThePrincipalNameGetsTheSecondFactor) {
    const std::uint16_t port = test::free_udp_port();
    test::ServiceProcess service(service_config(port, ", append_domain: corp.example"));
    struct Row {
        std::string username;
        std::string password;
        std::string code;
        std::vector<std::string> emails;
        std::string line;
    };
    // Rejected logins expect an empty email list, meaning that a failed password check opens no
    // transaction.
    const std::vector<Row> rows = {
        {"alice", "P@ss w0rd&=+%!", "Access-Accept", {"alice@corp.example"},
         "User alice@corp.example successfully completed primary authentication."},
        {"bob@corp.example", "bob-password", "Access-Accept", {"bob@corp.example"},
         "User bob@corp.example started Entra ID authentication."},
        {"jane.doe", "wrong", "Access-Reject", {}, "User jane.doe@corp.example tried to log in with incorrect credentials."},
        {"carol", "carol-password", "Access-Reject", {}, "User carol@corp.example tried to log in with incorrect credentials."},
        {"dave", "dave-password", "Access-Reject", {}, "Entra ID error for dave@corp.example: interaction_required - AADSTS50158"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.username);
        const auto reply = test::radclient_login(port, FRONT_SECRET, row.username, row.password);
        EXPECT_EQ(reply.code, row.code) << reply.output << service.log();
        // Looked up by the name as typed, so for "alice" the transaction carries the short
        // username together with the full principal name as email. Each user appears in one row,
        // so the lists need no reset in between.
        EXPECT_EQ(init_emails(row.username), row.emails);
        EXPECT_TRUE(service.log_has("Vpn - " + row.line)) << row.line << "\n" << service.log();
    }
}

TEST_F(EntraRadiusE2eTest, AWrongClientSecretRejectsEveryLoginAndSaysWhy) {
    const std::uint16_t port = test::free_udp_port();
    std::string config = service_config(port, "");
    const std::string secret = entra().tenant()["clientSecret"];
    // Alters the finished configuration while the emulator keeps the real secret. If the secret
    // were not in the text, find would return npos and replace would throw, so the test cannot
    // pass by accident with an unchanged file.
    config.replace(config.find(secret), secret.size(), "not-the-secret");
    test::ServiceProcess service(config);
    // The user's own password is right and the domain is typed out, as no append_domain is set
    // here. That leaves the client secret as the reason for the rejection.
    const auto reply = test::radclient_login(port, FRONT_SECRET, "alice@corp.example", "P@ss w0rd&=+%!");
    EXPECT_EQ(reply.code, "Access-Reject") << service.log();
    EXPECT_TRUE(service.log_has("Vpn - Entra ID error for alice@corp.example: invalid_client - AADSTS7000215")) << service.log();
    EXPECT_TRUE(init_emails("alice@corp.example").empty());
}

}  // namespace
}  // namespace korvel
