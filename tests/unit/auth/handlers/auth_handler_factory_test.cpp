#include "auth/handlers/auth_handler_factory.hpp"

#include <gtest/gtest.h>

#include "auth/handlers/challenge_auth_handler.hpp"
#include "auth/handlers/no_cred_auth_handler.hpp"
#include "config/model/base_auth_source_config.hpp"
#include "config/model/ldap_proxy_server_config.hpp"
#include "config/model/radius_proxy_server_config.hpp"
#include "exceptions/korvel_exception.hpp"
#include "support/capturing_logger.hpp"

namespace korvel::test {
namespace {

std::shared_ptr<const BaseAuthSourceConfig> source_of(AuthSourceType type) {
    auto source = std::make_shared<BaseAuthSourceConfig>();
    source->type = type;
    source->name = "src";
    return source;
}

class AuthHandlerFactoryTest : public ::testing::Test {
protected:
    AuthHandlerFactory factory(std::shared_ptr<const BaseProxyServerConfig> server) {
        return AuthHandlerFactory(std::move(server), LogConfig{}, client, loop, logger);
    }

    EventLoop loop;
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    std::shared_ptr<KorvelClient> client =
        std::make_shared<KorvelClient>("https://api.example.com", "token", "secret", logger);
};

TEST_F(AuthHandlerFactoryTest, NoCredServerGetsItsHandlerAndAnAuthenticatorOfItsSettings) {
    auto server = std::make_shared<RadiusProxyServerConfig>();
    server->mode = RadiusServerMode::NO_CRED;
    server->auth_interval = 45;
    server->socket_lifetime = 120;
    server->fail_mode = FailMode::DENY;
    server->auth_methods = {AuthMethod::PUSH, AuthMethod::EMAIL};
    auto built = factory(server);
    EXPECT_NE(std::dynamic_pointer_cast<NoCredAuthHandler>(built.get_auth_handler()), nullptr);
    const auto& authenticator = *built.korvel_authenticator;
    EXPECT_EQ(authenticator.socket_url, "https://api.example.com");
    EXPECT_EQ(authenticator.auth_timeout, std::chrono::seconds(45));
    EXPECT_EQ(authenticator.socket_lifetime, std::chrono::seconds(120));
    EXPECT_FALSE(authenticator.bypass_on_fail);
    EXPECT_EQ(authenticator.auth_methods, server->auth_methods);
    EXPECT_EQ(authenticator.korvel_client, client);
}

TEST_F(AuthHandlerFactoryTest, KindsThisBuildLacksFailWithAMessageNamingThem) {
    struct Row {
        std::shared_ptr<const BaseProxyServerConfig> server;
        std::string message;
    };
    const auto radius = [](RadiusServerMode mode, AuthSourceType type) {
        auto server = std::make_shared<RadiusProxyServerConfig>();
        server->mode = mode;
        server->auth_sources = {source_of(type)};
        return server;
    };
    const auto ldap = [](AuthSourceType type) {
        auto server = std::make_shared<LdapProxyServerConfig>();
        server->type = ProxyType::LDAP;
        server->auth_sources = {source_of(type)};
        return server;
    };
    const std::vector<Row> rows = {
        {radius(RadiusServerMode::STANDARD, AuthSourceType::RADIUS),
         "Authentication source type RADIUS is not supported by this build."},
        {radius(RadiusServerMode::STANDARD, AuthSourceType::LDAP),
         "Authentication source type LDAP is not supported by this build."},
        {radius(RadiusServerMode::CHALLENGE, AuthSourceType::ENTRA),
         "Authentication source type ENTRA is not supported by this build."},
        {ldap(AuthSourceType::LDAP), "Proxy server type LDAP is not supported by this build."},
        {ldap(AuthSourceType::ENTRA),
         "Proxy server type LDAP with an ENTRA authentication source is not supported by this build."},
    };
    for (const auto& row : rows) {
        auto built = factory(row.server);
        try {
            built.get_auth_handler();
            ADD_FAILURE() << "no error for: " << row.message;
        } catch (const UnexpectedStateException& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
}

TEST_F(AuthHandlerFactoryTest, SectionOfNeitherKindGetsNoHandler) {
    EXPECT_EQ(factory(std::make_shared<BaseProxyServerConfig>()).get_auth_handler(), nullptr);
}

}  // namespace
}  // namespace korvel::test
