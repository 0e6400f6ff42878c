// The Entra-backed LDAP server as its clients see it: the listener service
// accepts real loopback connections, a fake handler stands for Entra ID and
// the second factor, and the snapshot comes from a file instead of Graph.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "config/model/entra_auth_source_config.hpp"
#include "config/model/ldap_proxy_server_config.hpp"
#include "exceptions/base_error.hpp"
#include "ldap_proxy/entra/entra_ldif_cache_manager.hpp"
#include "ldap_proxy/entra/ldap_entra_service.hpp"
#include "ldap_proxy/ldap_replier.hpp"
#include "net/ldap_connection.hpp"
#include "net/ca_cert_loader.hpp"
#include "net/tls_context_builders.hpp"
#include "proto/ldap/filter.hpp"
#include "support/capturing_logger.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/run_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// Records the repliers and answers as told.
class FakeAuthHandler : public AbstractAuthHandler {
public:
    explicit FakeAuthHandler(LoggerPtr logger) : AbstractAuthHandler(std::move(logger)) {}

    // Answers before it returns, so no bind stays open with this handler. A replier of another
    // type fails the test and is neither recorded nor answered.
    void authenticate(const ReplierPtr& replier) override {
        auto ldap_replier = std::dynamic_pointer_cast<LdapReplier>(replier);
        ASSERT_NE(ldap_replier, nullptr);
        repliers.push_back(ldap_replier);
        if (accept) replier->send_accept_response();
        else replier->send_reject_response();
    }

    bool accept = true;
    std::vector<std::shared_ptr<LdapReplier>> repliers;
};

// Collects one exchange: entries holds the messages that came before the final one, response the
// final one itself. The response means something only once done is set and error is null.
struct Outcome {
    bool done = false;
    std::exception_ptr error;
    ldap::LdapMessage response;
    std::vector<ldap::LdapMessage> entries;
};

// Works for every operation type, since the check for a result code is made at compile time for
// each alternative. A message without one, such as a search entry, gives -1, which no test
// expects.
std::int32_t code_of(const ldap::LdapMessage& response) {
    std::int32_t code = -1;
    std::visit(
        [&code](const auto& op) {
            if constexpr (requires { op.result.result_code; }) code = op.result.result_code;
        },
        response.op);
    return code;
}

ldap::ProtocolOp simple_bind(std::string name, std::string password, std::int32_t version = 3) {
    return ldap::BindRequest{version, std::move(name), ldap::SimpleAuthentication{std::move(password)}};
}

// The scope covers the base and everything below it, so a search at the top of the tree can find
// people and groups further down.
ldap::ProtocolOp search_of(std::string base, std::string filter) {
    ldap::SearchRequest request;
    request.base_object = std::move(base);
    request.scope = ldap::SearchScope::WholeSubtree;
    request.filter = ldap::parse_filter(filter);
    return request;
}

class LdapEntraServiceTest : public ::testing::Test {
protected:
    // The config holds the same source object as the fixture, and both stay changeable: a test
    // sets their fields first and then calls start().
    LdapEntraServiceTest() {
        source->type = AuthSourceType::ENTRA;
        source->name = "entra";
        source->tenant_id = "t-1";
        source->base_dn = "dc=corp,dc=example";
        config->type = ProxyType::LDAP;
        config->name = "entra-ldap";
        config->host = "127.0.0.1";
        config->auth_sources = {source};
        EntraLdifCache::Options options;
        // Completes inside the call, so no test has to deliver a fetch. The snapshot text is
        // looked at on each fetch, which lets a test fill it after the fixture is built.
        options.fetcher = [this](std::function<void(std::exception_ptr, std::string)> done) {
            ++fetches;
            if (!snapshot.empty()) return done(nullptr, snapshot);
            std::ifstream in(test::source_root() / "tests/data/entra/tenant_small.ldif");
            std::stringstream text;
            text << in.rdbuf();
            done(nullptr, text.str());
        };
        options.periodic_cleanup = false;
        // Has to happen before start(), so that the service finds this manager, with its
        // file-backed fetcher, on the loop instead of one that would ask Graph.
        EntraLdifCacheManager::replace(io, std::move(options));
    }

    // Clients go first and the service is stopped after them, while the loop both were built on
    // still exists.
    ~LdapEntraServiceTest() override {
        clients.clear();
        if (service) service->stop();
    }

    // Takes a new port each time, so a test may start a second server: the new service is built
    // before the assignment destroys the old one, and the two must not meet on one port.
    void start(std::vector<std::string> whitelist = {}) {
        config->port = test::free_tcp_port();
        service = std::make_unique<LDAPEntraService>(io.get_executor(), config, handler, std::move(whitelist), logger);
        service->start();
    }

    // Returns the client even when connecting failed, because the callback drops the error; a
    // failure then shows in the next exchange. The closed flag is shared, as the close handler may
    // run long after this call.
    LdapConnection& connect(std::shared_ptr<bool> closed = std::make_shared<bool>(false),
                            std::shared_ptr<TlsContext> tls = nullptr) {
        LdapConnection::Options options;
        options.host = "127.0.0.1";
        options.port = service->local_endpoint().port();
        options.connect_timeout = 5s;
        options.tls = std::move(tls);
        clients.push_back(std::make_unique<LdapConnection>(io.get_executor(), options));
        // Stays valid when later connections make the vector grow, since the vector moves the
        // pointers and not the connections.
        LdapConnection& client = *clients.back();
        client.set_close_handler([closed](std::exception_ptr) { *closed = true; });
        bool done = false;
        client.connect([&](std::exception_ptr) { done = true; });
        test::run_until(io, [&] { return done; });
        return client;
    }

    // Sends one request and turns the loop until its final answer is in. Server and client live on
    // the same loop, so this wait also drives the server. A request that is meant to stay open
    // cannot go through here.
    std::shared_ptr<Outcome> exchange(LdapConnection& client, ldap::ProtocolOp op,
                                      std::vector<ldap::Control> controls = {}) {
        // Shared with both callbacks, so they still have somewhere to write if the wait gives up
        // before the answer comes.
        auto outcome = std::make_shared<Outcome>();
        client.request(
            std::move(op), std::move(controls), std::nullopt,
            [outcome](const ldap::LdapMessage& message) { outcome->entries.push_back(message); },
            [outcome](std::exception_ptr error, ldap::LdapMessage response) {
                outcome->done = true;
                outcome->error = std::move(error);
                outcome->response = std::move(response);
            });
        test::run_until(io, [&] { return outcome->done; });
        EXPECT_TRUE(outcome->done) << logger->dump();
        return outcome;
    }

    std::int32_t bind(LdapConnection& client, std::string name, std::string password) {
        return code_of(exchange(client, simple_bind(std::move(name), std::move(password)))->response);
    }

    // Declared first and so destroyed last, after the clients and the service that use its
    // executor.
    asio::io_context io;
    std::shared_ptr<test::CapturingLogger> logger = std::make_shared<test::CapturingLogger>();
    std::shared_ptr<FakeAuthHandler> handler = std::make_shared<FakeAuthHandler>(logger);
    std::shared_ptr<EntraAuthSourceConfig> source = std::make_shared<EntraAuthSourceConfig>();
    std::shared_ptr<LdapProxyServerConfig> config = std::make_shared<LdapProxyServerConfig>();
    std::unique_ptr<LDAPEntraService> service;
    std::vector<std::unique_ptr<LdapConnection>> clients;
    int fetches = 0;
    /// The snapshot text the fetches hand over; tenant_small.ldif when empty.
    std::string snapshot;
};

TEST_F(LdapEntraServiceTest, BindsThatNeverReachTheHandler) {
    // With no domain to append, a bare name such as "bob" cannot become an Entra name and must be
    // refused.
    source->append_domain = std::nullopt;
    start();
    LdapConnection& client = connect();
    struct Row {
        const char* name;
        ldap::ProtocolOp op;
        std::vector<ldap::Control> controls;
        std::int32_t code;
        std::string diagnostic;
    };
    // The codes are LDAP's own: 2 protocolError, 7 authMethodNotSupported, 12
    // unavailableCriticalExtension, 34 invalidDNSyntax, 49 invalidCredentials. An empty diagnostic
    // means that the text is not checked, not that it must be empty.
    const std::vector<Row> rows = {
        {"version 2", simple_bind("alice@corp.example", "pw", 2), {}, 2, "Version 2 not supported"},
        {"a critical control", simple_bind("alice@corp.example", "pw"), {{"1.2.3.4", true, std::nullopt}}, 12, ""},
        {"SASL", ldap::BindRequest{3, "", ldap::SaslCredentials{"PLAIN", std::nullopt}}, {}, 7,
         "SASL Auth is currently not supported!"},
        {"anonymous with a name", simple_bind("alice@corp.example", ""), {}, 49, ""},
        {"a password that is not UTF-8", simple_bind("alice@corp.example", "p\xff"), {}, 49, ""},
        {"a name that is not UTF-8", simple_bind("al\xffice@corp.example", "pw"), {}, 34, ""},
        {"a name without a domain", simple_bind("bob", "pw"), {}, 49, ""},
        {"a name that does not parse", simple_bind("@corp.example", "pw"), {}, 34, ""},
    };
    // All rows use one connection, so each row also shows that the refusal before it left the
    // connection usable.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto outcome = exchange(client, row.op, row.controls);
        ASSERT_TRUE(outcome->response.is<ldap::BindResponse>());
        EXPECT_EQ(code_of(outcome->response), row.code);
        if (!row.diagnostic.empty()) {
            EXPECT_EQ(outcome->response.as<ldap::BindResponse>().result.diagnostic_message, row.diagnostic);
        }
    }
    // The codes alone would not prove this, since a rejection by the handler gives 49 as well.
    EXPECT_TRUE(handler->repliers.empty());
    EXPECT_TRUE(logger->has(LogLevel::INFO, "Bind identity 'bob' does not include a domain. Domain is required for Entra Auth Source login."));
    EXPECT_TRUE(logger->has_prefix("Got invalid bind identity in the request: @corp.example. Responding with LDAPInvalidDNSyntax code. Exception: "));
}

TEST_F(LdapEntraServiceTest, AUserBindGoesToTheHandlerWithBothNames) {
    source->append_domain = "corp.example";
    config->use_append_mode = true;
    start();
    LdapConnection& client = connect();
    // In append mode the part after the comma is the second factor: "secret,123456" reaches the
    // handler with "secret" as its password.
    EXPECT_EQ(bind(client, "alice", "secret,123456"), 0);
    ASSERT_EQ(handler->repliers.size(), 1u);
    const auto& replier = *handler->repliers[0];
    EXPECT_EQ(replier.username(), "alice");
    EXPECT_EQ(replier.entra_username(), "alice@corp.example");
    EXPECT_EQ(replier.append_mode().password, "secret");
    EXPECT_EQ(replier.client_ip(), "127.0.0.1");

    // The handler reads the flag on each call, so the next bind on the same connection is
    // rejected, which the client sees as 49.
    handler->accept = false;
    EXPECT_EQ(bind(client, "bob", "pw"), 49);
    EXPECT_EQ(handler->repliers.back()->entra_username(), "bob@corp.example");
}

TEST_F(LdapEntraServiceTest, SearchesNeedABindUnlessAnonymousBindsAreAllowed) {
    start();
    LdapConnection& client = connect();
    auto before = exchange(client, search_of("dc=corp,dc=example", "(objectClass=*)"));
    // 50 is insufficientAccessRights. The refusal comes before the snapshot is asked for, hence no
    // fetch.
    EXPECT_EQ(code_of(before->response), 50);
    EXPECT_TRUE(before->entries.empty());
    EXPECT_EQ(fetches, 0);

    EXPECT_EQ(bind(client, "alice@corp.example", "pw"), 0);
    auto after = exchange(client, search_of("dc=corp,dc=example", "(uid=bob@corp.example)"));
    EXPECT_EQ(code_of(after->response), 0);
    ASSERT_EQ(after->entries.size(), 1u);
    EXPECT_EQ(after->entries[0].as<ldap::SearchResultEntry>().object_name,
              "cn=bob@corp.example,ou=People,dc=corp,dc=example");

    // a failed bind closes the door again
    handler->accept = false;
    EXPECT_EQ(bind(client, "alice@corp.example", "pw"), 49);
    EXPECT_EQ(code_of(exchange(client, search_of("dc=corp,dc=example", "(objectClass=*)"))->response), 50);

    config->allow_anonymous_bind = true;
    // A second server with the changed setting; the first one is destroyed here and its client is
    // not used again.
    start();
    LdapConnection& open = connect();
    EXPECT_EQ(bind(open, "", ""), 0);
    // An empty base searches from the root of the tree, so the groups are found without naming the
    // base DN.
    auto anonymous = exchange(open, search_of("", "(objectClass=group)"));
    EXPECT_EQ(code_of(anonymous->response), 0);
    EXPECT_EQ(anonymous->entries.size(), 3u);
    // one snapshot for both servers' connections
    EXPECT_EQ(fetches, 1);
}

TEST_F(LdapEntraServiceTest, OtherOperationsAreRefusedInAResponseOfTheirOwnType) {
    // The client's address is on the list on purpose: a host outside it gets 53 too, and the rows
    // below would then pass for the wrong reason.
    start({"127.0.0.1"});
    LdapConnection& client = connect();
    struct Row {
        const char* name;
        ldap::ProtocolOp op;
        std::int32_t code;
        bool (*is_right_type)(const ldap::LdapMessage&);
    };
    // 53 is unwillingToPerform. StartTLS gets 52, unavailable, because this server has no
    // certificate. No bind comes first, so the refusals do not depend on one.
    const std::vector<Row> rows = {
        {"compare", ldap::CompareRequest{"dc=corp,dc=example", "dc", "corp"}, 53,
         [](const ldap::LdapMessage& m) { return m.is<ldap::CompareResponse>(); }},
        {"delete", ldap::DelRequest{"dc=corp,dc=example"}, 53,
         [](const ldap::LdapMessage& m) { return m.is<ldap::DelResponse>(); }},
        {"who am I", ldap::ExtendedRequest{"1.3.6.1.4.1.4203.1.11.3", std::nullopt}, 53,
         [](const ldap::LdapMessage& m) { return m.is<ldap::ExtendedResponse>(); }},
        {"StartTLS", ldap::ExtendedRequest{std::string(ldap::START_TLS_OID), std::nullopt}, 52,
         [](const ldap::LdapMessage& m) { return m.is<ldap::ExtendedResponse>(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto outcome = exchange(client, row.op);
        EXPECT_TRUE(row.is_right_type(outcome->response));
        EXPECT_EQ(code_of(outcome->response), row.code);
    }
    // unbind closes the connection, with no answer
    auto closed = std::make_shared<bool>(false);
    // A connection of its own, with a flag set by the close handler; without an answer to wait
    // for, the closing is the only sign that the server took the unbind.
    LdapConnection& leaving = connect(closed);
    leaving.unbind();
    test::run_until(io, [&] { return *closed; });
    EXPECT_TRUE(*closed);
}

TEST_F(LdapEntraServiceTest, WithACertificateStartTlsIsAnsweredSuccessAndTlsStarts) {
    test::TempDir files;
    const test::TestPki pki = test::make_test_pki("DNS:localhost,IP:127.0.0.1");
    // A certificate and key in the config are what turn the transport into StartTLS, so they must
    // be set before start().
    config->cert_path = files.write("server.pem", pki.server_cert).string();
    config->pkey_path = files.write("server-key.pem", pki.server_key).string();
    config->allow_anonymous_bind = true;
    start();
    EXPECT_EQ(service->transport_type(), LdapTransport::starttls);
    // The name to verify is the address the client connects to, and it must be among the names the
    // certificate was made for, here IP:127.0.0.1.
    const auto tls = build_client_ssl_context_with_hostname_verification(
        "127.0.0.1", load_certs_from_file(files.write("ca.pem", pki.ca_cert).string()));
    // Connecting with a TLS context does not start TLS yet; the connection is plain until
    // start_tls() below.
    LdapConnection& client = connect(std::make_shared<bool>(false), tls);
    bool upgraded = false;
    std::exception_ptr failure;
    client.start_tls([&](std::exception_ptr error) {
        failure = error;
        upgraded = true;
    });
    test::run_until(io, [&] { return upgraded; });
    ASSERT_TRUE(upgraded);
    EXPECT_EQ(failure, nullptr) << error_message(failure);
    EXPECT_TRUE(client.tls_active());
    // binds and searches go on over TLS
    EXPECT_EQ(bind(client, "alice@corp.example", "pw"), 0);
    auto found = exchange(client, search_of("dc=corp,dc=example", "(uid=bob@corp.example)"));
    EXPECT_EQ(code_of(found->response), 0);
    EXPECT_EQ(found->entries.size(), 1u);
    // TLS starts once
    const auto again = exchange(client, ldap::ExtendedRequest{std::string(ldap::START_TLS_OID), std::nullopt});
    EXPECT_TRUE(again->response.is<ldap::ExtendedResponse>());
    // 1 is operationsError, unlike the 52 of a server without a certificate.
    EXPECT_EQ(code_of(again->response), 1);
}

TEST_F(LdapEntraServiceTest, StartTlsWaitsForNoBindThatIsStillOpen) {
    test::TempDir files;
    const test::TestPki pki = test::make_test_pki("DNS:localhost,IP:127.0.0.1");
    config->cert_path = files.write("server.pem", pki.server_cert).string();
    config->pkey_path = files.write("server-key.pem", pki.server_key).string();
    // a handler that keeps the bind open
    class HoldingHandler : public AbstractAuthHandler {
    public:
        using AbstractAuthHandler::AbstractAuthHandler;
        // Keeping the replier without answering leaves the bind open for as long as the test
        // wants.
        void authenticate(const ReplierPtr& replier) override { held.push_back(replier); }
        std::vector<ReplierPtr> held;
    };
    auto holding = std::make_shared<HoldingHandler>(logger);
    config->port = test::free_tcp_port();
    // Built by hand because start() would pass the fixture's own handler, which answers at once.
    service = std::make_unique<LDAPEntraService>(io.get_executor(), config, holding, std::vector<std::string>{},
                                                 logger);
    service->start();
    LdapConnection& client = connect();
    auto bound = std::make_shared<Outcome>();
    // Sent without exchange(), which would wait for an answer that comes only after the handler is
    // released below.
    client.request(
        simple_bind("alice@corp.example", "pw"), {}, std::nullopt, [](const ldap::LdapMessage&) {},
        [bound](std::exception_ptr error, ldap::LdapMessage response) {
            bound->done = true;
            bound->error = std::move(error);
            bound->response = std::move(response);
        });
    // The bind must have reached the handler before StartTLS is sent, or nothing would be
    // outstanding on the server yet.
    test::run_until(io, [&] { return !holding->held.empty(); });
    ASSERT_EQ(holding->held.size(), 1u);
    const auto refused = exchange(client, ldap::ExtendedRequest{std::string(ldap::START_TLS_OID), std::nullopt});
    EXPECT_EQ(code_of(refused->response), 1);
    EXPECT_EQ(refused->response.as<ldap::ExtendedResponse>().result.diagnostic_message,
              "StartTLS while other operations are outstanding.");
    // The refused StartTLS must not have harmed the open bind: its answer still arrives on the
    // same connection, with code 0.
    holding->held[0]->send_accept_response();
    test::run_until(io, [&] { return bound->done; });
    EXPECT_EQ(code_of(bound->response), 0);
}

TEST_F(LdapEntraServiceTest, HostsOutsideTheWhitelistGetUnwillingToPerform) {
    // The list names another host only, so the loopback client is outside it.
    start({"10.9.9.9"});
    LdapConnection& client = connect();
    EXPECT_EQ(bind(client, "alice@corp.example", "pw"), 53);
    auto searched = exchange(client, search_of("dc=corp,dc=example", "(objectClass=*)"));
    // The refusal still has the type that ends a search, so the client can match it to its
    // request.
    EXPECT_TRUE(searched->response.is<ldap::SearchResultDone>());
    EXPECT_EQ(code_of(searched->response), 53);
    EXPECT_TRUE(handler->repliers.empty());
    EXPECT_EQ(fetches, 0);
    EXPECT_TRUE(logger->has(LogLevel::INFO, "Dropping packet from host: 127.0.0.1. Host not found in the hosts whitelist."));
}

TEST_F(LdapEntraServiceTest, WithoutTlsOffALoopbackAddressTheServerWarnsOnce) {
    test::TempDir files;
    const test::TestPki pki = test::make_test_pki("DNS:localhost,IP:127.0.0.1");
    const std::string warning_start = "The LDAP proxy server entra-ldap serves an Entra ID source on ";
    struct Row {
        const char* host;
        bool tls;
        int warnings;
    };
    // Only the last row has both conditions, an address beyond loopback and no certificate. It
    // must stay last, because the full warning is checked after the loop against the messages of
    // the final start.
    for (const Row row : {Row{"127.0.0.1", false, 0}, Row{"0.0.0.0", true, 0}, Row{"0.0.0.0", false, 1}}) {
        SCOPED_TRACE(std::string(row.host) + (row.tls ? " with TLS" : " without TLS"));
        if (service) service->stop();
        logger->clear();
        config->host = row.host;
        // Clears what the TLS row set, or the row after it would run with a certificate as well.
        config->cert_path.reset();
        config->pkey_path.reset();
        if (row.tls) {
            config->cert_path = files.write("server.pem", pki.server_cert).string();
            config->pkey_path = files.write("server-key.pem", pki.server_key).string();
        }
        start();
        int warnings = 0;
        // rfind with position 0 matches only at the start of the message, and each match adds one,
        // so a repeated warning would be counted twice.
        for (const auto& message : logger->messages()) warnings += message.rfind(warning_start, 0) == 0;
        EXPECT_EQ(warnings, row.warnings) << logger->dump();
    }
    EXPECT_TRUE(logger->has(LogLevel::WARNING, warning_start + "0.0.0.0:" + std::to_string(config->port) +
                                                   " without TLS: users' Entra ID passwords cross the network in "
                                                   "the clear. Set cert_path and pkey_path to offer StartTLS, or "
                                                   "listen on a loopback address."));
}

TEST_F(LdapEntraServiceTest, AClientThatNeverReadsIsDisconnectedOnceTooManyAnswersWait) {
    // about 1.3 MiB of entries per search of the whole tree
    snapshot = "dn: dc=corp,dc=example\nobjectClass: top\nobjectClass: domain\ndc: corp\n\n";
    for (int i = 0; i < 200; ++i) {
        snapshot += "dn: cn=user" + std::to_string(i) + ",dc=corp,dc=example\nobjectClass: person\ncn: user" +
                    std::to_string(i) + "\nsn: " + std::string(6500, 'x') + "\n\n";
    }
    config->allow_anonymous_bind = true;
    start();
    // 100 searches at once, about 130 MiB of answers, and nothing read
    asio::ip::tcp::socket raw(io);
    // Completes although the loop is not running: the system accepts the connection into the
    // listener's queue. A bare socket is used because LdapConnection would read the answers.
    raw.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), service->local_endpoint().port()));
    ldap::Bytes requests;
    for (int id = 1; id <= 100; ++id) {
        // Each request needs its own message ID, since all of them are outstanding on one
        // connection.
        const auto octets = ldap::encode({id, search_of("dc=corp,dc=example", "(objectClass=*)"), {}});
        requests.insert(requests.end(), octets.begin(), octets.end());
    }
    // A blocking write before the server reads anything; the requests are only a few kilobytes in
    // all and fit the socket buffers.
    asio::write(raw, asio::buffer(requests));
    const std::string warning =
        "Closing the connection with 127.0.0.1: more than 64 MiB of answers are waiting for it to read them.";
    // At about 1.3 MiB per search, the limit of 64 MiB is passed after some 50 of the 100
    // searches, which leaves room for what the socket buffers take up.
    test::run_until(io, [&] { return logger->has(LogLevel::WARNING, warning); });
    EXPECT_TRUE(logger->has(LogLevel::WARNING, warning)) << logger->dump();
    // The searches share one snapshot, so the waiting memory comes from the answers and not from
    // repeated fetches.
    EXPECT_EQ(fetches, 1);
    // the server goes on serving others
    LdapConnection& other = connect();
    // A search for a single entry on a new connection, so its answer is small and is read
    // normally.
    EXPECT_EQ(code_of(exchange(other, search_of("cn=user7,dc=corp,dc=example", "(objectClass=*)"))->response), 0);
}

}  // namespace
}  // namespace korvel
