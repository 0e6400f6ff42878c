/*
 * Feeds AuthHandlerFactory hand-built server sections and inspects the object graph it returns.
 * The section kind, its mode and the type of its auth sources decide the concrete handler class,
 * which the tests read through dynamic casts. From there they follow primary_authenticators, pairs
 * of source name and authenticator, down to the settings object each authenticator holds. Nobody
 * logs in here: the checks are that each config value arrives in the right field, converted to its
 * runtime type, and that a bad port is refused while building.
 */
#include "auth/handlers/auth_handler_factory.hpp"

#include "auth/authenticators/ldap_authenticator.hpp"
#include "auth/handlers/ldap_proxy_auth_handler.hpp"
#include "auth/handlers/ldap_proxy_entra_auth_handler.hpp"
#include "auth/authenticators/entra_authenticator.hpp"
#include "config/model/entra_auth_source_config.hpp"
#include "config/model/ldap_auth_source_config.hpp"
#include "proto/ldap/filter.hpp"

#include <gtest/gtest.h>

#include "auth/authenticators/radius_authenticator.hpp"
#include "auth/handlers/challenge_auth_handler.hpp"
#include "auth/handlers/no_cred_auth_handler.hpp"
#include "auth/handlers/two_factor_auth_handler.hpp"
#include "config/model/base_auth_source_config.hpp"
#include "config/model/ldap_proxy_server_config.hpp"
#include "config/model/radius_auth_source_config.hpp"
#include "config/model/radius_proxy_server_config.hpp"
#include "exceptions/config_exception.hpp"
#include "exceptions/korvel_exception.hpp"
#include "support/capturing_logger.hpp"

namespace korvel::test {
namespace {

// Holds what a factory needs besides the server section. Members are initialised in declaration
// order and destroyed in reverse, so logger has to stay above client, whose initialiser passes it
// on, and loop outlives both.
class AuthHandlerFactoryTest : public ::testing::Test {
protected:
    // Builds a fresh factory on each call, so one test can try several sections. Callers often use
    // the result as a temporary; the handler they take from it is a shared pointer and stays
    // usable after that factory is gone.
    AuthHandlerFactory factory(std::shared_ptr<const BaseProxyServerConfig> server) {
        return AuthHandlerFactory(std::move(server), LogConfig{}, client, loop, logger);
    }

    EventLoop loop;
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    std::shared_ptr<KorvelClient> client =
        std::make_shared<KorvelClient>("https://api.example.com", "token", "secret", logger);
};

TEST_F(AuthHandlerFactoryTest, NoCredServerGetsItsHandlerAndAnAuthenticatorOfItsSettings) {
    // The values differ from one another, so a mix-up of two fields would show: 45 must come out
    // as auth_timeout and 120 as socket_lifetime, both as std::chrono seconds. No auth source is
    // set, since this mode is expected to build without one.
    auto server = std::make_shared<RadiusProxyServerConfig>();
    server->mode = RadiusServerMode::NO_CRED;
    server->auth_interval = 45;
    server->socket_lifetime = 120;
    server->fail_mode = FailMode::DENY;
    server->auth_methods = {AuthMethod::PUSH, AuthMethod::EMAIL};
    // Kept in a variable, unlike in most tests here, because korvel_authenticator is read from the
    // factory itself below.
    auto built = factory(server);
    // The cast gives null for any other class, so a non-null result proves the concrete handler
    // type.
    EXPECT_NE(std::dynamic_pointer_cast<NoCredAuthHandler>(built.get_auth_handler()), nullptr);
    const auto& authenticator = *built.korvel_authenticator;
    // The URL is the one the fixture gave to the client; the server section names none.
    EXPECT_EQ(authenticator.socket_url, "https://api.example.com");
    EXPECT_EQ(authenticator.auth_timeout, std::chrono::seconds(45));
    EXPECT_EQ(authenticator.socket_lifetime, std::chrono::seconds(120));
    // FailMode::DENY is carried as a plain flag: bypass_on_fail must be false.
    EXPECT_FALSE(authenticator.bypass_on_fail);
    EXPECT_EQ(authenticator.auth_methods, server->auth_methods);
    // Compares pointers: the authenticator has to share the fixture's client, not hold one of its
    // own.
    EXPECT_EQ(authenticator.korvel_client, client);
}

// Puts one Entra source behind two kinds of server. The authenticator class follows from the
// source, the handler class from the server together with its source: an LDAP server with this
// source gets LdapProxyEntraAuthHandler, while the next test gets LdapProxyAuthHandler from an
// LDAP source.
TEST_F(AuthHandlerFactoryTest, EntraSourcesBecomeEntraAuthenticatorsAndLdapServersGetTheEntraHandler) {
    auto entra = std::make_shared<EntraAuthSourceConfig>();
    entra->type = AuthSourceType::ENTRA;
    entra->name = "entra";
    entra->tenant_id = "t-1";
    entra->append_domain = "corp.example";
    entra->access_user = "svc@corp.example";

    auto radius = std::make_shared<RadiusProxyServerConfig>();
    radius->mode = RadiusServerMode::CHALLENGE;
    radius->auth_sources = {entra};
    const auto challenge = std::dynamic_pointer_cast<ChallengeAuthHandler>(factory(radius).get_auth_handler());
    ASSERT_NE(challenge, nullptr);
    // ASSERT rather than EXPECT, because the next line indexes element 0 and would read past the
    // end of an empty list.
    ASSERT_EQ(challenge->primary_authenticators.size(), 1u);
    const auto source = std::dynamic_pointer_cast<EntraAuthenticator>(challenge->primary_authenticators[0].second);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->append_domain, "corp.example");
    // The tenant id becomes a path segment of the token URL, here "t-1" between the host and
    // /oauth2.
    EXPECT_EQ(source->entra_auth_source->oauth_client().token_url(),
              "https://login.microsoftonline.com/t-1/oauth2/v2.0/token");

    auto ldap_server = std::make_shared<LdapProxyServerConfig>();
    ldap_server->type = ProxyType::LDAP;
    ldap_server->auth_sources = {entra};
    const auto handler = std::dynamic_pointer_cast<LdapProxyEntraAuthHandler>(factory(ldap_server).get_auth_handler());
    ASSERT_NE(handler, nullptr);
    // access_user is set on the source but is expected on the handler.
    EXPECT_EQ(handler->access_user, "svc@corp.example");
    ASSERT_EQ(handler->primary_authenticators.size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<EntraAuthenticator>(handler->primary_authenticators[0].second), nullptr);
}

// Follows an LDAP source into LdapSourceSettings, where several values change type: the timeout 4
// becomes seconds, TransportType::SSL becomes LdapTransport::ssl and the filter text becomes a
// parsed filter.
TEST_F(AuthHandlerFactoryTest, LdapSourcesBecomeLdapAuthenticatorsAndLdapServersGetTheLdapHandler) {
    auto directory = std::make_shared<LdapAuthSourceConfig>();
    directory->type = AuthSourceType::LDAP;
    directory->name = "directory";
    directory->host = "ldap.corp.example";
    directory->port = 636;
    directory->timeout = 4;
    directory->search_dn = "dc=corp,dc=example";
    directory->username_attribute = "uid";
    directory->custom_filter = "(employeeType=staff)";
    directory->transport_type = TransportType::SSL;
    directory->tls_verify_hostname = "ldap.corp.example";

    auto radius = std::make_shared<RadiusProxyServerConfig>();
    radius->mode = RadiusServerMode::STANDARD;
    // Set on the server, not on the source, yet expected in the settings of the source's
    // authenticator below.
    radius->use_username_as_email = true;
    radius->auth_sources = {directory};
    auto built = factory(radius);
    const auto handler = std::dynamic_pointer_cast<TwoFactorAuthHandler>(built.get_auth_handler());
    ASSERT_NE(handler, nullptr);
    ASSERT_EQ(handler->primary_authenticators.size(), 1u);
    const auto source = std::dynamic_pointer_cast<LdapAuthenticator>(handler->primary_authenticators[0].second);
    ASSERT_NE(source, nullptr);
    // A reference into the authenticator; source keeps it valid for the rest of the test.
    const LdapSourceSettings& settings = source->settings();
    EXPECT_EQ(settings.host, "ldap.corp.example");
    EXPECT_EQ(settings.port, 636);
    EXPECT_EQ(settings.timeout, std::chrono::seconds(4));
    EXPECT_EQ(settings.transport_type, LdapTransport::ssl);
    EXPECT_EQ(settings.tls_verify_hostname, "ldap.corp.example");
    // The filter is optional and is dereferenced next, so the test has to stop here if it is
    // unset. Turning it back into text then shows that parsing kept its content.
    ASSERT_TRUE(settings.custom_filter);
    EXPECT_EQ(ldap::to_string(*settings.custom_filter), "(employeeType=staff)");
    EXPECT_TRUE(settings.use_username_as_email);

    auto ldap_server = std::make_shared<LdapProxyServerConfig>();
    ldap_server->type = ProxyType::LDAP;
    ldap_server->auth_sources = {directory};
    EXPECT_NE(std::dynamic_pointer_cast<LdapProxyAuthHandler>(factory(ldap_server).get_auth_handler()), nullptr);
}

// Makes a RADIUS source in which only name and port vary, so two sources in one server can be told
// apart. The two flags get opposite values, so swapping them on the way to the authenticator would
// fail a check.
std::shared_ptr<RadiusAuthSourceConfig> radius_source(std::string name, std::int64_t port) {
    auto source = std::make_shared<RadiusAuthSourceConfig>();
    source->type = AuthSourceType::RADIUS;
    source->name = std::move(name);
    source->host = "radius.corp.example";
    source->port = port;
    source->secret = "upstream";
    source->timeout = 2;
    source->retries = 4;
    source->nas_host = "10.0.0.9";
    source->email_attr_name = "Mail";
    source->proxy_requests = true;
    source->force_message_authenticator = false;
    return source;
}

// Runs the same sources through both modes, as the mode should change the handler class but not
// the authenticators.
TEST_F(AuthHandlerFactoryTest, RadiusSourcesAreBuiltInServerOrderWithTheirSettings) {
    for (const auto mode : {RadiusServerMode::STANDARD, RadiusServerMode::CHALLENGE}) {
        auto server = std::make_shared<RadiusProxyServerConfig>();
        server->mode = mode;
        server->use_username_as_email = true;
        // The names are deliberately out of alphabetical order: sorting would put "first" at index
        // 0 and fail the checks below. The differing ports show that each entry keeps its own
        // settings.
        server->auth_sources = {radius_source("second", 1812), radius_source("first", 11812)};
        const auto handler = factory(server).get_auth_handler();
        // Together the two comparisons demand exactly one matching class. For STANDARD the first
        // cast must succeed and the second must give null; for CHALLENGE it is the reverse.
        EXPECT_EQ(std::dynamic_pointer_cast<TwoFactorAuthHandler>(handler) != nullptr,
                  mode == RadiusServerMode::STANDARD);
        EXPECT_EQ(std::dynamic_pointer_cast<ChallengeAuthHandler>(handler) != nullptr,
                  mode == RadiusServerMode::CHALLENGE);
        ASSERT_EQ(handler->primary_authenticators.size(), 2u);
        EXPECT_EQ(handler->primary_authenticators[0].first, "second");
        EXPECT_EQ(handler->primary_authenticators[1].first, "first");
        const auto source = std::dynamic_pointer_cast<RadiusAuthenticator>(handler->primary_authenticators[1].second);
        ASSERT_NE(source, nullptr);
        EXPECT_TRUE(source->proxy_requests);
        EXPECT_FALSE(source->force_message_authenticator);
        const RadiusClientSettings& settings = source->radius_client->settings();
        EXPECT_EQ(settings.host, "radius.corp.example");
        EXPECT_EQ(settings.port, 11812);
        EXPECT_EQ(settings.secret, "upstream");
        EXPECT_EQ(settings.timeout, std::chrono::seconds(2));
        EXPECT_EQ(settings.retries, 4);
        // nas_host of the config arrives under the name nas_ip.
        EXPECT_EQ(settings.nas_ip, "10.0.0.9");
        EXPECT_EQ(settings.email_attr_name, "Mail");
        EXPECT_TRUE(settings.use_username_as_email);
    }
}

// 70000 has to reach the range check unchanged. The config port is a 64-bit integer; narrowed to
// 16 bits first, it would wrap to 70000 - 65536 = 4464 and look valid.
TEST_F(AuthHandlerFactoryTest, RadiusSourcePortOutsideTheRangeFailsStartUp) {
    auto server = std::make_shared<RadiusProxyServerConfig>();
    server->auth_sources = {radius_source("upstream", 70000)};
    try {
        factory(server).get_auth_handler();
        // Reached only when nothing was thrown; without it the test would pass silently in that
        // case.
        ADD_FAILURE() << "no error";
    } catch (const ConfigException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Invalid port: 70000 for the authentication source upstream. The port must be between 1 and 65535.");
    }
}

// A plain base section is neither RADIUS nor LDAP. The answer is a null handler and not an
// exception, so a caller has to check for it.
TEST_F(AuthHandlerFactoryTest, SectionOfNeitherKindGetsNoHandler) {
    EXPECT_EQ(factory(std::make_shared<BaseProxyServerConfig>()).get_auth_handler(), nullptr);
}

}  // namespace
}  // namespace korvel::test
