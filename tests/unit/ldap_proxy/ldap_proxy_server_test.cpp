// The LDAP proxy as its clients see it: the listener service accepts real
// loopback connections, each gets its own proxy and its own upstream
// connection to a scripted directory, and a fake second factor answers the
// binds the directory accepted. Everything runs on the test's io_context.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "config/model/ldap_auth_source_config.hpp"
#include "config/model/ldap_proxy_server_config.hpp"
#include "exceptions/base_error.hpp"
#include "ldap_proxy/ldap_replier.hpp"
#include "ldap_proxy/ldap_service.hpp"
#include "net/ldap_connection.hpp"
#include "proto/ldap/ldap_frame_reader.hpp"
#include "proto/ldap/ldap_message.hpp"
#include "support/capturing_logger.hpp"
#include "support/ports.hpp"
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
using tcp = asio::ip::tcp;

// Both OIDs serve as opaque values here. The paged control is checked for passing through the
// proxy unchanged, and no test pages through results. The other names an extended request that is
// refused before it is forwarded.
constexpr const char* PAGED_OID = "1.2.840.113556.1.4.319";
constexpr const char* WHO_AM_I_OID = "1.3.6.1.4.1.4203.1.11.3";

// The matched DN stays empty and no referral is set. Tests that compare a whole LdapResult or
// LdapMessage therefore also assert that the proxy added neither, not just that the code and text
// agree.
ldap::LdapResult result(std::int32_t code, std::string diagnostic = {}) {
    return {code, "", std::move(diagnostic), std::nullopt};
}

/// The messages in one write (written apart, the later ones would wait for
/// the peer's delayed acknowledgement).
ScriptedReply reply(std::vector<ldap::LdapMessage> messages, bool close_after = false) {
    // All the encoded messages are joined into a single piece, in the order given. An empty list
    // still yields one piece of zero octets, which differs from the reply without pieces that
    // directory() returns when it wants to stay silent.
    ScriptedReply scripted;
    ldap::Bytes piece;
    for (const auto& message : messages) {
        const ldap::Bytes octets = test::encoded(message);
        piece.insert(piece.end(), octets.begin(), octets.end());
    }
    scripted.pieces.push_back(std::move(piece));
    scripted.close_after = close_after;
    return scripted;
}

ldap::ProtocolOp simple_bind(std::string name, std::string password) {
    return ldap::BindRequest{3, std::move(name), ldap::SimpleAuthentication{std::move(password)}};
}

// The request that tests use as a probe. It needs no setup, the directory answers it at once, and
// its "CompareRequest" line in the upstream list marks the point by which earlier traffic must
// have arrived.
ldap::ProtocolOp compare() { return ldap::CompareRequest{"uid=alice,ou=people,dc=test", "mail", "a@test"}; }

// Base and scope are set and the other fields keep their defaults. The scripted directory looks at
// the base alone, so the base decides whether a search is answered.
ldap::SearchRequest search(std::string base) {
    ldap::SearchRequest request;
    request.base_object = std::move(base);
    request.scope = ldap::SearchScope::WholeSubtree;
    return request;
}

/// One line per request the directory received, for readable comparisons:
/// "bind NAME:PASSWORD", "search BASE", "abandon ID", "unbind", or the
/// operation's name.
std::string describe(const ldap::LdapMessage& message) {
    // An anonymous bind comes out as "bind :", because both name and password are empty. The
    // expected lists use that line to recognise the proxy resetting a directory session. A bind
    // without a simple password shows "<sasl>" in its place.
    if (message.is<ldap::BindRequest>()) {
        const auto& bind = message.as<ldap::BindRequest>();
        const auto* simple = std::get_if<ldap::SimpleAuthentication>(&bind.authentication);
        return "bind " + bind.name + ":" + (simple ? simple->password : std::string("<sasl>"));
    }
    if (message.is<ldap::SearchRequest>()) return "search " + message.as<ldap::SearchRequest>().base_object;
    if (message.is<ldap::AbandonRequest>()) {
        return "abandon " + std::to_string(message.as<ldap::AbandonRequest>().message_id);
    }
    if (message.is<ldap::UnbindRequest>()) return "unbind";
    return std::string(ldap::operation_name(message.op));
}

/// A second factor that records the repliers it is given and answers as told:
/// at once (accept or reject), or not until the test answers.
class FakeAuthHandler : public AbstractAuthHandler {
public:
    // HOLD is what lets a test freeze a bind between the directory's acceptance and the client's
    // answer. The test then sends an answer itself through the stored replier.
    enum class Decision { HOLD, ACCEPT, REJECT };

    explicit FakeAuthHandler(LoggerPtr logger) : AbstractAuthHandler(std::move(logger)) {}

    // The replier is stored before any answer is sent, so a test can inspect it whatever the
    // decision. ACCEPT and REJECT answer inside this very call, so the proxy has to cope with an
    // answer arriving before authenticate() returns. HOLD returns with nothing sent.
    void authenticate(const ReplierPtr& replier) override {
        auto ldap_replier = std::dynamic_pointer_cast<LdapReplier>(replier);
        EXPECT_NE(ldap_replier, nullptr) << "the LDAP proxy hands over an LdapReplier";
        repliers.push_back(ldap_replier);
        if (decision == Decision::ACCEPT) replier->send_accept_response();
        if (decision == Decision::REJECT) replier->send_reject_response();
    }

    Decision decision = Decision::ACCEPT;
    // Shared ownership keeps a replier usable after its client has disconnected. The tests of late
    // answers depend on that.
    std::vector<std::shared_ptr<LdapReplier>> repliers;
};

/// The outcome of one request of a client.
struct Outcome {
    // Set on failure as well as on success, so a finished request says nothing about its result.
    // Look at error before reading response, which stays default-constructed until the final
    // callback fills it.
    bool done = false;
    std::exception_ptr error;
    ldap::LdapMessage response;
    // Messages that came before the final one, such as the entries of a search. A search that
    // finds one user ends with one element here and the SearchResultDone in response.
    std::vector<ldap::LdapMessage> earlier;
};

/// A client connection of our own over a plain socket, for what an
/// LdapConnection would not send or would not show: exact message IDs,
/// bytes that are no LDAP, unsolicited notices, the end of the stream.
class RawClient {
public:
    // The connect blocks, yet it needs no turn of the io_context: the kernel completes the
    // handshake for a listening socket before the proxy accepts it. The read is armed at once, but
    // its handler cannot run until a test drives the loop.
    RawClient(asio::io_context& io, std::uint16_t port) : state_(std::make_shared<State>(io)) {
        state_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        read(state_);
    }
    // Closing the socket cancels the outstanding read. That handler still holds the shared State,
    // so the buffer it was given outlives this object until the handler has run or been destroyed.
    ~RawClient() {
        boost::system::error_code ignored;
        state_->socket.close(ignored);
    }

    /// Written at once, before the loop runs again.
    void write(const ldap::Bytes& octets) { asio::write(state_->socket, asio::buffer(octets)); }
    void write(const ldap::LdapMessage& message) { write(ldap::encode(message)); }

    const std::vector<ldap::LdapMessage>& received() const { return state_->received; }
    /// The proxy closed the connection.
    bool ended() const { return state_->ended; }
    /// The octets that came could not be read as LDAP.
    bool unreadable() const { return state_->unreadable; }

private:
    // Kept apart from RawClient and held by shared_ptr because a pending read refers to the socket
    // and the buffer. Putting these fields directly into RawClient would leave that read with
    // dangling memory once the client goes out of scope.
    struct State {
        explicit State(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        ldap::LdapFrameReader frames;
        std::array<std::uint8_t, 4096> buffer{};
        std::vector<ldap::LdapMessage> received;
        bool ended = false;
        bool unreadable = false;
    };

    // Reads in a chain: each completion feeds the octets to the frame reader, takes out the frames
    // that are whole, and arms the next read. A message split over two reads stays in the frame
    // reader until the rest arrives, and two messages in one read are both taken by the inner
    // loop.
    static void read(const std::shared_ptr<State>& state) {
        state->socket.async_read_some(asio::buffer(state->buffer),
                                      [state](const boost::system::error_code& ec, std::size_t n) {
                                          // Any error ends the chain, not just a clean end of
                                          // stream, so a reset by the proxy also counts as ended.
                                          // No new read is armed after this.
                                          if (ec) {
                                              state->ended = true;
                                              return;
                                          }
                                          try {
                                              state->frames.feed({state->buffer.data(), n});
                                              while (auto frame = state->frames.next()) {
                                                  state->received.push_back(ldap::decode(*frame));
                                              }
                                          } catch (const ldap::BerError&) {
                                              // The exception must stop here, since one leaving a
                                              // handler would come out of the io_context's run
                                              // call and into the test. Reading goes on afterwards
                                              // so that the end of the connection is still
                                              // noticed, and messages decoded earlier stay in
                                              // received.
                                              state->unreadable = true;
                                          }
                                          read(state);
                                      });
    }

    std::shared_ptr<State> state_;
};

class LdapProxyServerTest : public ::testing::Test {
protected:
    // Sets defaults that a test may still change through the shared source and config pointers.
    // Changes belong before start_proxy(), which hands the config to the service. The upstream
    // server already exists when this body runs, so its port can be read here.
    LdapProxyServerTest() {
        source->name = "directory";
        source->host = "127.0.0.1";
        source->port = upstream.port();
        source->timeout = 5;
        source->search_dn = "dc=test";
        source->username_attribute = "uid";
        // Written in mixed case on purpose for the bind cases: they log in as
        // "cn=reader,ou=service,dc=test" and as "CN=READER,OU=SERVICE,DC=TEST", and both have to
        // be recognised as this user.
        source->access_user_dn = "cn=Reader,ou=Service,dc=Test";
        source->access_user_password = "reader-pw";

        config->type = ProxyType::LDAP;
        config->name = "ldap-proxy";
        config->host = "127.0.0.1";
        config->auth_sources = {source};
    }

    // Clients go first and the service is stopped next, while the io_context, the upstream server
    // and the logger are still alive. A test may end without having started a proxy, hence the
    // null check.
    ~LdapProxyServerTest() override {
        clients.clear();
        if (service) service->stop();
    }

    /// What `special` answers; else binds succeed (with the code of
    /// `bind_codes` for a listed name), searches find one entry per value of
    /// `found`, other requests succeed; searches below "ou=slow" are never
    /// answered.
    ScriptedReply directory(const ldap::LdapMessage& request) {
        // The override comes first and may decline by returning nullopt, which falls through to
        // the standard answers. A test can thus script one kind of request and leave the others
        // alone.
        if (special) {
            if (auto answer = special(request)) return *answer;
        }
        const auto id = request.message_id;
        if (request.is<ldap::BindRequest>()) {
            const auto& name = request.as<ldap::BindRequest>().name;
            // The name is matched exactly, letter case included. After a refused bind as
            // "uid=alice,ou=people,dc=test", an anonymous bind with the empty name is not listed
            // and so still succeeds.
            const auto code = bind_codes.find(name);
            if (code == bind_codes.end()) return reply({{id, ldap::BindResponse{result(0), std::nullopt}, {}}});
            return reply({{id, ldap::BindResponse{result(code->second.first, code->second.second), std::nullopt}, {}}});
        }
        if (request.is<ldap::SearchRequest>()) {
            // A reply with no pieces means that nothing is written, so the search stays open. This
            // is what gives the abandon test a request that is still running.
            if (request.as<ldap::SearchRequest>().base_object.find("ou=slow") != std::string::npos) return {};
            std::vector<ldap::LdapMessage> messages;
            // Each value becomes an entry named from it, for example "alice" gives
            // "uid=alice,dc=test" with uid "alice". With found empty, the reply consists of the
            // SearchResultDone alone, still with code 0: no match is a success in LDAP.
            for (const auto& value : found) {
                messages.push_back({id, ldap::SearchResultEntry{"uid=" + value + ",dc=test", {{"uid", {value}}}}, {}});
            }
            messages.push_back({id, ldap::SearchResultDone{result(0)}, {}});
            return reply(messages);
        }
        if (request.is<ldap::ExtendedRequest>() &&
            request.as<ldap::ExtendedRequest>().request_name == ldap::START_TLS_OID) {
            // The success answer itself has to leave in the clear, because the client starts its
            // handshake after reading it. Hence the switch to TLS is marked to follow the reply.
            ScriptedReply upgrade = reply({{id, ldap::ExtendedResponse{result(0), std::nullopt, std::nullopt}, {}}});
            upgrade.start_tls_after = true;
            return upgrade;
        }
        // Picks the response type that belongs to the request. A request that LDAP leaves
        // unanswered, such as an unbind or an abandon, gets the empty reply below.
        if (auto answer = ldap::result_response_for(request.op, result(0))) return reply({{id, *answer, {}}});
        return {};
    }

    // Call this after all changes to source, config and handler, and before connecting a client.
    // The default empty whitelist lets the loopback clients in, while a list with entries
    // restricts access to the addresses in it.
    void start_proxy(std::vector<std::string> whitelist = {}, bool dev_debug = false) {
        config->port = test::free_tcp_port();
        service = std::make_unique<LDAPService>(io.get_executor(), config, handler, std::move(whitelist), logger,
                                                dev_debug);
        service->start();
    }

    // Asks the running service for its bound endpoint, so it must not be called before
    // start_proxy(): service is null until then.
    std::uint16_t proxy_port() const { return service->local_endpoint().port(); }

    /// A connected client; `closed` learns when the proxy ends it.
    LdapConnection& connect_client(std::shared_ptr<bool> closed = std::make_shared<bool>(false)) {
        // Connects through the event loop and returns when the client is ready. The proxy accepts
        // on the same loop, so waiting without running it would never finish.
        LdapConnection::Options options;
        options.host = "127.0.0.1";
        options.port = proxy_port();
        options.connect_timeout = 5s;
        // The clients are held by unique_ptr so that the reference returned here stays valid when
        // a later connect_client() makes the vector grow.
        clients.push_back(std::make_unique<LdapConnection>(io.get_executor(), options));
        LdapConnection& client = *clients.back();
        // The flag is captured as a shared_ptr by value. The close may be reported after this
        // function has returned, even during teardown, and the flag must still exist then.
        client.set_close_handler([closed](std::exception_ptr) { *closed = true; });
        bool done = false;
        std::exception_ptr error;
        client.connect([&](std::exception_ptr e) {
            error = std::move(e);
            done = true;
        });
        test::run_until(io, [&] { return done; });
        EXPECT_TRUE(done);
        EXPECT_EQ(error, nullptr) << render_error(error);
        return client;
    }

    // Starts the request and returns without running the loop, so several calls in a row queue up
    // their requests before the proxy sees any. The callbacks share ownership of the outcome,
    // which lets a caller ignore the return value.
    std::shared_ptr<Outcome> send(LdapConnection& client, ldap::ProtocolOp op, std::vector<ldap::Control> controls = {}) {
        auto outcome = std::make_shared<Outcome>();
        client.request(
            std::move(op), std::move(controls), std::nullopt,
            [outcome](const ldap::LdapMessage& message) { outcome->earlier.push_back(message); },
            [outcome](std::exception_ptr error, ldap::LdapMessage response) {
                outcome->done = true;
                outcome->error = std::move(error);
                outcome->response = std::move(response);
            });
        return outcome;
    }

    /// Sends and waits for the final answer, which must be a result.
    std::shared_ptr<Outcome> exchange(LdapConnection& client, ldap::ProtocolOp op,
                                      std::vector<ldap::Control> controls = {}) {
        // Checks for transport success only: an LDAP refusal is a response like any other and
        // leaves error null. Tests that expect a broken connection use send() instead.
        auto outcome = send(client, std::move(op), std::move(controls));
        wait(outcome);
        EXPECT_EQ(outcome->error, nullptr) << render_error(outcome->error) << "\n" << logger->dump();
        return outcome;
    }

    void wait(const std::shared_ptr<Outcome>& outcome) {
        test::run_until(io, [&] { return outcome->done; });
        EXPECT_TRUE(outcome->done) << logger->dump();
    }

    template <typename Done>
    void run_until(Done done) {
        test::run_until(io, done);
    }

    /// Lets the loop run a while, for what must not happen.
    void settle(std::chrono::milliseconds time = 100ms) {
        // An io_context that ran out of work or was stopped stays in that state, and run_for()
        // would then return at once. Without the restart, the checks that something did not happen
        // would pass because nothing had run.
        io.restart();
        io.run_for(time);
    }

    // Lists requests in the order in which the directory received them, over all its connections
    // together. With one client that is the order within the session. With several, the sessions
    // may interleave.
    std::vector<std::string> upstream_requests() const {
        std::vector<std::string> lines;
        for (const auto& received : upstream.received()) lines.push_back(describe(received.message));
        return lines;
    }

    // Works for any operation that carries a result, whatever its type. Operations without one,
    // such as a search entry, give -1, which no expected code in these tests equals, so a response
    // of the wrong kind fails the comparison.
    static std::int32_t code_of(const ldap::LdapMessage& response) {
        std::int32_t code = -1;
        std::visit(
            [&code](const auto& op) {
                if constexpr (requires { op.result.result_code; }) code = op.result.result_code;
            },
            response.op);
        return code;
    }

    // Members are built in this order and destroyed in reverse. The loop comes first because the
    // upstream server, the service and the clients all use it, so it must be the last to go. The
    // logger has to precede the handler, which receives it on construction.
    asio::io_context io;
    std::shared_ptr<test::CapturingLogger> logger = std::make_shared<test::CapturingLogger>();
    std::map<std::string, std::pair<std::int32_t, std::string>> bind_codes;
    std::vector<std::string> found = {"alice"};
    // Empty unless a test sets it. It is declared ahead of upstream, along with bind_codes and
    // found, because the server's callback reads all three through directory().
    std::function<std::optional<ScriptedReply>(const ldap::LdapMessage&)> special;
    ScriptedLdapServer upstream{io, [this](const ldap::LdapMessage& request, std::size_t) { return directory(request); }};
    std::shared_ptr<LdapAuthSourceConfig> source = std::make_shared<LdapAuthSourceConfig>();
    std::shared_ptr<LdapProxyServerConfig> config = std::make_shared<LdapProxyServerConfig>();
    std::shared_ptr<FakeAuthHandler> handler = std::make_shared<FakeAuthHandler>(logger);
    std::unique_ptr<LDAPService> service;
    std::vector<std::unique_ptr<LdapConnection>> clients;
};

// ---- the bind -----------------------------------------------------------------

struct BindCase {
    const char* label = "";
    std::string name{};
    std::string password{};
    /// The directory's answer to the bind.
    std::int32_t upstream_code = 0;
    // Sent by the directory along with upstream_code, and without effect when that is 0, since the
    // test then registers no special answer for the name.
    std::string upstream_diagnostic{};
    bool allow_anonymous = false;
    std::optional<std::string> group{};
    /// The user names the user search finds.
    std::vector<std::string> found = {"alice"};
    FakeAuthHandler::Decision decision = FakeAuthHandler::Decision::ACCEPT;

    /// The client's answer.
    std::int32_t code = 0;
    std::string diagnostic{};
    /// The user the second factor was asked about; absent when it was not asked.
    std::optional<std::string> second_factor_user{};
    /// Everything the directory received, the client's next request (a compare) last.
    std::vector<std::string> upstream{};
};

std::ostream& operator<<(std::ostream& out, const BindCase& c) { return out << c.label; }

// Must stay above the case table: both are initialised at run time, in the order they appear in
// this file, and the table copies the string. Relayed refusals are compared with it in full.
const std::string AD_REFUSAL = "80090308: LdapErr: DSID-0C09044E, comment: AcceptSecurityContext error, data 52e, v4563";

// Watch for "bind :" after the client's own bind. When the directory accepted a bind but the
// client is told no, the directory session is logged in as a user who was refused, and the
// anonymous bind undoes that. RefusedByTheSecondFactor shows it: accepted upstream, rejected by
// the handler, code 49 to the client, then "bind :" before the compare. A bind the directory
// itself refused needs no such reset. A name starting with the uid attribute gives the user name
// without a search, unless a group is configured.
const BindCase BIND_CASES[] = {
    {.label = "AnonymousAllowed",
     .name = "",
     .password = "",
     .allow_anonymous = true,
     .code = 0,
     .upstream = {"bind :", "CompareRequest"}},
    {.label = "UnauthenticatedBindAllowedWithAnonymous",
     .name = "uid=alice,ou=people,dc=test",
     .password = "",
     .allow_anonymous = true,
     .code = 0,
     .upstream = {"bind uid=alice,ou=people,dc=test:", "CompareRequest"}},
    {.label = "AnonymousRefusedAfterTheDirectoryAcceptedIt",
     .name = "uid=alice,ou=people,dc=test",
     .password = "",
     .code = 49,
     .upstream = {"bind uid=alice,ou=people,dc=test:", "bind :", "CompareRequest"}},
    {.label = "AnonymousRefusedThatTheDirectoryRefusedToo",
     .name = "",
     .password = "",
     .upstream_code = 53,
     .code = 49,
     .upstream = {"bind :", "CompareRequest"}},
    {.label = "AccessUserInOtherLetterCaseIsRelayed",
     .name = "cn=reader,ou=service,dc=test",
     .password = "reader-pw",
     .code = 0,
     .upstream = {"bind cn=reader,ou=service,dc=test:reader-pw", "CompareRequest"}},
    {.label = "AccessUserRefusalIsRelayed",
     .name = "CN=READER,OU=SERVICE,DC=TEST",
     .password = "wrong",
     .upstream_code = 49,
     .upstream_diagnostic = AD_REFUSAL,
     .code = 49,
     .diagnostic = AD_REFUSAL,
     .upstream = {"bind CN=READER,OU=SERVICE,DC=TEST:wrong", "CompareRequest"}},
    {.label = "UnparsableNameAfterTheDirectoryAcceptedIt",
     .name = "not a name",
     .password = "pw",
     .code = 34,
     .upstream = {"bind not a name:pw", "bind :", "CompareRequest"}},
    {.label = "UnparsableNameThatTheDirectoryRefused",
     .name = "alice@",
     .password = "pw",
     .upstream_code = 49,
     .code = 34,
     .upstream = {"bind alice@:pw", "CompareRequest"}},
    {.label = "DirectoryRefusalRelayedWithItsDiagnostic",
     .name = "uid=alice,ou=people,dc=test",
     .password = "wrong",
     .upstream_code = 49,
     .upstream_diagnostic = AD_REFUSAL,
     .code = 49,
     .diagnostic = AD_REFUSAL,
     .upstream = {"bind uid=alice,ou=people,dc=test:wrong", "CompareRequest"}},
    {.label = "DirectoryStrongerAuthRelayed",
     .name = "uid=alice,ou=people,dc=test",
     .password = "pw",
     .upstream_code = 8,
     .upstream_diagnostic = "00002028: LdapErr: DSID-0C090259, comment: The server requires binds to turn on integrity",
     .code = 8,
     .diagnostic = "00002028: LdapErr: DSID-0C090259, comment: The server requires binds to turn on integrity",
     .upstream = {"bind uid=alice,ou=people,dc=test:pw", "CompareRequest"}},
    {.label = "AcceptedByTheDirectoryAndTheSecondFactor",
     .name = "uid=alice,ou=people,dc=test",
     .password = "secret",
     .code = 0,
     .second_factor_user = "alice",
     .upstream = {"bind uid=alice,ou=people,dc=test:secret", "CompareRequest"}},
    {.label = "RefusedByTheSecondFactor",
     .name = "uid=alice,ou=people,dc=test",
     .password = "secret",
     .decision = FakeAuthHandler::Decision::REJECT,
     .code = 49,
     .second_factor_user = "alice",
     .upstream = {"bind uid=alice,ou=people,dc=test:secret", "bind :", "CompareRequest"}},
    {.label = "OtherAttributeDnIsSearchedBelowItself",
     .name = "cn=Alice Smith,ou=people,dc=test",
     .password = "secret",
     .found = {"asmith"},
     .code = 0,
     .second_factor_user = "asmith",
     .upstream = {"bind cn=Alice Smith,ou=people,dc=test:secret", "search cn=Alice Smith,ou=people,dc=test",
                  "CompareRequest"}},
    {.label = "GroupMakesTheUidDnSearched",
     .name = "uid=alice,ou=people,dc=test",
     .password = "secret",
     .group = "cn=vpn,ou=groups,dc=test",
     .code = 0,
     .second_factor_user = "alice",
     .upstream = {"bind uid=alice,ou=people,dc=test:secret", "search uid=alice,ou=people,dc=test",
                  "CompareRequest"}},
    {.label = "PrincipalNameIsSearchedBelowTheSearchDn",
     .name = "alice@test.example",
     .password = "secret",
     .code = 0,
     .second_factor_user = "alice",
     .upstream = {"bind alice@test.example:secret", "search dc=test", "CompareRequest"}},
    {.label = "DownLevelNameIsSearchedBelowTheSearchDn",
     .name = "TEST\\alice",
     .password = "secret",
     .code = 0,
     .second_factor_user = "alice",
     .upstream = {"bind TEST\\alice:secret", "search dc=test", "CompareRequest"}},
    {.label = "SearchFindingNoUserIsRefusedAndUnbound",
     .name = "cn=Ghost,ou=people,dc=test",
     .password = "secret",
     .found = {},
     .code = 53,
     .upstream = {"bind cn=Ghost,ou=people,dc=test:secret", "search cn=Ghost,ou=people,dc=test", "bind :",
                  "CompareRequest"}},
    {.label = "SearchFindingTwoUsersIsRefusedAndUnbound",
     .name = "twin@test.example",
     .password = "secret",
     .found = {"twin", "twin2"},
     .code = 53,
     .upstream = {"bind twin@test.example:secret", "search dc=test", "bind :", "CompareRequest"}},
};

class BindOutcomeTest : public LdapProxyServerTest, public ::testing::WithParamInterface<BindCase> {};

// Runs each case in two steps: the bind, whose answer and second factor call are checked, and then
// a compare. The compare shows that the connection is still usable and puts an end mark on the
// list of upstream requests.
TEST_P(BindOutcomeTest, AnswersTheClientAndLeavesTheDirectorySessionAsTheAnswerSays) {
    const BindCase& c = GetParam();
    // Registered under the name the client will send, so an anonymous reset afterwards is still
    // accepted, unless the client's own name was empty.
    if (c.upstream_code != 0) bind_codes[c.name] = {c.upstream_code, c.upstream_diagnostic};
    found = c.found;
    source->security_group_dn = c.group;
    config->allow_anonymous_bind = c.allow_anonymous;
    handler->decision = c.decision;
    start_proxy();
    LdapConnection& client = connect_client();

    const auto bound = exchange(client, simple_bind(c.name, c.password));
    ASSERT_TRUE(bound->response.is<ldap::BindResponse>());
    EXPECT_EQ(bound->response.as<ldap::BindResponse>().result.result_code, c.code) << logger->dump();
    EXPECT_EQ(bound->response.as<ldap::BindResponse>().result.diagnostic_message, c.diagnostic);

    if (c.second_factor_user) {
        // Exactly one replier, so the user was asked once. ASSERT is needed because the next line
        // takes the front element, which an empty vector does not have.
        ASSERT_EQ(handler->repliers.size(), 1u) << logger->dump();
        const auto& replier = *handler->repliers.front();
        EXPECT_EQ(replier.username(), *c.second_factor_user);
        // The replier keeps the name just as the client typed it, next to the user name derived
        // from it. For "TEST\\alice" the two are the full down-level name and "alice".
        EXPECT_EQ(replier.bind_name(), c.name);
        EXPECT_EQ(replier.client_ip(), "127.0.0.1");
    } else {
        EXPECT_TRUE(handler->repliers.empty()) << "the second factor was asked about " << c.name;
    }

    // the client's next request goes to the directory after whatever the bind left to do there
    exchange(client, compare());
    EXPECT_EQ(upstream_requests(), c.upstream) << logger->dump();
}

// GoogleTest builds test names from these labels, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, BindOutcomeTest, ::testing::ValuesIn(BIND_CASES),
                         [](const ::testing::TestParamInfo<BindCase>& info) { return std::string(info.param.label); });

struct PasswordCase {
    const char* label;
    bool append_mode;
    std::string password;
    std::string forwarded;
    // Whether the second factor is told that a code was appended. It is a result and differs from
    // append_mode, the setting: the password that is not UTF-8 runs with the setting on and still
    // expects false here.
    bool mode_on;
    std::optional<std::string> code;
};

std::ostream& operator<<(std::ostream& out, const PasswordCase& c) { return out << c.label; }

class BindPasswordTest : public LdapProxyServerTest, public ::testing::WithParamInterface<PasswordCase> {};

// Follows one password to both of its destinations. With append mode on, "secret,123456" reaches
// the directory as "secret" while the replier carries "123456". The bind must succeed in every
// case, since otherwise no replier would exist to look at.
TEST_P(BindPasswordTest, TheDirectoryGetsThePasswordAndTheSecondFactorTheAppendedCode) {
    const PasswordCase& c = GetParam();
    config->use_append_mode = c.append_mode;
    start_proxy();
    LdapConnection& client = connect_client();

    const auto bound = exchange(client, simple_bind("uid=alice,ou=people,dc=test", c.password));
    EXPECT_EQ(code_of(bound->response), 0) << logger->dump();

    ASSERT_EQ(upstream.received().size(), 1u);
    const auto& forwarded = upstream.received()[0].message.as<ldap::BindRequest>();
    EXPECT_EQ(std::get<ldap::SimpleAuthentication>(forwarded.authentication).password, c.forwarded);

    ASSERT_EQ(handler->repliers.size(), 1u);
    const AppendMode& append = handler->repliers.front()->append_mode();
    EXPECT_EQ(append.mode_on, c.mode_on);
    EXPECT_EQ(append.code, c.code);
    // Method and code go together: either both are set or neither is. A code without its method
    // would pass the two checks above.
    EXPECT_EQ(append.method.has_value(), c.code.has_value());
    if (c.code) {
        EXPECT_EQ(append.method, AuthMethod::TOTP);
    }
}

// In the second case the octets 0xff and 0xfe cannot occur in valid UTF-8, so the password is
// passed on untouched, comma and digits included. The comma also ends the hex escape; a hex digit
// right after \xfe would be read as part of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindPasswordTest,
    ::testing::Values(PasswordCase{"AppendedCodeIsStripped", true, "secret,123456", "secret", true, "123456"},
                      PasswordCase{"NonUtf8PasswordIsForwardedWhole", true, std::string("s\xff\xfe,123456"),
                                   std::string("s\xff\xfe,123456"), false, std::nullopt},
                      PasswordCase{"WithoutAppendModeThePasswordIsWhole", false, "secret,123456", "secret,123456",
                                   false, std::nullopt}),
    [](const ::testing::TestParamInfo<PasswordCase>& info) { return std::string(info.param.label); });

// The compare is the sole entry in the upstream list, which proves two things at once: the SASL
// bind was answered by the proxy itself, and its refusal did not cost the client its connection.
TEST_F(LdapProxyServerTest, SaslBindIsRefusedWithoutReachingTheDirectoryAndTheConnectionStaysUsable) {
    start_proxy();
    LdapConnection& client = connect_client();

    const auto bound = exchange(client, ldap::BindRequest{3, "", ldap::SaslCredentials{"EXTERNAL", std::nullopt}});
    ASSERT_TRUE(bound->response.is<ldap::BindResponse>());
    EXPECT_EQ(bound->response.as<ldap::BindResponse>().result,
              result(ldap::result_code::AUTH_METHOD_NOT_SUPPORTED, "SASL Auth is currently not supported!"));
    EXPECT_TRUE(logger->has(LogLevel::ERROR, "SASL Auth is currently not supported!"));

    exchange(client, compare());
    EXPECT_EQ(upstream_requests(), (std::vector<std::string>{"CompareRequest"}));
}

TEST_F(LdapProxyServerTest, StartTlsOnAPlainListenerIsUnavailableAndTheConnectionStaysUsable) {
    start_proxy();
    LdapConnection& client = connect_client();

    // The scripted directory would have agreed to StartTLS with code 0, so the UNAVAILABLE checked
    // below can only come from the proxy. The client stays in the clear and goes on with a
    // compare.
    const auto answered = exchange(client, ldap::ExtendedRequest{std::string(ldap::START_TLS_OID), std::nullopt});
    ASSERT_TRUE(answered->response.is<ldap::ExtendedResponse>());
    const auto& response = answered->response.as<ldap::ExtendedResponse>();
    EXPECT_EQ(response.result.result_code, ldap::result_code::UNAVAILABLE);
    EXPECT_EQ(response.response_name, std::string(ldap::START_TLS_OID));

    exchange(client, compare());
    EXPECT_EQ(upstream_requests(), (std::vector<std::string>{"CompareRequest"}));
}

// ---- requests around a bind ------------------------------------------------------------

TEST_F(LdapProxyServerTest, ASearchSentWhileTheBindWaitsReachesTheDirectoryAfterTheBindAnswer) {
    handler->decision = FakeAuthHandler::Decision::HOLD;
    start_proxy();
    LdapConnection& client = connect_client();

    // Neither call runs the loop, so the search is already queued behind the bind when the proxy
    // starts on it. It has to be held back: forwarded early, it could run with the rights of a
    // session whose second factor is still open.
    const auto bound = send(client, simple_bind("uid=alice,ou=people,dc=test", "secret"));
    const auto searched = send(client, search("ou=people,dc=test"));
    run_until([&] { return !handler->repliers.empty(); });
    ASSERT_EQ(handler->repliers.size(), 1u) << logger->dump();
    // Gives a wrongly forwarded search time to show up. Without it, the checks below would only
    // prove that nothing had happened yet.
    settle();
    EXPECT_FALSE(bound->done);
    EXPECT_FALSE(searched->done);
    EXPECT_EQ(upstream_requests(), (std::vector<std::string>{"bind uid=alice,ou=people,dc=test:secret"}));

    handler->repliers.front()->send_accept_response();
    // Waits for the search alone. That the bind is done by then, as checked next, shows that its
    // answer did not come after that of the request held behind it.
    wait(searched);
    ASSERT_TRUE(bound->done);
    EXPECT_EQ(code_of(bound->response), 0);
    EXPECT_EQ(searched->error, nullptr) << render_error(searched->error);
    EXPECT_EQ(searched->earlier.size(), 1u);
    EXPECT_EQ(upstream_requests(),
              (std::vector<std::string>{"bind uid=alice,ou=people,dc=test:secret", "search ou=people,dc=test"}));
}

// The parameter is the number of compares sent while the bind waits. The bind itself is not part
// of the count, so exactly MAX_HELD_REQUESTS compares are still accepted and one more closes the
// connection.
class HeldLimitTest : public LdapProxyServerTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(HeldLimitTest, AClientSendingMoreThanTheHeldLimitWhileABindWaitsIsDisconnected) {
    const std::size_t sent = GetParam();
    const bool over = sent > LdapProxyServer::MAX_HELD_REQUESTS;
    handler->decision = FakeAuthHandler::Decision::HOLD;
    start_proxy();
    auto closed = std::make_shared<bool>(false);
    LdapConnection& client = connect_client(closed);

    send(client, simple_bind("uid=alice,ou=people,dc=test", "secret"));
    // The bind must have reached the second factor before the compares go out. From then on
    // nothing but the test's own answer can end the wait, so every compare has to be held.
    run_until([&] { return !handler->repliers.empty(); });
    ASSERT_EQ(handler->repliers.size(), 1u);
    std::vector<std::shared_ptr<Outcome>> compares;
    for (std::size_t i = 0; i < sent; ++i) compares.push_back(send(client, compare()));

    // The numbers are spelled out in this text, whereas the counts under test follow
    // MAX_HELD_REQUESTS.
    const std::string line = "Closing the connection with 127.0.0.1: more than 256 requests (or 16 MiB) were waiting "
                             "for the directory or for a bind in progress.";
    if (over) {
        // Both ends are awaited because they close separately: the client may notice before the
        // directory has read the unbind and seen its connection end.
        run_until([&] { return *closed && upstream.closed_by_peer() == 1; });
        EXPECT_TRUE(*closed);
        EXPECT_TRUE(logger->has(LogLevel::WARNING, line)) << logger->dump();
        // the directory's session ends with the client's
        EXPECT_EQ(upstream_requests(), (std::vector<std::string>{"bind uid=alice,ou=people,dc=test:secret", "unbind"}));
        EXPECT_EQ(upstream.closed_by_peer(), 1u);
        // a late answer of the second factor finds nobody
        handler->repliers.front()->send_accept_response();
        settle();
        return;
    }
    settle();
    EXPECT_FALSE(*closed);
    EXPECT_FALSE(logger->contains("Closing the connection with")) << logger->dump();
    handler->repliers.front()->send_accept_response();
    // Waiting for the last compare is enough if the held requests are released and answered in
    // order, and the loop below asserts that every earlier one is done too.
    run_until([&] { return compares.back()->done; });
    for (const auto& outcome : compares) {
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->error, nullptr);
    }
    // The bind plus each held compare, so nothing was dropped or sent twice. The count is taken
    // over everything the directory received.
    EXPECT_EQ(upstream.received().size(), 1 + sent);
}

INSTANTIATE_TEST_SUITE_P(Counts, HeldLimitTest,
                         ::testing::Values(LdapProxyServer::MAX_HELD_REQUESTS, LdapProxyServer::MAX_HELD_REQUESTS + 1),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return info.param > LdapProxyServer::MAX_HELD_REQUESTS ? std::string("OverTheLimit")
                                                                                     : std::string("AtTheLimit");
                         });

TEST_F(LdapProxyServerTest, AClientGoneWhileItsBindWaitsHearsNothingAndTheDirectoryIsUnbound) {
    handler->decision = FakeAuthHandler::Decision::HOLD;
    // Debug output is switched on for this test, whose final check looks for the log line of a
    // bind answer sent to the client.
    start_proxy({}, /*dev_debug=*/true);
    LdapConnection& client = connect_client();

    send(client, simple_bind("uid=alice,ou=people,dc=test", "secret"));
    run_until([&] { return !handler->repliers.empty(); });
    ASSERT_EQ(handler->repliers.size(), 1u);
    client.close();
    run_until([&] { return upstream.closed_by_peer() == 1; });
    EXPECT_EQ(upstream_requests(), (std::vector<std::string>{"bind uid=alice,ou=people,dc=test:secret", "unbind"}));

    // The answer comes when the client and the directory session are both gone. The proxy must
    // ignore it, and the replier held by the handler must still accept the call.
    handler->repliers.front()->send_accept_response();
    settle();
    EXPECT_FALSE(logger->contains("S->C LDAPBindResponse")) << logger->dump();
}

// ---- forwarding -------------------------------------------------------------------

TEST_F(LdapProxyServerTest, EveryResponseMessageComesUnderTheClientsMessageIdWithItsControls) {
    // The length is given because the value contains zero octets. Built from the bare literal, the
    // string would end at the first of them and hold 4 octets instead of 7.
    const ldap::Control paged{PAGED_OID, false, std::string("\x30\x05\x02\x01\x00\x04\x00", 7)};
    special = [&](const ldap::LdapMessage& request) -> std::optional<ScriptedReply> {
        if (!request.is<ldap::SearchRequest>()) return std::nullopt;
        const auto id = request.message_id;
        // One request gets four messages of different types, of which just the last is final. The
        // proxy must keep its mapping of message IDs until the SearchResultDone, or the later ones
        // would have no client ID to go under.
        return reply({{id, ldap::SearchResultEntry{"uid=alice,dc=test", {{"uid", {"alice"}}}}, {paged}},
                      {id, ldap::SearchResultReference{{"ldap://other.test/dc=test"}}, {}},
                      {id, ldap::IntermediateResponse{std::string("1.2.3.4"), std::nullopt}, {}},
                      {id, ldap::SearchResultDone{result(0)}, {paged}}});
    };
    start_proxy();
    RawClient client(io, proxy_port());
    client.write({77, search("ou=people,dc=test"), {{PAGED_OID, true, std::string("size")}}});
    run_until([&] { return client.received().size() == 4; });

    ASSERT_EQ(upstream.received().size(), 1u);
    const auto& forwarded = upstream.received()[0].message;
    // The proxy numbers its upstream requests itself. With 77 on both sides, the checks below
    // could not tell a translated ID from one passed through.
    EXPECT_NE(forwarded.message_id, 77);
    EXPECT_EQ(forwarded.controls, (std::vector<ldap::Control>{{PAGED_OID, true, std::string("size")}}));

    ASSERT_EQ(client.received().size(), 4u) << logger->dump();
    for (const auto& message : client.received()) EXPECT_EQ(message.message_id, 77);
    EXPECT_EQ(client.received()[0],
              (ldap::LdapMessage{77, ldap::SearchResultEntry{"uid=alice,dc=test", {{"uid", {"alice"}}}}, {paged}}));
    EXPECT_EQ(client.received()[1],
              (ldap::LdapMessage{77, ldap::SearchResultReference{{"ldap://other.test/dc=test"}}, {}}));
    EXPECT_TRUE(client.received()[2].is<ldap::IntermediateResponse>());
    EXPECT_EQ(client.received()[3], (ldap::LdapMessage{77, ldap::SearchResultDone{result(0)}, {paged}}));
}

TEST_F(LdapProxyServerTest, AbandonOfAForwardedRequestReachesTheDirectoryUnderItsIdUnknownOnesAreDropped) {
    start_proxy();
    RawClient client(io, proxy_port());
    // This search is never answered and so stays open. The compare behind it is answered, and
    // since requests are forwarded in order, its response shows that the search has reached the
    // directory as well.
    client.write({40, search("ou=slow,dc=test"), {}});
    client.write({41, compare(), {}});
    run_until([&] { return client.received().size() == 1; });
    ASSERT_EQ(upstream.received().size(), 2u);
    const std::int32_t upstream_search_id = upstream.received()[0].message.message_id;
    // If the two IDs happened to be equal, the expected abandon line would also match a proxy that
    // forwards the client's ID untranslated.
    ASSERT_NE(upstream_search_id, 40);

    client.write({42, ldap::AbandonRequest{40}, {}});
    // unknown, and finished: neither reaches the directory
    client.write({43, ldap::AbandonRequest{99}, {}});
    client.write({44, ldap::AbandonRequest{41}, {}});
    // Acts as a barrier: once 45 is answered, the three abandons sent before it have been dealt
    // with, so a wrongly forwarded one would already be in the list. An abandon has no response of
    // its own to wait for.
    client.write({45, compare(), {}});
    run_until([&] { return client.received().size() == 2; });
    ASSERT_EQ(client.received().size(), 2u);
    EXPECT_EQ(client.received()[1].message_id, 45);
    EXPECT_EQ(upstream_requests(), (std::vector<std::string>{"search ou=slow,dc=test", "CompareRequest",
                                                             "abandon " + std::to_string(upstream_search_id),
                                                             "CompareRequest"}));
}

// ---- the hosts whitelist --------------------------------------------------------------

struct WhitelistCase {
    const char* label;
    ldap::ProtocolOp request;
};

std::ostream& operator<<(std::ostream& out, const WhitelistCase& c) { return out << c.label; }

// The request is varied because LDAP ties each request to its own response type. A refusal sent
// with the wrong type would be no valid answer to the client.
class WhitelistTest : public LdapProxyServerTest, public ::testing::WithParamInterface<WhitelistCase> {};

TEST_P(WhitelistTest, AClientNotListedGetsUnwillingToPerformOfTheRequestsOwnTypeAndNothingIsForwarded) {
    const WhitelistCase& c = GetParam();
    start_proxy({"10.1.2.3"});
    LdapConnection& client = connect_client();

    const auto answered = exchange(client, c.request);
    // Built for its type alone. The success code inside is never compared; the index of the
    // variant is, and the code is checked separately.
    const auto expected = ldap::result_response_for(c.request, result(0));
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(answered->response.op.index(), expected->index());
    EXPECT_EQ(code_of(answered->response), ldap::result_code::UNWILLING_TO_PERFORM);
    EXPECT_TRUE(logger->has(LogLevel::INFO,
                            "Dropping packet from host: 127.0.0.1. Host not found in the hosts whitelist."));
    settle(50ms);
    // The streamed text is evaluated only when the check fails. In that case the list has at least
    // one element, so front() is valid.
    EXPECT_TRUE(upstream.received().empty()) << upstream_requests().front();
    EXPECT_TRUE(handler->repliers.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, WhitelistTest,
    ::testing::Values(WhitelistCase{"Bind", simple_bind("uid=alice,ou=people,dc=test", "secret")},
                      WhitelistCase{"Search", search("dc=test")},
                      WhitelistCase{"Modify", ldap::ModifyRequest{"uid=alice,ou=people,dc=test",
                                                                  {{ldap::ModifyOperation::Replace, {"mail", {"x"}}}}}},
                      WhitelistCase{"Compare", compare()},
                      WhitelistCase{"Extended", ldap::ExtendedRequest{WHO_AM_I_OID, std::nullopt}}),
    [](const ::testing::TestParamInfo<WhitelistCase>& info) { return std::string(info.param.label); });

TEST_F(LdapProxyServerTest, AListedClientIsServed) {
    start_proxy({"10.1.2.3", "127.0.0.1"});
    LdapConnection& client = connect_client();
    exchange(client, compare());
    EXPECT_EQ(upstream_requests(), (std::vector<std::string>{"CompareRequest"}));
}

// ---- broken peers -------------------------------------------------------------------

TEST_F(LdapProxyServerTest, AnUnreachableDirectoryAnswersTheWaitingBindWithUnavailableAndCloses) {
    // a port nothing listens on
    std::uint16_t refused = 0;
    {
        // Gets a port from the system and gives it back: the server is destroyed at the end of
        // this scope, which leaves the number in refused with no listener behind it.
        ScriptedLdapServer gone(io, [](const ldap::LdapMessage&, std::size_t) { return ScriptedReply{}; });
        refused = gone.port();
    }
    source->port = refused;
    start_proxy();
    // both requests are on the wire before the proxy has even accepted the connection
    RawClient client(io, proxy_port());
    client.write({5, simple_bind("uid=alice,ou=people,dc=test", "secret"), {}});
    client.write({6, search("dc=test"), {}});
    run_until([&] { return client.ended(); });

    ASSERT_TRUE(client.ended());
    // One message for two requests: the bind is answered under its ID 5, and the search that was
    // waiting with it gets no answer before the connection closes.
    ASSERT_EQ(client.received().size(), 1u) << logger->dump();
    EXPECT_EQ(client.received()[0],
              (ldap::LdapMessage{5, ldap::BindResponse{result(ldap::result_code::UNAVAILABLE), std::nullopt}, {}}));
    EXPECT_TRUE(logger->has(LogLevel::ERROR, "Unable to connect to the proxied LDAP server: LdapProxyException: All "
                                             "auth sources are unavailable."))
        << logger->dump();
    EXPECT_TRUE(handler->repliers.empty());
}

TEST_F(LdapProxyServerTest, AClientUnbindEndsTheDirectorySessionOnceAndTheClientConnection) {
    start_proxy();
    RawClient client(io, proxy_port());
    client.write({1, compare(), {}});
    run_until([&] { return client.received().size() == 1; });
    client.write({2, ldap::UnbindRequest{}, {}});
    // The unbind has no response, so the test waits for its two effects instead. Closing the
    // client's connection also ends a session, and the single "unbind" in the list below shows
    // that the two triggers do not each send one.
    run_until([&] { return upstream.closed_by_peer() == 1 && client.ended(); });

    EXPECT_TRUE(client.ended());
    EXPECT_EQ(upstream.closed_by_peer(), 1u);
    EXPECT_EQ(upstream_requests(), (std::vector<std::string>{"CompareRequest", "unbind"}));
}

TEST_F(LdapProxyServerTest, ADirectoryLostDuringTheBindStillAnswersItThenClosesTheClient) {
    special = [](const ldap::LdapMessage& request) -> std::optional<ScriptedReply> {
        // Other requests keep their standard answers. For the bind, the reply has no pieces and
        // close_after set, so the directory hangs up without a word.
        if (!request.is<ldap::BindRequest>()) return std::nullopt;
        ScriptedReply gone;
        gone.close_after = true;
        return gone;
    };
    start_proxy();
    RawClient client(io, proxy_port());
    client.write({9, simple_bind("uid=alice,ou=people,dc=test", "secret"), {}});
    run_until([&] { return client.ended(); });

    ASSERT_TRUE(client.ended());
    ASSERT_EQ(client.received().size(), 1u) << logger->dump();
    EXPECT_EQ(client.received()[0],
              (ldap::LdapMessage{
                  9, ldap::BindResponse{result(ldap::result_code::OTHER, "The directory connection was lost."),
                                        std::nullopt},
                  {}}));
    EXPECT_TRUE(handler->repliers.empty());
}

TEST_F(LdapProxyServerTest, AnAnswerOfTheDirectoryToNoRequestClosesTheClient) {
    special = [](const ldap::LdapMessage& request) -> std::optional<ScriptedReply> {
        if (!request.is<ldap::CompareRequest>()) return std::nullopt;
        // The offset yields an ID that the proxy has not used on this connection, whose only
        // request is this compare. The result code plays no part, since the message matches no
        // request.
        return reply({{request.message_id + 100, ldap::CompareResponse{result(6)}, {}}});
    };
    start_proxy();
    auto closed = std::make_shared<bool>(false);
    LdapConnection& client = connect_client(closed);
    const auto compared = send(client, compare());
    run_until([&] { return *closed; });

    EXPECT_TRUE(*closed) << logger->dump();
    ASSERT_TRUE(compared->done);
    // The compare never got its own answer, so it has to end with an error rather than with the
    // stray response. A null error here would mean that the wrong message was accepted.
    EXPECT_NE(compared->error, nullptr);
    EXPECT_TRUE(logger->has(LogLevel::DEBUG,
                            "Connection with the LDAP auth source was closed, closing connection with the client."))
        << logger->dump();
}

/// A listener in StartTLS mode: the upstream connection is upgraded with
/// StartTLS before anything of the client is forwarded.
class StartTlsListenerTest : public LdapProxyServerTest {
protected:
    StartTlsListenerTest() : pki(test::make_test_pki("DNS:ldap.example.test,IP:127.0.0.1")) {
        ca_dir.write("ca.pem", pki.ca_cert);
        source->transport_type = TransportType::START_TLS;
        source->ca_certs_dir_path = ca_dir.path().string();
        source->tls_verify_hostname = "ldap.example.test";
        source->port = secure_upstream.port();
        config->cert_path = key_dir.write("proxy.pem", pki.server_cert).string();
        config->pkey_path = key_dir.write("proxy.key", pki.server_key).string();
    }

    // The suffix tells what travelled encrypted. The upgrade request has to be the one without it,
    // since TLS starts after its answer.
    std::vector<std::string> secure_requests() const {
        std::vector<std::string> lines;
        for (const auto& received : secure_upstream.received()) {
            lines.push_back(describe(received.message) + (received.over_tls ? " (tls)" : ""));
        }
        return lines;
    }

    test::TestPki pki;
    test::TempDir ca_dir;
    test::TempDir key_dir;
    // Needs pki, which is declared above it and therefore ready when the TLS context is made. Its
    // answers come from the same directory() as those of the plain server, so special, found and
    // bind_codes apply here as well.
    ScriptedLdapServer secure_upstream{
        io, [this](const ldap::LdapMessage& request, std::size_t) { return directory(request); },
        test::server_tls_context(pki)};
};

TEST_F(StartTlsListenerTest, TheBindWaitsForTheUpgradeOfTheDirectoryConnectionAndGoesOverTls) {
    start_proxy();
    RawClient client(io, proxy_port());
    // The client binds in the clear without asking for StartTLS itself. What is upgraded is the
    // proxy's connection to the directory, and the bind is held until that is finished.
    client.write({3, simple_bind("uid=alice,ou=people,dc=test", "secret"), {}});
    run_until([&] { return client.received().size() == 1; });

    ASSERT_EQ(client.received().size(), 1u) << logger->dump();
    EXPECT_EQ(client.received()[0],
              (ldap::LdapMessage{3, ldap::BindResponse{result(0), std::nullopt}, {}}));
    EXPECT_EQ(secure_requests(),
              (std::vector<std::string>{"ExtendedRequest", "bind uid=alice,ou=people,dc=test:secret (tls)"}));
}

TEST_F(StartTlsListenerTest, ARefusedUpgradeAnswersTheWaitingBindWithUnavailableAndCloses) {
    // Takes the place of the standard StartTLS answer. As start_tls_after is not set here, the
    // directory stays in the clear after refusing.
    special = [](const ldap::LdapMessage& request) -> std::optional<ScriptedReply> {
        if (!request.is<ldap::ExtendedRequest>()) return std::nullopt;
        return reply({{request.message_id,
                       ldap::ExtendedResponse{result(ldap::result_code::PROTOCOL_ERROR, "no TLS here"), std::nullopt,
                                              std::nullopt},
                       {}}});
    };
    start_proxy();
    RawClient client(io, proxy_port());
    client.write({3, simple_bind("uid=alice,ou=people,dc=test", "secret"), {}});
    run_until([&] { return client.ended(); });

    ASSERT_TRUE(client.ended());
    EXPECT_TRUE(logger->has_prefix("Unable to connect to the proxied LDAP server: ")) << logger->dump();
    // The bind is missing from the list, so the password was not sent over the connection that
    // could not be encrypted.
    EXPECT_EQ(secure_requests(), (std::vector<std::string>{"ExtendedRequest"}));
    // the bind waiting for the directory learns that it is unavailable, as when the connect fails
    ASSERT_EQ(client.received().size(), 1u) << logger->dump();
    EXPECT_EQ(client.received()[0],
              (ldap::LdapMessage{3, ldap::BindResponse{result(ldap::result_code::UNAVAILABLE), std::nullopt}, {}}));
}

TEST_F(LdapProxyServerTest, GarbageFromOneClientGetsANoticeOfDisconnectionAndLeavesTheOthersAlone) {
    start_proxy();
    auto other_closed = std::make_shared<bool>(false);
    LdapConnection& other = connect_client(other_closed);
    // Makes sure that the well-behaved client has a working directory session before the broken
    // one appears. Repeating the compare later then tests that very session.
    exchange(other, compare());

    RawClient garbage(io, proxy_port());
    // A complete BER element, an octet string of 5 octets, where LDAP requires a sequence. The
    // proxy therefore need not wait for more input before it can tell that this is no LDAP
    // message.
    garbage.write(ldap::Bytes{0x04, 0x05, 'h', 'e', 'l', 'l', 'o'});
    run_until([&] { return garbage.ended(); });
    ASSERT_TRUE(garbage.ended());
    EXPECT_FALSE(garbage.unreadable());
    ASSERT_EQ(garbage.received().size(), 1u);
    const auto& notice = garbage.received()[0];
    // ID 0 is reserved for unsolicited messages. The notice answers no request, since none could
    // be read, and so has no client ID to use.
    EXPECT_EQ(notice.message_id, 0);
    ASSERT_TRUE(notice.is<ldap::ExtendedResponse>());
    EXPECT_EQ(notice.as<ldap::ExtendedResponse>().result.result_code, ldap::result_code::PROTOCOL_ERROR);
    EXPECT_EQ(notice.as<ldap::ExtendedResponse>().response_name, std::string(ldap::NOTICE_OF_DISCONNECTION_OID));

    exchange(other, compare());
    EXPECT_FALSE(*other_closed);
    // the other client's two requests; the directory session of the broken one ended
    auto requests = upstream_requests();
    // Two directory sessions are involved, and the unbind of the broken client may arrive before
    // or after the second compare. Sorting takes that order out of the comparison.
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"CompareRequest", "CompareRequest", "unbind"}));
}

TEST_F(LdapProxyServerTest, AClientSendingAResponseInsteadOfARequestDoesNotStopTheLoop) {
    start_proxy();
    auto other_closed = std::make_shared<bool>(false);
    LdapConnection& other = connect_client(other_closed);

    RawClient odd(io, proxy_port());
    // Well-formed LDAP that a client has no business sending, so it passes the decoder and reaches
    // the code that handles requests. The test leaves open what this client gets back and requires
    // only that the loop and the other client carry on.
    odd.write({3, ldap::BindResponse{result(0), std::nullopt}, {}});
    odd.write({4, compare(), {}});
    bool escaped = false;
    std::string what;
    try {
        // The same steps as settle(), written out inside the try block so that an exception from a
        // handler becomes a failed check with its text. With a single loop for everything, one
        // such exception would stop the service for all clients.
        io.restart();
        io.run_for(200ms);
    } catch (const std::exception& e) {
        escaped = true;
        what = e.what();
    }
    EXPECT_FALSE(escaped) << "an exception left the event loop: " << what;

    exchange(other, compare());
    EXPECT_FALSE(*other_closed);
}

}  // namespace
}  // namespace korvel
