// The LDAP first-factor source against a real OpenLDAP server: the whole
// login table over plain LDAP, the three transports with the certificate
// and host-name checks, client identities, and a directory that stops
// answering.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/authenticators/ldap_authenticator.hpp"
#include "exceptions/base_error.hpp"
#include "net/ca_cert_loader.hpp"
#include "proto/ldap/filter.hpp"
#include "support/second_factor_fixture.hpp"
#include "support/slapd_server.hpp"
#include "support/temp_dir.hpp"

namespace korvel::test {
namespace {

// Drives the LDAP password check through one path: a test starts a seeded directory, derives
// settings from it, changes them for the case at hand and hands them to login(). That helper
// builds a new source for each call, starts it on the event loop and runs the loop until the
// callback has reported. What comes back is an error kind, empty for success, and an e-mail
// address, and the table rows state which of them to expect. start_directory() has to come first,
// because the settings helpers read ports and the CA path from the running directory.
constexpr const char* SUFFIX = "dc=example,dc=test";
constexpr const char* PEOPLE = "ou=people,dc=example,dc=test";
constexpr const char* GROUPS = "ou=groups,dc=example,dc=test";
// Has to name the "reader" entry that seed() writes under PEOPLE, whose password plain_settings()
// repeats.
constexpr const char* READER_DN = "uid=reader,ou=people,dc=example,dc=test";

// Builds the tree that the expected results of the tables rest on, so a changed entry here can
// change the meaning of a row. Units are written before the entries below them, since LDAP refuses
// to add an entry whose parent does not exist.
std::string seed() {
    std::string ldif = SlapdServer::organizational_unit_ldif("people", SUFFIX) +
                       SlapdServer::organizational_unit_ldif("groups", SUFFIX);
    ldif += SlapdServer::person_ldif(PEOPLE, {"reader", "reader-pass", "", "", "", {}, {}});
    ldif += SlapdServer::person_ldif(PEOPLE, {"alice", "alice-pass", "", "", "alice@example.test", {}, {}});
    ldif += SlapdServer::person_ldif(PEOPLE, {"bob", "bob-pass", "", "", "bob@example.test", {}, {}});
    // carol alone carries employeeType=staff, so the filter "(employeeType=staff)" lets her in and
    // leaves alice out although both passwords are right.
    ldif += SlapdServer::person_ldif(PEOPLE, {"carol", "carol-pass", "", "", "carol@example.test", {},
                                              {{"employeeType", "staff"}}});
    // two entries with one login name
    ldif += SlapdServer::person_ldif(PEOPLE, {"twin", "twin-pass", "", "", "", {}, {}});
    // The second "twin" sits in another unit because a DN is unique: the same uid under PEOPLE
    // would be the same entry. Both have the same password, so a refusal can only come from the
    // name being ambiguous.
    ldif += SlapdServer::organizational_unit_ldif("contractors", SUFFIX);
    ldif += SlapdServer::person_ldif("ou=contractors,dc=example,dc=test", {"twin", "twin-pass", "", "", "", {}, {}});
    // alice is the sole member, which makes bob, with a right password, the case of a user outside
    // the group.
    ldif += SlapdServer::group_ldif("vpn", GROUPS, {"uid=alice,ou=people,dc=example,dc=test"});
    ldif += SlapdServer::referral_ldif("elsewhere", SUFFIX, "ldap://other.example.test/ou=elsewhere,dc=example,dc=test");
    return ldif;
}

class LdapSourceSlapdTest : public SecondFactorTest {
protected:
    // Written by the callback and read by the test. A null error stands for success only once done
    // is true; before that, kind() is "" as well, which is why login() checks done on its own.
    struct Outcome {
        bool done = false;
        std::exception_ptr error;
        std::string email;
        /// "" for success, else the error's kind.
        std::string kind() const { return error ? error_kind(error) : ""; }
    };

    // Replaces any seed in the given options with seed(), so callers choose only the other
    // options, such as the demand for a client certificate.
    void start_directory(SlapdOptions options = {}) {
        options.seed_ldif = seed();
        directory.emplace(std::move(options));
    }

    // Needs a started directory, as the port comes from it. The result is a fresh copy each time,
    // so a row can change it without touching the next one.
    LdapSourceSettings plain_settings() const {
        LdapSourceSettings settings;
        settings.host = "127.0.0.1";
        settings.port = directory->port();
        settings.timeout = std::chrono::seconds(2);
        // The base is the whole suffix and not PEOPLE, so that the search reaches both "twin"
        // entries.
        settings.search_dn = SUFFIX;
        settings.username_attribute = "uid";
        settings.access_user_dn = READER_DN;
        settings.access_user_pass = "reader-pass";
        return settings;
    }

    /// The settings for `transport`, trusting the directory's CA and
    /// expecting `name` when given.
    LdapSourceSettings tls_settings(LdapTransport transport, std::optional<std::string> name) const {
        LdapSourceSettings settings = plain_settings();
        settings.transport_type = transport;
        // StartTLS keeps the plain port, because the connection begins unencrypted and is upgraded
        // in place; only ldaps has a port of its own.
        if (transport == LdapTransport::ssl) settings.port = directory->ldaps_port();
        settings.ca_certs = load_certs_from_file(directory->ca_cert_path().string());
        // With nullopt no name is expected and the certificate chain alone decides.
        settings.tls_verify_hostname = std::move(name);
        return settings;
    }

    // Runs one complete login and returns its outcome. The source is new each time, so settings of
    // one row cannot carry over to the next, while the second-factor authenticator is shared
    // within a test.
    Outcome login(const LdapSourceSettings& settings, const std::string& username, const std::string& password) {
        auto source = std::make_shared<LdapAuthenticator>(settings, "/nonexistent", korvel(), logger);
        // Held by shared pointer and copied into the callback, so a callback that comes after the
        // wait has given up still writes to live memory.
        auto outcome = std::make_shared<Outcome>();
        on_loop([&] {
            source->authenticate(username, password, [outcome](std::exception_ptr error, std::string email) {
                outcome->done = true;
                outcome->error = std::move(error);
                outcome->email = std::move(email);
            });
        });
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_TRUE(run_until([&] { return outcome->done; }));
        return *outcome;
    }

    // Created on first use and kept for the rest of the test, so several logins share one
    // instance.
    std::shared_ptr<KorvelAuthenticator> korvel() {
        if (!korvel_) korvel_ = make_authenticator();
        return korvel_;
    }

    // Optional so that a test can settle its options before the server starts; empty until
    // start_directory().
    std::optional<SlapdServer> directory;
    std::shared_ptr<KorvelAuthenticator> korvel_;
};

struct LoginRow {
    const char* name;
    // Null leaves the plain settings as they are. It must be tested before the call, because
    // calling an empty std::function throws.
    std::function<void(LdapSourceSettings&)> configure;
    const char* username;
    const char* password;
    const char* kind;   ///< "" for success
    const char* email;  ///< on success
};

TEST_F(LdapSourceSlapdTest, SearchThenBindOverPlainLdap) {
    start_directory();
    // The row for "a*" gives alice's password on purpose: taken as a wildcard, the name would
    // match her entry alone and the login would succeed. Users outside the group or the filter are
    // expected to get the same kind as an unknown user.
    const std::vector<LoginRow> rows = {
        {"right password", nullptr, "alice", "alice-pass", "", "alice@example.test"},
        {"wrong password", nullptr, "alice", "wrong", "InvalidCredentialsException", ""},
        {"unknown user", nullptr, "nobody", "whatever", "ResultNotFoundException", ""},
        {"two entries with one name", nullptr, "twin", "twin-pass", "InvalidSearchResultException", ""},
        {"group member",
         [](LdapSourceSettings& s) { s.security_group_dn = "cn=vpn,ou=groups,dc=example,dc=test"; }, "alice",
         "alice-pass", "", "alice@example.test"},
        {"not a group member",
         [](LdapSourceSettings& s) { s.security_group_dn = "cn=vpn,ou=groups,dc=example,dc=test"; }, "bob",
         "bob-pass", "ResultNotFoundException", ""},
        {"custom filter matches",
         [](LdapSourceSettings& s) { s.custom_filter = ldap::parse_filter("(employeeType=staff)"); }, "carol",
         "carol-pass", "", "carol@example.test"},
        {"custom filter excludes",
         [](LdapSourceSettings& s) { s.custom_filter = ldap::parse_filter("(employeeType=staff)"); }, "alice",
         "alice-pass", "ResultNotFoundException", ""},
        {"filter characters in the name match only themselves", nullptr, "a*", "alice-pass",
         "ResultNotFoundException", ""},
        {"missing search base", [](LdapSourceSettings& s) { s.search_dn = "ou=missing,dc=example,dc=test"; },
         "alice", "alice-pass", "InvalidSearchResultException", ""},
        {"search base under a referral",
         [](LdapSourceSettings& s) { s.search_dn = "ou=elsewhere,dc=example,dc=test"; }, "alice", "alice-pass",
         "LDAPReferral", ""},
        {"wrong access-user password", [](LdapSourceSettings& s) { s.access_user_pass = "wrong"; }, "alice",
         "alice-pass", "LDAPInvalidCredentials", ""},
        {"name as e-mail", [](LdapSourceSettings& s) { s.use_username_as_email = true; }, "alice", "alice-pass", "",
         "alice@example.test"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LdapSourceSettings settings = plain_settings();
        if (row.configure) row.configure(settings);
        const Outcome outcome = login(settings, row.username, row.password);
        EXPECT_EQ(outcome.kind(), row.kind) << error_message(outcome.error);
        if (!outcome.error) {
            EXPECT_EQ(outcome.email, row.email);
        }
    }
    // The log gathers over the whole loop, so these lines are checked once at the end. They belong
    // to the rows with two entries, the wrong access-user password and the missing search base;
    // for the last, the log names the LDAP error while the caller sees
    // InvalidSearchResultException.
    EXPECT_TRUE(logger->has(LogLevel::WARNING, "Found multiple users with the username: twin. Unable to login."));
    EXPECT_TRUE(logger->has(LogLevel::ERROR,
                            "Could not bind with access user: uid=reader,ou=people,dc=example,dc=test. Check your "
                            "credentials and try again."));
    EXPECT_TRUE(logger->has(LogLevel::ERROR,
                            "LDAP search failed with the LDAPNoSuchObject error. Please make sure your search_dn is "
                            "correct in the config file."));
}

TEST_F(LdapSourceSlapdTest, StartTlsAndLdapsCheckTheChainAndTheName) {
    start_directory();
    struct Row {
        const char* name;
        LdapTransport transport;
        std::optional<std::string> expected_name;
        bool trust_ca;
        const char* kind;
    };
    // Each failing row breaks one thing only: the wrong-name rows keep the right CA, and the
    // untrusted rows keep "localhost", which passes in the rows by name.
    const std::vector<Row> rows = {
        {"starttls by name", LdapTransport::starttls, "localhost", true, ""},
        {"starttls by address", LdapTransport::starttls, "127.0.0.1", true, ""},
        {"starttls chain only", LdapTransport::starttls, std::nullopt, true, ""},
        {"starttls wrong name", LdapTransport::starttls, "ldap.other.test", true, "TlsFailure"},
        {"starttls untrusted", LdapTransport::starttls, "localhost", false, "TlsFailure"},
        {"ldaps by name", LdapTransport::ssl, "localhost", true, ""},
        {"ldaps chain only", LdapTransport::ssl, std::nullopt, true, ""},
        {"ldaps wrong name", LdapTransport::ssl, "ldap.other.test", true, "TlsFailure"},
        {"ldaps untrusted", LdapTransport::ssl, "localhost", false, "TlsFailure"},
    };
    TempDir dir;
    // The CA of a separate, newly made PKI. It is a well-formed certificate that loads without
    // error but did not sign the directory's, so the failure arises in the handshake and not in
    // reading the file.
    const auto stranger = dir.write("stranger.pem", make_test_pki("DNS:localhost").ca_cert);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LdapSourceSettings settings = tls_settings(row.transport, row.expected_name);
        if (!row.trust_ca) settings.ca_certs = load_certs_from_file(stranger.string());
        const Outcome outcome = login(settings, "alice", "alice-pass");
        EXPECT_EQ(outcome.kind(), row.kind) << error_message(outcome.error);
        if (!outcome.error) {
            EXPECT_EQ(outcome.email, "alice@example.test");
        }
    }
}

TEST_F(LdapSourceSlapdTest, ClientIdentitiesFromPemAndPkcs12Files) {
    SlapdOptions options;
    options.require_client_cert = true;
    start_directory(std::move(options));
    // Issued from the directory's own PKI, which is why the directory has to be started before the
    // client files can be written.
    const TestClientCert client = issue_client_cert(directory->pki(), "korvel client");
    TempDir dir;
    const auto cert = dir.write("client.pem", client.cert);
    // The key is encrypted only on disk, so the PEM row also has to supply "key-pass".
    const auto key = dir.write("client.key", encrypt_key_pem(client.key, "key-pass"));
    const auto p12 = dir.write("client.p12", make_pkcs12(client.cert, client.key, std::string("p12-pass")));

    struct Row {
        const char* name;
        std::function<void(LdapSourceSettings&)> identity;
        const char* kind;
    };
    // The two failures differ in kind: without an identity the TLS connection fails, while a wrong
    // PKCS#12 password is reported as a private key that cannot be loaded.
    const std::vector<Row> rows = {
        {"PEM pair with an encrypted key",
         [&](LdapSourceSettings& s) {
             s.client_cert_path = cert.string();
             s.client_pkey_path = key.string();
             s.client_pkey_password = "key-pass";
         },
         ""},
        {"PKCS#12 with a password",
         [&](LdapSourceSettings& s) {
             s.client_p12_path = p12.string();
             s.client_p12_password = "p12-pass";
         },
         ""},
        {"no identity", [](LdapSourceSettings&) {}, "TlsFailure"},
        {"wrong PKCS#12 password",
         [&](LdapSourceSettings& s) {
             s.client_p12_path = p12.string();
             s.client_p12_password = "wrong";
         },
         "SSLFailedToLoadPrivateKey"},
    };
    // Four rows over two transports make eight logins. The expected name stays "localhost", so the
    // server's certificate passes and the client identity alone decides.
    for (const auto transport : {LdapTransport::starttls, LdapTransport::ssl}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (transport == LdapTransport::ssl ? " over ldaps" : " with starttls"));
            LdapSourceSettings settings = tls_settings(transport, "localhost");
            row.identity(settings);
            const Outcome outcome = login(settings, "alice", "alice-pass");
            EXPECT_EQ(outcome.kind(), row.kind) << error_message(outcome.error);
        }
    }
}

TEST_F(LdapSourceSlapdTest, ADirectoryThatStopsAnsweringIsAConnectionFailureWithinTheTimeout) {
    start_directory();
    LdapSourceSettings settings = plain_settings();
    // The warning checked below contains "within 1 seconds", so the two have to change together.
    settings.timeout = std::chrono::seconds(1);
    directory->pause();
    const Outcome waited = login(settings, "alice", "alice-pass");
    // Resumed before the checks, so the directory can answer the second login whatever they find.
    directory->resume();
    EXPECT_EQ(waited.kind(), "LdapTimeoutError") << error_message(waited.error);
    EXPECT_TRUE(logger->has_containing(LogLevel::WARNING, "did not answer the bind of the access user within 1 seconds."))
        << logger->dump();

    // The same settings succeed once the directory answers again, so the earlier failure came from
    // the pause and left nothing behind that blocks a later login.
    const Outcome after = login(settings, "alice", "alice-pass");
    EXPECT_EQ(after.kind(), "") << error_message(after.error);
}

}  // namespace
}  // namespace korvel::test
