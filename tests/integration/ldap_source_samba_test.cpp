// The LDAP first-factor source against a real Active Directory domain
// controller (Samba): the forms of account names users type, the user
// filter and the group condition as AD evaluates them, disabled accounts
// and wrong passwords, the e-mail address taken from the entry, and the
// transport settings an operator meets with a DC's defaults (strong
// authentication required, the DC's own certificate).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/authenticators/ldap_authenticator.hpp"
#include "exceptions/base_error.hpp"
#include "net/ca_cert_loader.hpp"
#include "support/samba_dc.hpp"
#include "support/second_factor_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

using test::SambaDc;
using test::SambaDcOptions;
using test::SambaGroup;
using test::SambaUser;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* READER = "svc-reader";
constexpr const char* READER_PASSWORD = "Re4der-Passw0rd";
constexpr const char* ALICE_PASSWORD = "Al1ce-Passw0rd";
constexpr const char* BOB_PASSWORD = "B0b-Passw0rd!";
constexpr const char* CAROL_PASSWORD = "C4rol-Passw0rd";
constexpr const char* DAVE_PASSWORD = "D4ve-Passw0rd";
constexpr const char* GROUP = "vpn-users";

constexpr const char* NOT_FOUND_TAIL =
    " not found in AD. Ensure this user exists and check USERNAME_ATTRIBUTE, SECURITY_GROUP_DN, and CUSTOM_FILTER "
    "values inside your config file.";
constexpr const char* STRONGER_AUTH_WARNING =
    "LDAP bind failed with result code 8 (strongerAuthRequired). The LDAP server requires a secure authentication "
    "method (SSL/TLS or signing). Set transport_type to \"ssl\" or \"starttls\" in the KVX auth source "
    "configuration, or modify Active Directory domain policy to allow plain LDAP connections.";

SambaUser user(const std::string& name, const std::string& password, const std::string& mail) {
    SambaUser out;
    out.name = name;
    out.password = password;
    out.mail = mail;
    return out;
}

/// svc-reader (the access user, an ordinary account); alice (mail, in
/// vpn-users); bob (mail, in vpn-users, disabled); carol (mail, not in
/// vpn-users); dave (no mail, in vpn-users).
SambaDcOptions directory() {
    SambaDcOptions options;
    options.users = {user(READER, READER_PASSWORD, ""), user("alice", ALICE_PASSWORD, "alice@corp.test"),
                     user("bob", BOB_PASSWORD, "bob@corp.test"), user("carol", CAROL_PASSWORD, "carol@corp.test"),
                     user("dave", DAVE_PASSWORD, "")};
    options.users[2].enabled = false;
    SambaGroup group;
    group.name = GROUP;
    group.members = {"alice", "bob", "dave"};
    options.groups = {group};
    return options;
}

const char* name_of(LdapTransport transport) {
    switch (transport) {
        case LdapTransport::plain:
            return "plain";
        case LdapTransport::starttls:
            return "starttls";
        case LdapTransport::ssl:
            return "ssl";
    }
    return "?";
}

class LdapSourceSambaTest : public test::SecondFactorTest {
protected:
    void SetUp() override {
        if (auto reason = SambaDc::unavailable_reason()) GTEST_SKIP() << *reason;
        SecondFactorTest::SetUp();
    }

    /// A source for `dc` as an operator configures one: the domain as the
    /// search base, svc-reader as the access user, account names; for TLS
    /// the DC's CA and, unless `verify_hostname` is empty, its DNS name.
    static LdapSourceSettings source(const SambaDc& dc, LdapTransport transport,
                                     const std::string& verify_hostname = SambaDc::HOST_NAME) {
        LdapSourceSettings settings;
        settings.host = dc.host();
        settings.port = transport == LdapTransport::ssl ? dc.ldaps_port() : dc.port();
        settings.timeout = 5s;
        settings.search_dn = dc.base_dn();
        settings.access_user_dn = SambaDc::user_dn(READER);
        settings.access_user_pass = READER_PASSWORD;
        settings.transport_type = transport;
        if (transport != LdapTransport::plain) {
            settings.ca_certs = load_certs_from_file(dc.ca_cert_path().string());
            if (!verify_hostname.empty()) settings.tls_verify_hostname = verify_hostname;
        }
        return settings;
    }

    struct Outcome {
        bool done = false;
        std::exception_ptr error;
        std::string email;
    };

    /// One login through the source; the log holds its lines only.
    Outcome login(const LdapSourceSettings& settings, const std::string& username, const std::string& password) {
        logger->clear();
        // no CA directory: the settings carry the CA list
        auto ldap = std::make_shared<LdapAuthenticator>(settings, "/nonexistent", make_authenticator(), logger);
        auto outcome = std::make_shared<Outcome>();
        on_loop([&] {
            ldap->authenticate(username, password, [outcome](std::exception_ptr error, std::string email) {
                outcome->done = true;
                outcome->error = std::move(error);
                outcome->email = std::move(email);
            });
        });
        EXPECT_TRUE(run_until([&] { return outcome->done; })) << logger->dump();
        return *outcome;
    }
};

/// One login and what it must give.
struct Login {
    const char* what;
    LdapTransport transport = LdapTransport::ssl;
    const char* username_attribute = "sAMAccountName";
    bool group_required = false;  ///< security_group_dn = vpn-users
    std::string username{};
    std::string password{};
    const char* kind = "";  ///< the error's kind; empty for success
    std::string email{};    ///< on success
    /// The result of the user's own bind; none when the login ends before it.
    std::optional<int> user_bind{};
    LogLevel level = LogLevel::INFO;
    std::string line{};
    /// Part of the error's message.
    std::string diagnostic{};
};

std::string succeeded(const std::string& name) {
    return "User " + name + " successfully completed primary authentication.";
}
std::string refused(const std::string& name) { return "User " + name + " tried to log in with incorrect credentials."; }
std::string not_found(const std::string& name) { return "User " + name + NOT_FOUND_TAIL; }

TEST_F(LdapSourceSambaTest, LoginsAgainstTheDomainController) {
    SambaDcOptions options = directory();
    options.tls_subject_alt_names = {"DNS:dc1.corp.test", "IP:127.0.0.2"};
    SambaDc dc(options);

    constexpr auto START_TLS = LdapTransport::starttls;
    constexpr auto WARNING = LogLevel::WARNING;
    const std::vector<Login> logins = {
        // account names. An AD user is objectClass=user with
        // objectCategory=person (stored as the schema DN of Person, which
        // the DC matches against the short name); its objectClass also lists
        // organizationalPerson, so more than one branch of the user filter
        // takes it
        {.what = "account name", .username = "alice", .password = ALICE_PASSWORD, .email = "alice@corp.test",
         .user_bind = 0, .line = succeeded("alice")},
        {.what = "account name in other case", .username = "ALICE", .password = ALICE_PASSWORD,
         .email = "alice@corp.test", .user_bind = 0, .line = succeeded("ALICE")},
        {.what = "down-level name: the domain is dropped", .username = "CORP\\alice", .password = ALICE_PASSWORD,
         .email = "alice@corp.test", .user_bind = 0, .line = succeeded("alice")},
        {.what = "down-level name, attribute named in lower case", .username_attribute = "samaccountname",
         .username = "CORP\\carol", .password = CAROL_PASSWORD, .email = "carol@corp.test", .user_bind = 0,
         .line = succeeded("carol")},
        {.what = "principal name: searched as typed, and no account is named so", .username = "alice@corp.test",
         .password = ALICE_PASSWORD, .kind = "ResultNotFoundException", .level = WARNING,
         .line = not_found("alice@corp.test")},
        {.what = "principal name with userPrincipalName as the attribute", .username_attribute = "userPrincipalName",
         .username = "alice@corp.test", .password = ALICE_PASSWORD, .email = "alice@corp.test", .user_bind = 0,
         .line = succeeded("alice@corp.test")},
        {.what = "unknown account", .username = "nobody", .password = ALICE_PASSWORD,
         .kind = "ResultNotFoundException", .level = WARNING, .line = not_found("nobody")},
        {.what = "no mail: an empty address", .username = "dave", .password = DAVE_PASSWORD, .user_bind = 0,
         .line = succeeded("dave")},

        // passwords; the filter does not look at userAccountControl, so a
        // disabled account is found and refused at its own bind (AD's "data 533")
        {.what = "wrong password", .username = "alice", .password = "Wr0ng-Passw0rd",
         .kind = "InvalidCredentialsException", .user_bind = 49, .line = refused("alice")},
        {.what = "another user's password", .username = "alice", .password = CAROL_PASSWORD,
         .kind = "InvalidCredentialsException", .user_bind = 49, .line = refused("alice")},
        {.what = "disabled account, right password", .username = "bob", .password = BOB_PASSWORD,
         .kind = "InvalidCredentialsException", .user_bind = 49, .line = refused("bob")},

        // the group condition on memberOf
        {.what = "group member", .group_required = true, .username = "alice", .password = ALICE_PASSWORD,
         .email = "alice@corp.test", .user_bind = 0, .line = succeeded("alice")},
        {.what = "group member by down-level name", .transport = START_TLS, .group_required = true,
         .username = "CORP\\dave", .password = DAVE_PASSWORD, .user_bind = 0, .line = succeeded("dave")},
        {.what = "not a group member", .group_required = true, .username = "carol", .password = CAROL_PASSWORD,
         .kind = "ResultNotFoundException", .level = WARNING, .line = not_found("carol")},
        {.what = "disabled group member", .group_required = true, .username = "bob", .password = BOB_PASSWORD,
         .kind = "InvalidCredentialsException", .user_bind = 49, .line = refused("bob")},

        // transports: the DC requires strong authentication (its default),
        // which refuses the access user's simple bind over plain LDAP
        {.what = "StartTLS", .transport = START_TLS, .username = "alice", .password = ALICE_PASSWORD,
         .email = "alice@corp.test", .user_bind = 0, .line = succeeded("alice")},
        {.what = "StartTLS, wrong password", .transport = START_TLS, .username = "alice", .password = "Wr0ng-Passw0rd",
         .kind = "InvalidCredentialsException", .user_bind = 49, .line = refused("alice")},
        {.what = "plain LDAP", .transport = LdapTransport::plain, .username = "alice", .password = ALICE_PASSWORD,
         .kind = "LDAPStrongerAuthRequired", .level = WARNING, .line = STRONGER_AUTH_WARNING,
         .diagnostic = "Transport encryption required"},
    };
    for (const Login& c : logins) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.username + " over " + name_of(c.transport));
        LdapSourceSettings settings = source(dc, c.transport);
        settings.username_attribute = c.username_attribute;
        if (c.group_required) settings.security_group_dn = SambaDc::user_dn(GROUP);
        const Outcome outcome = login(settings, c.username, c.password);
        ASSERT_TRUE(outcome.done);
        EXPECT_EQ(outcome.error ? error_kind(outcome.error) : "", c.kind) << render_error(outcome.error);
        EXPECT_THAT(error_message(outcome.error), HasSubstr(c.diagnostic));
        EXPECT_EQ(outcome.email, c.email);
        EXPECT_EQ(logger->count(c.line), 1u) << logger->dump();
        EXPECT_TRUE(logger->has(c.level, c.line)) << logger->dump();
        if (c.user_bind) {
            EXPECT_TRUE(logger->has(LogLevel::DEBUG, "LDAP responded with the following result code: " +
                                                         std::to_string(*c.user_bind)))
                << logger->dump();
        } else {
            EXPECT_FALSE(logger->has_prefix("Binding DN: ")) << logger->dump();
        }
        EXPECT_FALSE(logger->has_prefix("Connection to the proxied LDAP server was lost")) << logger->dump();
    }
}

// Samba makes itself a certificate whose subject is CN=DC1.corp.test and
// which has no subjectAltName at all. The host-name check of this system
// follows RFC 6125 and never falls back to the common name, so it cannot
// match that certificate: an operator who sets tls_verify_hostname against
// a DC with its self-made certificate gets a TLS failure on every login,
// although the chain is good. Without the name check the chain is still
// verified, which a foreign CA shows.
TEST_F(LdapSourceSambaTest, SambasOwnCertificateFailsTheHostNameCheck) {
    SambaDc dc(directory());
    const test::TempDir scratch;
    const auto foreign_ca = scratch.write("foreign-ca.pem", test::make_test_pki("DNS:dc1.corp.test").ca_cert);
    struct Case {
        LdapTransport transport;
        std::string verify_hostname;  ///< empty: no name check
        bool foreign_ca;
        const char* failure;  ///< part of the TlsFailure's message; empty for success
    };
    const std::vector<Case> cases = {
        {LdapTransport::ssl, SambaDc::HOST_NAME, false, "certificate verify failed: hostname mismatch"},
        {LdapTransport::starttls, SambaDc::HOST_NAME, false, "certificate verify failed: hostname mismatch"},
        {LdapTransport::ssl, "", false, ""},
        {LdapTransport::starttls, "", false, ""},
        {LdapTransport::ssl, "", true, "certificate verify failed"},
        {LdapTransport::starttls, "", true, "certificate verify failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.transport)) + " checking the name '" + c.verify_hostname + "'" +
                     (c.foreign_ca ? " with a foreign CA" : " with Samba's CA"));
        LdapSourceSettings settings = source(dc, c.transport, c.verify_hostname);
        if (c.foreign_ca) settings.ca_certs = load_certs_from_file(foreign_ca.string());
        const Outcome outcome = login(settings, "alice", ALICE_PASSWORD);
        ASSERT_TRUE(outcome.done);
        if (*c.failure != '\0') {
            EXPECT_EQ(error_kind(outcome.error), "TlsFailure") << render_error(outcome.error);
            EXPECT_THAT(error_message(outcome.error), HasSubstr(c.failure));
            EXPECT_FALSE(logger->has_prefix("Binding DN: ")) << logger->dump();
        } else {
            EXPECT_EQ(outcome.error, nullptr) << render_error(outcome.error);
            EXPECT_EQ(outcome.email, "alice@corp.test");
        }
    }
}

}  // namespace
}  // namespace korvel
