// The asynchronous LDAP client against a scripted directory over real
// loopback sockets, plain, StartTLS and LDAPS.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exceptions/connection_failure.hpp"
#include "exceptions/ldap_result_error.hpp"
#include "net/ca_cert_loader.hpp"
#include "net/ldap_connection.hpp"
#include "net/ldap_sync_connection.hpp"
#include "net/tls_context_builders.hpp"
#include "support/run_until.hpp"
#include "support/scripted_ldap_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ScriptedLdapServer;
using test::ScriptedReply;

ldap::LdapMessage bind_response(std::int32_t id, std::int32_t code = 0, std::string diagnostic = {}) {
    return {id, ldap::BindResponse{{code, "", std::move(diagnostic), std::nullopt}, std::nullopt}, {}};
}

ldap::LdapMessage entry(std::int32_t id, const std::string& dn) {
    return {id, ldap::SearchResultEntry{dn, {{"mail", {dn + "@example.test"}}}}, {}};
}

ldap::LdapMessage search_done(std::int32_t id, std::int32_t code = 0) {
    return {id, ldap::SearchResultDone{{code, "", "", std::nullopt}}, {}};
}

ScriptedReply reply(std::vector<ldap::LdapMessage> messages, bool close_after = false) {
    ScriptedReply scripted;
    for (const auto& message : messages) scripted.pieces.push_back(test::encoded(message));
    scripted.close_after = close_after;
    return scripted;
}

/// Answers binds with success and searches with two entries and a done.
ScriptedReply ordinary_directory(const ldap::LdapMessage& request, std::size_t) {
    const auto id = request.message_id;
    if (request.is<ldap::BindRequest>()) return reply({bind_response(id)});
    if (request.is<ldap::SearchRequest>()) {
        return reply({entry(id, "uid=a,dc=test"), entry(id, "uid=b,dc=test"), search_done(id)});
    }
    if (request.is<ldap::ExtendedRequest>()) {
        ScriptedReply upgrade = reply({{id, ldap::ExtendedResponse{{0, "", "", std::nullopt}, {}, {}}, {}}});
        upgrade.start_tls_after = true;
        return upgrade;
    }
    return {};
}

ldap::ProtocolOp bind(const std::string& name = "cn=admin,dc=test") {
    return ldap::BindRequest{3, name, ldap::SimpleAuthentication{"secret"}};
}

ldap::SearchRequest search() {
    ldap::SearchRequest request;
    request.base_object = "dc=test";
    request.scope = ldap::SearchScope::WholeSubtree;
    return request;
}

/// The certificates of a PEM text.
CaCertList certs_of(const std::string& pem) {
    test::TempDir dir;
    return load_certs_from_file(dir.write("ca.pem", pem).string());
}

/// The outcome of one request.
struct Outcome {
    bool done = false;
    std::exception_ptr error;
    ldap::LdapMessage response;
    std::vector<ldap::LdapMessage> earlier;
};

class LdapConnectionTest : public ::testing::Test {
protected:
    std::unique_ptr<LdapConnection> open(std::uint16_t port, LdapTransport transport = LdapTransport::plain,
                                         std::shared_ptr<TlsContext> tls = nullptr) {
        LdapConnection::Options options;
        options.host = "127.0.0.1";
        options.port = port;
        options.transport = transport;
        options.tls = std::move(tls);
        options.connect_timeout = 5s;
        auto connection = std::make_unique<LdapConnection>(io.get_executor(), options);
        connection->set_close_handler([this](std::exception_ptr reason) {
            closed = true;
            close_reason = std::move(reason);
        });
        return connection;
    }

    std::exception_ptr connect(LdapConnection& connection) {
        bool done = false;
        std::exception_ptr error;
        connection.connect([&](std::exception_ptr e) {
            error = std::move(e);
            done = true;
        });
        test::run_until(io, [&] { return done; });
        EXPECT_TRUE(done);
        return error;
    }

    std::shared_ptr<Outcome> send(LdapConnection& connection, ldap::ProtocolOp op,
                                  std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                  std::vector<ldap::Control> controls = {}) {
        auto outcome = std::make_shared<Outcome>();
        connection.request(
            std::move(op), std::move(controls), limit,
            [outcome](const ldap::LdapMessage& message) { outcome->earlier.push_back(message); },
            [outcome](std::exception_ptr error, ldap::LdapMessage response) {
                outcome->done = true;
                outcome->error = std::move(error);
                outcome->response = std::move(response);
            });
        return outcome;
    }

    void wait(const std::shared_ptr<Outcome>& outcome) {
        test::run_until(io, [&] { return outcome->done; });
        ASSERT_TRUE(outcome->done);
    }

    asio::io_context io;
    bool closed = false;
    std::exception_ptr close_reason;
};

template <typename Error>
bool is(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const Error&) {
        return true;
    } catch (...) {
    }
    return false;
}

std::string message_of(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

TEST_F(LdapConnectionTest, OutstandingRequestsAreMatchedByMessageIdWithTheirEntriesAndControls) {
    // the search is answered before the bind that was sent first
    std::vector<ldap::LdapMessage> held_bind;
    ScriptedLdapServer server(io, [&](const ldap::LdapMessage& request, std::size_t) -> ScriptedReply {
        if (request.is<ldap::BindRequest>()) {
            held_bind.push_back(bind_response(request.message_id, 49, "bad password"));
            return {};
        }
        const auto id = request.message_id;
        ldap::LdapMessage done = search_done(id);
        done.controls.push_back({"1.2.840.113556.1.4.319", false, std::string("\x30\x05\x02\x01\x00\x04\x00", 7)});
        ScriptedReply answer = reply({entry(id, "uid=a,dc=test"),
                                      {id, ldap::SearchResultReference{{"ldap://other/dc=test"}}, {}},
                                      entry(id, "uid=b,dc=test"), done, held_bind.front()});
        return answer;
    });
    auto connection = open(server.port());
    ASSERT_EQ(connect(*connection), nullptr);
    auto bound = send(*connection, bind());
    auto searched = send(*connection, search(), std::nullopt, {{"1.2.840.113556.1.4.319", true, "request"}});
    wait(searched);
    wait(bound);

    ASSERT_EQ(searched->error, nullptr);
    ASSERT_EQ(searched->earlier.size(), 3u);
    EXPECT_EQ(searched->earlier[0].as<ldap::SearchResultEntry>().object_name, "uid=a,dc=test");
    EXPECT_TRUE(searched->earlier[1].is<ldap::SearchResultReference>());
    EXPECT_EQ(searched->earlier[2].as<ldap::SearchResultEntry>().object_name, "uid=b,dc=test");
    ASSERT_EQ(searched->response.controls.size(), 1u);
    EXPECT_EQ(searched->response.controls[0].control_type, "1.2.840.113556.1.4.319");

    ASSERT_EQ(bound->error, nullptr);
    EXPECT_EQ(bound->response.as<ldap::BindResponse>().result.result_code, 49);
    EXPECT_EQ(bound->response.as<ldap::BindResponse>().result.diagnostic_message, "bad password");

    // the request's control reached the directory
    ASSERT_EQ(server.received().size(), 2u);
    ASSERT_EQ(server.received()[1].message.controls.size(), 1u);
    EXPECT_TRUE(server.received()[1].message.controls[0].criticality);
    EXPECT_EQ(connection->outstanding(), 0u);
}

TEST_F(LdapConnectionTest, TheSearchHelperCollectsEntriesReferencesAndTheResult) {
    ScriptedLdapServer server(io, ordinary_directory);
    auto connection = open(server.port());
    ASSERT_EQ(connect(*connection), nullptr);
    bool done = false;
    LdapSearchResult result;
    connection->search(search(), {}, 5s,
                       [&](std::exception_ptr error, LdapSearchResult r) {
                           EXPECT_EQ(error, nullptr);
                           result = std::move(r);
                           done = true;
                       });
    test::run_until(io, [&] { return done; });
    ASSERT_EQ(result.entries.size(), 2u);
    EXPECT_EQ(result.entries[1].object_name, "uid=b,dc=test");
    EXPECT_EQ(result.result.result_code, 0);
}

// A directory that breaks the protocol fails every waiting request with a
// clear error and ends the connection; nothing else is disturbed.
struct BadAnswer {
    const char* name;
    std::function<ScriptedReply(std::int32_t id)> answer;
    bool connection_failure;  ///< else a protocol error
    const char* message_part;
};

class LdapConnectionBadAnswerTest : public LdapConnectionTest, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(LdapConnectionBadAnswerTest, FailsEveryWaitingRequestAndEndsTheConnection) {
    const BadAnswer& bad = GetParam();
    ScriptedLdapServer server(io, [&](const ldap::LdapMessage& request, std::size_t index) -> ScriptedReply {
        // the first request (a bind) stays unanswered; the second gets the bad answer
        if (index == 0) return {};
        return bad.answer(request.message_id);
    });
    auto connection = open(server.port());
    ASSERT_EQ(connect(*connection), nullptr);
    auto first = send(*connection, bind());
    auto second = send(*connection, search());
    wait(first);
    wait(second);
    for (const auto& outcome : {first, second}) {
        ASSERT_NE(outcome->error, nullptr);
        if (bad.connection_failure) {
            EXPECT_TRUE(is<ConnectionFailure>(outcome->error)) << message_of(outcome->error);
        } else {
            EXPECT_TRUE(is<LdapProtocolError>(outcome->error)) << message_of(outcome->error);
        }
        EXPECT_NE(message_of(outcome->error).find(bad.message_part), std::string::npos)
            << message_of(outcome->error);
    }
    test::run_until(io, [&] { return closed; });
    EXPECT_TRUE(closed);
    EXPECT_NE(close_reason, nullptr);
    EXPECT_FALSE(connection->is_open());
}

ldap::Bytes truncated(const ldap::LdapMessage& message, std::size_t keep) {
    ldap::Bytes octets = test::encoded(message);
    octets.resize(keep);
    return octets;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LdapConnectionBadAnswerTest,
    ::testing::Values(
        BadAnswer{"ClosedMidMessage",
                  [](std::int32_t id) {
                      return ScriptedReply{{truncated(search_done(id), 6)}, true};
                  },
                  true, "in the middle of a message"},
        BadAnswer{"ClosedWithRequestsWaiting", [](std::int32_t) { return ScriptedReply{{}, true}; }, true,
                  "closed the connection"},
        BadAnswer{"UnknownMessageId", [](std::int32_t id) { return reply({search_done(id + 100)}); }, false,
                  "no request is waiting"},
        BadAnswer{"WrongResponseType", [](std::int32_t id) { return reply({bind_response(id)}); }, false,
                  "with a BindResponse"},
        BadAnswer{"Undecodable",
                  [](std::int32_t) {
                      return ScriptedReply{{ldap::Bytes{0x30, 0x05, 0x02, 0x01, 0x07, 0x66, 0x00}}};
                  },
                  false, "cannot be read"},
        BadAnswer{"Oversized",
                  [](std::int32_t) {
                      // announces 256 MiB
                      return ScriptedReply{{ldap::Bytes{0x30, 0x84, 0x10, 0x00, 0x00, 0x00, 0x02, 0x01}}};
                  },
                  false, "cannot be read"},
        BadAnswer{"NoticeOfDisconnection",
                  [](std::int32_t) {
                      return reply({{0,
                                     ldap::ExtendedResponse{{52, "", "server shutting down", std::nullopt},
                                                            std::string(ldap::NOTICE_OF_DISCONNECTION_OID),
                                                            std::nullopt},
                                     {}}});
                  },
                  true, "server shutting down"}),
    [](const ::testing::TestParamInfo<BadAnswer>& info) { return std::string(info.param.name); });

TEST_F(LdapConnectionTest, ARequestPastItsTimeLimitIsAbandonedAndItsLateAnswerDropped) {
    std::optional<std::int32_t> late_id;
    ScriptedLdapServer server(io, [&](const ldap::LdapMessage& request, std::size_t index) -> ScriptedReply {
        if (index == 0) {
            late_id = request.message_id;
            return {};  // no answer in time
        }
        if (request.is<ldap::AbandonRequest>()) return {};
        // the late answer to the first request comes before this one's
        return reply({bind_response(*late_id), bind_response(request.message_id)});
    });
    auto connection = open(server.port());
    ASSERT_EQ(connect(*connection), nullptr);
    auto slow = send(*connection, bind(), 200ms);
    wait(slow);
    ASSERT_TRUE(is<LdapTimeoutError>(slow->error));
    EXPECT_TRUE(is<ConnectionFailure>(slow->error));
    EXPECT_EQ(message_of(slow->error), "LDAP: The directory did not answer within 0.2 s.");

    auto next = send(*connection, bind());
    wait(next);
    EXPECT_EQ(next->error, nullptr);
    EXPECT_TRUE(connection->is_open());
    ASSERT_GE(server.received().size(), 2u);
    EXPECT_EQ(server.received()[1].message.as<ldap::AbandonRequest>().message_id, *late_id);
}

TEST_F(LdapConnectionTest, UnbindGoesLastAndClosesTheConnectionCleanlyEvenWhenTheObjectGoes) {
    ScriptedLdapServer server(io, ordinary_directory);
    auto connection = open(server.port());
    ASSERT_EQ(connect(*connection), nullptr);
    auto bound = send(*connection, bind());
    wait(bound);
    connection->unbind();
    connection.reset();
    test::run_until(io, [&] { return server.closed_by_peer() == 1; });
    ASSERT_EQ(server.closed_by_peer(), 1u);
    ASSERT_EQ(server.received().size(), 2u);
    EXPECT_TRUE(server.received()[1].message.is<ldap::UnbindRequest>());
    EXPECT_FALSE(closed);  // gone objects hear nothing
}

TEST_F(LdapConnectionTest, ConnectFailuresAreConnectionFailures) {
    std::uint16_t port;
    {
        ScriptedLdapServer gone(io, ordinary_directory);
        port = gone.port();
    }
    auto connection = open(port);
    const auto error = connect(*connection);
    EXPECT_TRUE(is<ConnectionFailure>(error)) << message_of(error);
    EXPECT_NE(message_of(error).find("Could not connect to 127.0.0.1:" + std::to_string(port)), std::string::npos);
    EXPECT_FALSE(closed);  // never connected: nothing was lost
}

class LdapConnectionTlsTest : public LdapConnectionTest {
protected:
    LdapConnectionTlsTest() : pki(test::make_test_pki("DNS:ldap.example.test,IP:127.0.0.1")) {}

    std::shared_ptr<TlsContext> client_tls(const std::string& expected_name) {
        return build_client_ssl_context_with_hostname_verification(expected_name, certs_of(pki.ca_cert));
    }

    test::TestPki pki;
};

TEST_F(LdapConnectionTlsTest, StartTlsComesFirstAndLaterRequestsGoOverTls) {
    ScriptedLdapServer server(io, ordinary_directory, test::server_tls_context(pki));
    auto connection = open(server.port(), LdapTransport::starttls, client_tls("ldap.example.test"));
    ASSERT_EQ(connect(*connection), nullptr);
    // sent at once: it waits for the upgrade
    auto bound = send(*connection, bind());
    wait(bound);
    ASSERT_EQ(bound->error, nullptr) << message_of(bound->error);
    EXPECT_TRUE(connection->tls_active());
    ASSERT_EQ(server.received().size(), 2u);
    EXPECT_EQ(server.received()[0].message.as<ldap::ExtendedRequest>().request_name, ldap::START_TLS_OID);
    EXPECT_FALSE(server.received()[0].over_tls);
    EXPECT_TRUE(server.received()[1].over_tls);
}

TEST_F(LdapConnectionTlsTest, ARefusedStartTlsFailsTheWaitingRequestsAndSendsNothingInTheClear) {
    ScriptedLdapServer server(io, [](const ldap::LdapMessage& request, std::size_t) {
        return reply({{request.message_id,
                       ldap::ExtendedResponse{{2, "", "unsupported extended operation", std::nullopt}, {}, {}},
                       {}}});
    });
    auto connection = open(server.port(), LdapTransport::starttls, client_tls("ldap.example.test"));
    ASSERT_EQ(connect(*connection), nullptr);
    auto bound = send(*connection, bind());
    wait(bound);
    ASSERT_TRUE(is<LdapResultError>(bound->error)) << message_of(bound->error);
    EXPECT_EQ(message_of(bound->error), "unsupported extended operation");
    EXPECT_EQ(server.received().size(), 1u);
    EXPECT_FALSE(connection->is_open());
}

struct TlsCase {
    const char* name;
    LdapTransport transport;
    const char* expected_name;
    bool trusted;
    bool succeeds;
};

class LdapConnectionTlsCaseTest : public LdapConnectionTlsTest, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(LdapConnectionTlsCaseTest, ChecksTheChainAndTheName) {
    const TlsCase& c = GetParam();
    ScriptedLdapServer server(io, ordinary_directory, test::server_tls_context(pki),
                              c.transport == LdapTransport::ssl);
    auto tls = c.trusted ? client_tls(c.expected_name)
                         : build_client_ssl_context_with_hostname_verification(
                               c.expected_name, certs_of(test::make_test_pki("DNS:other").ca_cert));
    auto connection = open(server.port(), c.transport, tls);
    const auto connected = connect(*connection);
    auto bound = send(*connection, bind());
    wait(bound);
    if (c.succeeds) {
        EXPECT_EQ(connected, nullptr);
        EXPECT_EQ(bound->error, nullptr) << message_of(bound->error);
        return;
    }
    const auto& error = c.transport == LdapTransport::ssl ? connected : bound->error;
    EXPECT_TRUE(is<TlsFailure>(error)) << message_of(error);
    EXPECT_NE(message_of(error).find("certificate verify failed"), std::string::npos) << message_of(error);
    // nothing but StartTLS went to the directory
    for (const auto& received : server.received()) EXPECT_FALSE(received.message.is<ldap::BindRequest>());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LdapConnectionTlsCaseTest,
    ::testing::Values(TlsCase{"LdapsByName", LdapTransport::ssl, "ldap.example.test", true, true},
                      TlsCase{"LdapsByAddress", LdapTransport::ssl, "127.0.0.1", true, true},
                      TlsCase{"LdapsWrongName", LdapTransport::ssl, "other.example.test", true, false},
                      TlsCase{"LdapsUntrusted", LdapTransport::ssl, "ldap.example.test", false, false},
                      TlsCase{"StartTlsWrongName", LdapTransport::starttls, "other.example.test", true, false},
                      TlsCase{"StartTlsUntrusted", LdapTransport::starttls, "ldap.example.test", false, false}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

TEST(LdapSyncConnectionTest, DrivesItsOwnLoopForEachCall) {
    asio::io_context server_io;
    ScriptedLdapServer server(server_io, ordinary_directory);
    std::atomic<bool> stop{false};
    std::thread directory([&] {
        while (!stop) server_io.run_for(10ms);
    });

    LdapConnection::Options options;
    options.host = "127.0.0.1";
    options.port = server.port();
    {
        LdapSyncConnection connection(options);
        connection.connect();
        EXPECT_EQ(connection.bind_simple("cn=admin,dc=test", "secret", 5s).result_code, 0);
        const LdapSearchResult result = connection.search(search());
        EXPECT_EQ(result.entries.size(), 2u);
        connection.unbind();
        EXPECT_FALSE(connection.is_open());
    }
    options.port = 1;  // nothing listens there
    LdapSyncConnection refused(options);
    EXPECT_THROW(refused.connect(), ConnectionFailure);
    stop = true;
    directory.join();
}

}  // namespace
}  // namespace korvel
