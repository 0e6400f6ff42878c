// LDAP directories as first-factor sources, end to end: radclient ->
// korvelauthproxy (standard RADIUS proxy servers) -> slapd, and the MFA
// service emulator for the second factor. The password decides and the
// directory's e-mail address reaches the MFA service; sources that cannot be
// reached or do not answer in time are passed over, a source that answers
// with an error is not; LDAPS and StartTLS check the directory's certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/radclient.hpp"
#include "support/second_factor_fixture.hpp"
#include "support/service_process.hpp"
#include "support/slapd_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

using test::RadclientReply;
using test::SlapdOptions;
using test::SlapdPerson;
using test::SlapdServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

/// The front end's secret (the RADIUS clients').
constexpr const char* FRONT_SECRET = "front-secret";
constexpr const char* SUFFIX = "dc=example,dc=test";
constexpr const char* PEOPLE = "ou=people,dc=example,dc=test";
constexpr const char* SERVICES = "ou=services,dc=example,dc=test";
/// The service account the proxy searches with; outside the search base.
constexpr const char* READER_DN = "uid=reader,ou=services,dc=example,dc=test";
constexpr const char* READER_PASSWORD = "reader-secret";

SlapdPerson person(const std::string& uid, const std::string& mail = "") {
    SlapdPerson out;
    out.uid = uid;
    out.password = uid + "-secret";
    out.mail = mail;
    return out;
}

/// The right password of a seeded person.
std::string password_of(const std::string& uid) { return uid + "-secret"; }

/// People with uid, mail and password "<uid>-secret" below ou=people, and the
/// service account below ou=services.
SlapdOptions directory(std::vector<SlapdPerson> people) {
    SlapdOptions options;
    options.seed_ldif = SlapdServer::organizational_unit_ldif("people", SUFFIX) +
                        SlapdServer::organizational_unit_ldif("services", SUFFIX);
    SlapdPerson reader;
    reader.uid = "reader";
    reader.password = READER_PASSWORD;
    options.seed_ldif += SlapdServer::person_ldif(SERVICES, reader);
    for (const auto& one : people) options.seed_ldif += SlapdServer::person_ldif(PEOPLE, one);
    return options;
}

std::vector<SlapdPerson> everyone() {
    std::vector<SlapdPerson> out;
    for (const char* uid : {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "ivan", "judy"}) {
        out.push_back(person(uid, std::string(uid) + "@example.test"));
    }
    // no mail at all
    out.push_back(person("nomail"));
    return out;
}

/// One LDAP entry of "auth_sources"; `extra` adds or overrides keys.
std::string source_entry(const std::string& name, std::uint16_t port, const std::string& extra = "",
                         int timeout = 3) {
    return "  - {type: LDAP, name: " + name + ", ip: 127.0.0.1, port: " + std::to_string(port) +
           ", timeout: " + std::to_string(timeout) + ", search_dn: '" + PEOPLE +
           "', username_attribute: uid, email_attribute: mail, access_user_dn: '" + READER_DN +
           "', access_user_password: " + READER_PASSWORD + extra + "}\n";
}

/// A RADIUS proxy server on 127.0.0.1 in standard mode, the second factor by push.
std::string server_entry(const std::string& name, std::uint16_t port, const std::string& sources) {
    return "  - {type: RADIUS, name: " + name + ", ip: 127.0.0.1, port: " + std::to_string(port) +
           ", radius_secret: " + FRONT_SECRET + ", auth_source: '" + sources + "', auth_method: push}\n";
}

/// The service against the shared MFA emulator, with debug lines.
std::string service_config(const std::string& sources, const std::string& servers) {
    return "log:\n  debug: true\n"
           "korvel:\n  api_server: " +
           test::shared_emulator().url() + "\n  system_token: " + test::MfaEmulatorRunner::TOKEN +
           "\n  secret_key: " + test::MfaEmulatorRunner::SECRET + "\n" + "auth_sources:\n" + sources +
           "proxy_servers:\n" + servers;
}

/// The e-mail addresses with which the MFA service was asked to open a
/// transaction for `username`.
std::vector<std::string> init_emails(const std::string& username) {
    std::vector<std::string> out;
    for (const auto& entry : test::shared_emulator().requests("/api/transaction/init")) {
        const auto& body = entry["body"];
        if (body.value("username", "") == username) out.push_back(body.value("userEmail", "<none>"));
    }
    return out;
}

/// The REST calls of any kind that named `username`.
std::size_t mfa_calls(const std::string& username) {
    std::size_t count = 0;
    for (const auto& entry : test::shared_emulator().requests()) {
        const auto& body = entry["body"];
        if (body.is_object() && body.value("username", "") == username) ++count;
    }
    return count;
}

std::string dump(const RadclientReply& reply) { return "radclient:\n" + reply.output; }

bool peers_missing() { return !SlapdServer::installed() || !test::radclient_installed(); }

/// How one login through one server should end.
struct Login {
    std::string server;
    std::string username;
    std::string password;
    std::string code;
    std::optional<std::string> email;  ///< absent: the MFA service hears nothing of the user
    std::vector<std::string> lines;    ///< lines of the service log, each after "<server> - "
};

class LdapSourceE2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (peers_missing()) GTEST_SKIP() << "slapd (slapd, ldap-utils) or radclient (freeradius-utils) is missing";
    }

    void SetUp() override {
        if (peers_missing()) GTEST_SKIP() << "slapd (slapd, ldap-utils) or radclient (freeradius-utils) is missing";
        test::shared_emulator().reset();
        test::shared_emulator().set_defaults({{"outcome", "approve"}, {"outcomeDelayMs", 100}});
    }

    std::uint16_t port(const std::string& server) {
        auto it = ports_.find(server);
        if (it == ports_.end()) it = ports_.emplace(server, test::free_udp_port()).first;
        return it->second;
    }

    /// Sends each login to its server and checks its answer, the MFA
    /// service's record and the log.
    void check(const test::ServiceProcess& service, const std::vector<Login>& logins) {
        for (const auto& login : logins) {
            SCOPED_TRACE(login.server + ": " + login.username);
            const auto reply = test::radclient_login(port(login.server), FRONT_SECRET, login.username, login.password);
            EXPECT_EQ(reply.code, login.code) << dump(reply) << service.log();
            if (login.email) {
                EXPECT_THAT(init_emails(login.username), ElementsAre(*login.email));
            } else {
                EXPECT_EQ(mfa_calls(login.username), 0u) << test::shared_emulator().requests().dump(2);
            }
            for (const auto& line : login.lines) {
                EXPECT_TRUE(service.log_has(login.server + " - " + line)) << line << "\n" << service.log();
            }
        }
    }

    std::map<std::string, std::uint16_t> ports_;
};

TEST_F(LdapSourceE2eTest, PasswordDecidesAndTheDirectoryEmailReachesTheSecondFactor) {
    SlapdServer slapd(directory(everyone()));
    test::ServiceProcess service(
        service_config(source_entry("dir", slapd.port()), server_entry("Plain", port("Plain"), "dir")));

    check(service,
          {
              {"Plain", "alice", password_of("alice"), "Access-Accept", "alice@example.test",
               {"User alice started authentication.", "User alice successfully completed primary authentication."}},
              {"Plain", "bob", "wrong", "Access-Reject", std::nullopt,
               {"User bob tried to log in with incorrect credentials."}},
              // another user's password is no better
              {"Plain", "carol", password_of("alice"), "Access-Reject", std::nullopt,
               {"User carol tried to log in with incorrect credentials."}},
              {"Plain", "nobody", "nobody-secret", "Access-Reject", std::nullopt,
               {"User nobody not found in AD."}},
              // the service account lives outside the search base
              {"Plain", "reader", READER_PASSWORD, "Access-Reject", std::nullopt, {"User reader not found in AD."}},
              // a filter metacharacter in the name is a value, not filter text
              {"Plain", "*", password_of("alice"), "Access-Reject", std::nullopt, {"User * not found in AD."}},
              // a person without mail still gets a second factor, without an address
              {"Plain", "nomail", password_of("nomail"), "Access-Accept", "",
               {"User nomail successfully completed primary authentication."}},
          });
    // every login closed its connection, whatever its outcome
    EXPECT_TRUE(test::wait_until([&] { return test::established_to(slapd.port()) == 0; }))
        << test::established_to(slapd.port()) << " connections to the directory are still open";
    EXPECT_EQ(service.log_count("Connection to the proxied LDAP server was lost"), 0u) << service.log();
}

TEST_F(LdapSourceE2eTest, UnreachableOrSilentSourcesArePassedOverButAnErrorEndsTheLogin) {
    SlapdServer live(directory(everyone()));
    SlapdServer hung(directory(everyone()));
    const std::uint16_t refused_port = test::free_tcp_port();
    const std::string reader_line = std::string("Could not bind with access user: ") + READER_DN +
                                    ". Check your credentials and try again.";
    test::ServiceProcess service(
        service_config(source_entry("refused", refused_port) + source_entry("hung", hung.port(), "", 1) +
                           source_entry("badaccess", live.port(), ", access_user_password: not-the-password") +
                           source_entry("live", live.port()),
                       server_entry("AfterRefused", port("AfterRefused"), "refused,live") +
                           server_entry("AfterHung", port("AfterHung"), "hung,live") +
                           server_entry("OnlyRefused", port("OnlyRefused"), "refused") +
                           server_entry("BadAccess", port("BadAccess"), "badaccess,live")),
        4);
    // connections are accepted by the kernel and never answered
    hung.pause();

    const std::string hung_at = "127.0.0.1:" + std::to_string(hung.port());
    check(service,
          {
              {"AfterRefused", "alice", password_of("alice"), "Access-Accept", "alice@example.test",
               {"Cannot connect to: refused. Could not connect to 127.0.0.1:" + std::to_string(refused_port) +
                    ": Connection refused",
                "Trying next authentication source: live",
                "User alice successfully completed primary authentication."}},
              // the bind of the access user waits its time limit, then the next source decides
              {"AfterHung", "bob", password_of("bob"), "Access-Accept", "bob@example.test",
               {"The LDAP server " + hung_at + " did not answer the bind of the access user within 1 seconds.",
                "Cannot connect to: hung. LDAP: The directory did not answer within 1 s.",
                "Trying next authentication source: live"}},
              // a wrong password at the next source is still a refusal
              {"AfterHung", "carol", "wrong", "Access-Reject", std::nullopt,
               {"User carol tried to log in with incorrect credentials."}},
              {"OnlyRefused", "dave", password_of("dave"), "Access-Reject", std::nullopt,
               {"Cannot connect to: refused."}},
              // the directory answered: its refusal of the service account ends the login
              {"BadAccess", "erin", password_of("erin"), "Access-Reject", std::nullopt, {reader_line}},
          });
    EXPECT_EQ(service.log_count("OnlyRefused - Trying next authentication source"), 0u) << service.log();
    EXPECT_EQ(service.log_count("BadAccess - Trying next authentication source"), 0u) << service.log();
    EXPECT_EQ(service.log_count("BadAccess - Cannot connect to"), 0u) << service.log();
    // bob and carol passed over the silent source once each
    EXPECT_EQ(service.log_count("AfterHung - Trying next authentication source"), 2u) << service.log();

    // the directory is back: the first source decides again, with no fallback
    hung.resume();
    check(service, {{"AfterHung", "frank", password_of("frank"), "Access-Accept", "frank@example.test",
                     {"User frank successfully completed primary authentication."}}});
    EXPECT_EQ(service.log_count("AfterHung - Trying next authentication source"), 2u) << service.log();
}

TEST_F(LdapSourceE2eTest, LdapsAndStartTlsCheckTheDirectoryCertificate) {
    SlapdOptions options = directory(everyone());
    // nothing, not even a bind, without TLS: a login that succeeds went over TLS
    options.database_config = {"access to *\n  by tls_ssf=1 +0 break\n  by * none"};
    SlapdServer slapd(options);
    // the same CA and server certificate, and a client certificate demanded
    SlapdOptions mutual_options = directory(everyone());
    mutual_options.pki = slapd.pki();
    mutual_options.require_client_cert = true;
    SlapdServer mutual(mutual_options);

    test::TempDir files;
    const test::TempDir trusted, stranger;
    trusted.write("directory-ca.pem", slapd.ca_cert_pem());
    stranger.write("other-ca.pem", test::make_test_pki("DNS:localhost,IP:127.0.0.1").ca_cert);
    const auto client = test::issue_client_cert(slapd.pki(), "korvel-proxy");
    const auto client_cert = files.write("client.pem", client.cert);
    const auto client_key = files.write("client.key", client.key);

    const std::string trusting = ", ca_certs_dir_path: '" + trusted.path().string() + "'";
    const std::string checked = trusting + ", tls_verify_hostname: localhost";
    const std::string untrusting =
        ", ca_certs_dir_path: '" + stranger.path().string() + "', tls_verify_hostname: localhost";
    const std::string identity =
        ", client_cert_path: '" + client_cert.string() + "', client_pkey_path: '" + client_key.string() + "'";
    test::ServiceProcess service(
        service_config(
            source_entry("ldaps", slapd.ldaps_port(), ", transport_type: ssl" + checked) +
                source_entry("starttls", slapd.port(), ", transport_type: starttls" + checked) +
                source_entry("unchecked", slapd.port(), ", transport_type: starttls" + trusting) +
                source_entry("plain", slapd.port()) +
                source_entry("wrongname", slapd.ldaps_port(),
                             ", transport_type: ssl" + trusting + ", tls_verify_hostname: other.example") +
                source_entry("untrusted", slapd.ldaps_port(), ", transport_type: ssl" + untrusting) +
                source_entry("untrustedstarttls", slapd.port(), ", transport_type: starttls" + untrusting) +
                source_entry("mutual", mutual.ldaps_port(), ", transport_type: ssl" + checked + identity) +
                source_entry("anonymous", mutual.port(), ", transport_type: starttls" + checked),
            server_entry("Ldaps", port("Ldaps"), "ldaps") + server_entry("StartTls", port("StartTls"), "starttls") +
                server_entry("Unchecked", port("Unchecked"), "unchecked") +
                server_entry("Plain", port("Plain"), "plain") +
                server_entry("WrongName", port("WrongName"), "wrongname") +
                server_entry("Untrusted", port("Untrusted"), "untrusted") +
                server_entry("UntrustedStartTls", port("UntrustedStartTls"), "untrustedstarttls") +
                server_entry("Mutual", port("Mutual"), "mutual") +
                server_entry("Anonymous", port("Anonymous"), "anonymous")),
        9);

    // once, for the one TLS source that does not check the name
    const std::string warning =
        "The LDAP authentication source unchecked uses transport_type \"starttls\" without tls_verify_hostname: "
        "the directory's certificate chain is verified, but not its host name. Set tls_verify_hostname to the "
        "name in the directory's certificate.";
    EXPECT_EQ(service.log_count(warning), 1u) << service.log();
    EXPECT_EQ(service.log_count("without tls_verify_hostname"), 1u) << service.log();

    const std::string ldaps_at = "127.0.0.1:" + std::to_string(slapd.ldaps_port());
    const std::string tls_failure = "Unexpected error during 1fa. TlsFailure:LDAP: TLS handshake with ";
    const std::string untrusted_chain = "certificate verify failed: self-signed certificate in certificate chain";
    check(service,
          {
              {"Ldaps", "alice", password_of("alice"), "Access-Accept", "alice@example.test",
               {"User alice successfully completed primary authentication."}},
              {"Ldaps", "bob", "wrong", "Access-Reject", std::nullopt,
               {"User bob tried to log in with incorrect credentials."}},
              {"StartTls", "carol", password_of("carol"), "Access-Accept", "carol@example.test",
               {"User carol successfully completed primary authentication."}},
              {"Unchecked", "dave", password_of("dave"), "Access-Accept", "dave@example.test", {}},
              // the directory's own refusal of a plain bind
              {"Plain", "erin", password_of("erin"), "Access-Reject", std::nullopt,
               {std::string("Could not bind with access user: ") + READER_DN}},
              {"WrongName", "frank", password_of("frank"), "Access-Reject", std::nullopt,
               {tls_failure + ldaps_at + " failed: certificate verify failed: hostname mismatch"}},
              {"Untrusted", "grace", password_of("grace"), "Access-Reject", std::nullopt,
               {tls_failure + ldaps_at + " failed: " + untrusted_chain}},
              {"UntrustedStartTls", "judy", password_of("judy"), "Access-Reject", std::nullopt,
               {tls_failure + "127.0.0.1:" + std::to_string(slapd.port()) + " failed: " + untrusted_chain}},
              {"Mutual", "heidi", password_of("heidi"), "Access-Accept", "heidi@example.test",
               {"User heidi successfully completed primary authentication."}},
              // without a certificate of its own the proxy gets no answer from that directory
              {"Anonymous", "ivan", password_of("ivan"), "Access-Reject", std::nullopt, {}},
          });
}

}  // namespace
}  // namespace korvel
