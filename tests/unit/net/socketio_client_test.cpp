// The Socket.IO client against the project's MFA service emulator (the
// reference Socket.IO server under Node.js) and against in-test peers that
// misbehave. Each test starts what it needs and stops it by PID.
#include "net/socketio_client.hpp"

#include "exceptions/base_error.hpp"
#include "exceptions/connection_failure.hpp"
#include "proto/socketio/json_text.hpp"
#include "support/canned_server.hpp"
#include "support/capturing_logger.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/proxy_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/test_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using test::MfaEmulatorRunner;

const std::string SOCKET_PATH = "/ws/socket.io";

/// A hand-driven Engine.IO server for what the emulator will not do: each
/// long-polling GET takes the next scripted answer body (and waits forever
/// when there is none), POSTs are recorded and answered "ok", and every
/// WebSocket upgrade is refused with 400.
class ScriptedServer {
public:
    // Shared between the server object and its coroutines, because a held poll can outlive the
    // server object. The deque is common to all connections: whichever poll comes next takes the
    // front answer.
    struct State {
        std::deque<std::string> answers;
        std::vector<std::string> posts;
        std::vector<std::string> request_lines;
        std::string open_packet;
    };

    // `upgrades` is raw JSON text pasted into the open packet; the default "[]" offers no
    // WebSocket, so the client has nothing to probe. `ping_ms` serves as both interval and
    // timeout, and the default of 25 s each keeps ping supervision out of short tests.
    ScriptedServer(asio::io_context& io, std::vector<std::string> answers, const std::string& upgrades = "[]",
                   unsigned ping_ms = 25000)
        : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
          state_(std::make_shared<State>()) {
        state_->answers.assign(answers.begin(), answers.end());
        // The leading 0 is the Engine.IO type "open". The session id holds '+' and '/' on purpose:
        // both need escaping in a query, which lets a test check the client's encoding.
        state_->open_packet = "0{\"sid\":\"scripted+sid/1\",\"upgrades\":" + upgrades +
                              ",\"pingInterval\":" + std::to_string(ping_ms) +
                              ",\"pingTimeout\":" + std::to_string(ping_ms) + ",\"maxPayload\":1000000}";
        asio::co_spawn(io, accept_loop(acceptor_, state_), asio::detached);
    }
    ~ScriptedServer() {
        boost::system::error_code ignored;
        // Completes the pending accept with an error and so ends accept_loop.
        acceptor_->close(ignored);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port()); }
    const std::vector<std::string>& posts() const { return state_->posts; }
    const std::vector<std::string>& request_lines() const { return state_->request_lines; }

private:
    using tcp = asio::ip::tcp;

    static asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<State> state) {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), state), asio::detached);
        }
    }

    // Handles a single request per connection, matching the "Connection: close" it sends. The
    // client therefore opens a new connection for each poll and each POST.
    static asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<State> state) {
        constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
        std::string data;
        auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", use_tuple);
        if (ec) co_return;
        const std::string head = data.substr(0, n);
        // Noted as soon as the head is in, so polls that are held open afterwards are listed too.
        state->request_lines.push_back(head.substr(0, head.find("\r\n")));
        std::string body = data.substr(n);
        const auto length_at = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so parsing starts at the first digit. A request
        // without the field counts as having no body.
        const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
        if (body.size() < length) {
            std::string rest(length - body.size(), '\0');
            co_await asio::async_read(socket, asio::buffer(rest), use_tuple);
            body += rest;
        }

        std::string status = "200 OK";
        std::string answer;
        // Tested first, because an upgrade is also a GET with a session id and would otherwise use
        // up a scripted answer meant for a poll.
        if (head.find("transport=websocket") != std::string::npos) {
            status = "400 Bad Request";
            answer = R"({"code":3,"message":"Bad request"})";
        } else if (head.rfind("POST ", 0) == 0) {
            state->posts.push_back(body);
            answer = "ok";
        } else if (head.find("&sid=") == std::string::npos) {
            // A GET without a session id is the handshake; it gets the open packet and leaves the
            // scripted answers untouched.
            answer = state->open_packet;
        } else if (!state->answers.empty()) {
            // Taken off the queue before the write, so two polls cannot receive the same answer.
            answer = std::move(state->answers.front());
            state->answers.pop_front();
        } else {
            // a long-polling GET with nothing to say: held open
            asio::steady_timer hold(socket.get_executor(), std::chrono::hours(1));
            // Waiting keeps the socket in this coroutine's frame, and so keeps the connection
            // open.
            co_await hold.async_wait(use_tuple);
            co_return;
        }
        const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=UTF-8\r\n" +
                                     "Content-Length: " + std::to_string(answer.size()) +
                                     "\r\nConnection: close\r\n\r\n" + answer;
        co_await asio::async_write(socket, asio::buffer(response), use_tuple);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    std::shared_ptr<tcp::acceptor> acceptor_;
    std::shared_ptr<State> state_;
};

/// What a client reported.
struct Recorder {
    // Counters rather than flags, so that tests can tell one call from two.
    int connects = 0;
    int done_calls = 0;
    std::exception_ptr error;
    std::vector<std::string> disconnects;
    std::vector<std::pair<std::string, json>> events;

    // The callbacks hold a pointer to this recorder, so it must stay where it is for as long as
    // the loop can still call them.
    void attach(SocketIoClient& client) {
        client.on_connect([this] { ++connects; });
        client.on_disconnect([this](const std::string& reason) { disconnects.push_back(reason); });
        client.on_event([this](const std::string& name, const json& args) { events.emplace_back(name, args); });
    }

    // The outcome of one connect() call: a null error means success. It works without attach(),
    // for tests that care about the result alone.
    SocketIoClient::ConnectDone done() {
        return [this](std::exception_ptr e) {
            ++done_calls;
            error = e;
        };
    }

    bool finished() const { return done_calls > 0; }
};

class SocketIoClientTest : public ::testing::Test {
protected:
    /// Runs the loop until `predicate` holds or `bound` passes; the loop
    /// also stops now and then to look at outside state (the emulator).
    bool drive(const std::function<bool()>& predicate, std::chrono::milliseconds bound = test::WAIT_LIMIT) {
        // The predicate is checked ahead of the deadline on each round, so a condition met during
        // the last slice still counts. With a predicate that is always false, drive() simply runs
        // the loop for `bound`, which tests use to show that nothing more happens.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // A context that was stopped returns from run_for at once until it is restarted.
            io.restart();
            io.run_for(20ms);
        }
        return true;
    }

    /// Connects `client` and waits for the outcome.
    void connect(SocketIoClient& client, Recorder& recorder, const std::string& url) {
        // A failed ASSERT returns from this helper, not from the calling test, and is the reason
        // the helper returns void.
        client.connect(url, SOCKET_PATH, recorder.done());
        ASSERT_TRUE(drive([&] { return recorder.finished(); }));
        ASSERT_FALSE(recorder.error) << render_error(recorder.error);
    }

    static SocketIoClient::Options options(bool upgrade = true) {
        SocketIoClient::Options o;
        o.upgrade = upgrade;
        return o;
    }

    asio::io_context io;
    // Without the guard, run_for would return as soon as the loop had no work, and drive() would
    // spin while it waits for the emulator. Declared after io, so it is released first.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    test::ProxyEnvironment no_proxy;  // a proxy of the test machine must not get in the way
    std::shared_ptr<test::CapturingLogger> logger = std::make_shared<test::CapturingLogger>();
};

TEST_F(SocketIoClientTest, ConnectsOverPollingThenUpgradesToWebSocket) {
    MfaEmulatorRunner emulator;
    SocketIoClient client(io, logger);
    Recorder recorder;
    recorder.attach(client);

    client.connect(emulator.url(), SOCKET_PATH, recorder.done());
    // connect() merely starts the attempt: the state changes at once, but the outcome waits for
    // the loop.
    EXPECT_EQ(client.state(), SocketIoClient::State::Connecting);
    EXPECT_EQ(recorder.done_calls, 0);  // never inside connect()
    ASSERT_TRUE(drive([&] { return recorder.finished(); }));
    ASSERT_FALSE(recorder.error) << render_error(recorder.error);
    EXPECT_EQ(recorder.connects, 1);
    EXPECT_EQ(client.state(), SocketIoClient::State::Connected);

    // the session started on polling, and the server saw the upgrade
    ASSERT_TRUE(drive([&] { return emulator.out().find("socket upgraded") != std::string::npos; }));
    EXPECT_NE(emulator.out().find("(polling)"), std::string::npos) << emulator.out();
    // Checked after the emulator has logged the upgrade, since the connection is already reported
    // while the session is still on polling.
    EXPECT_EQ(client.transport(), SocketIoClient::Transport::WebSocket);
    EXPECT_TRUE(logger->contains("Upgraded to WebSocket"));

    // connecting again while connected succeeds at once, without a new connect event
    Recorder again;
    client.connect(emulator.url(), SOCKET_PATH, again.done());
    ASSERT_TRUE(drive([&] { return again.finished(); }));
    EXPECT_FALSE(again.error);
    EXPECT_EQ(recorder.connects, 1);
    EXPECT_TRUE(recorder.disconnects.empty());
}

TEST_F(SocketIoClientTest, DeliversTransactionEventWithTwoArguments) {
    struct Row {
        bool upgrade;
        SocketIoClient::Transport transport;
    };
    // The same exchange runs over both transports. With the upgrade switched off, the client has
    // to stay on polling to the end.
    for (const Row row : {Row{true, SocketIoClient::Transport::WebSocket}, Row{false, SocketIoClient::Transport::Polling}}) {
        SCOPED_TRACE(row.upgrade ? "websocket" : "polling");
        MfaEmulatorRunner emulator;
        emulator.control("POST", "/defaults", {{"outcomeDelayMs", 100}});
        const json init = emulator.rest("/api/transaction/init",
                                        {{"username", "alice"}, {"userEmail", "alice@example.com"}, {"params", json::object()}});
        const std::string tid = init["result"]["tid"];
        // The channel name carries the transaction id, so the event below can be matched to this
        // very transaction.
        const std::string channel = "transactionConfirmation." + tid;

        // The logger belongs to the fixture and is shared by both rows; it is emptied so that the
        // log checks below see this row alone.
        logger->clear();
        SocketIoClient client(io, logger, options(row.upgrade));
        Recorder recorder;
        recorder.attach(client);
        client.connect(emulator.url(), SOCKET_PATH, recorder.done());
        // emitted while connecting: it waits for the namespace
        EXPECT_TRUE(client.emit("subscribe", json::array({{{"channel", channel}}})));
        ASSERT_TRUE(drive([&] { return recorder.finished(); }));
        ASSERT_FALSE(recorder.error) << render_error(recorder.error);
        // Waits for the upgrade before the event is triggered, so that the event really travels
        // over the transport under test. For the polling row this holds at once.
        ASSERT_TRUE(drive([&] { return client.transport() == row.transport; }));

        const json started = emulator.rest("/api/transaction/methodSSH", {{"tid", tid}, {"method", "push"}});
        ASSERT_EQ(started["status"], "OK") << started.dump();
        ASSERT_TRUE(drive([&] { return !recorder.events.empty(); }));

        // `args` holds the event's arguments without its name: first the channel, then an object.
        const auto& [name, args] = recorder.events.front();
        EXPECT_EQ(name, "transactionConfirmed");
        ASSERT_TRUE(args.is_array());
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[0], channel);
        // The object's "data" is itself JSON in a string, so it has to be parsed a second time to
        // reach the token.
        const json data = socketio::parse_json_text(args[1]["data"].get<std::string>());
        const std::string token = data["token"];
        EXPECT_FALSE(token.empty());
        EXPECT_EQ(client.transport(), row.transport);

        // diagnostics name the events and never show their contents
        EXPECT_TRUE(logger->contains("Received event 'transactionConfirmed'"));
        // Neither the token nor the transaction id may turn up in a log line. The id is part of
        // the channel name, so logging the subscription's contents would fail here too.
        for (const auto& line : logger->messages()) {
            EXPECT_EQ(line.find(token), std::string::npos) << line;
            EXPECT_EQ(line.find(tid), std::string::npos) << line;
        }
        EXPECT_EQ(recorder.events.size(), 1u);
        EXPECT_TRUE(recorder.disconnects.empty());
    }
}

TEST_F(SocketIoClientTest, DroppedSocketsAreReportedOnceAsDisconnect) {
    struct Row {
        bool upgrade;
        std::string mode;
        std::string reason;
    };
    // The reason depends on how the server drops the client, not on the transport: "close" gives
    // the same text over WebSocket and polling, and so does "kick".
    const std::vector<Row> rows = {
        {true, "close", "transport close"},
        {true, "kick", "io server disconnect"},
        {false, "close", "transport close"},
        {false, "kick", "io server disconnect"},
    };
    // One emulator serves the four rows, so a session left over from one row would show up in the
    // drop count of the next.
    MfaEmulatorRunner emulator;
    for (const auto& row : rows) {
        SCOPED_TRACE((row.upgrade ? "websocket " : "polling ") + row.mode);
        SocketIoClient client(io, logger, options(row.upgrade));
        Recorder recorder;
        recorder.attach(client);
        connect(client, recorder, emulator.url());
        if (row.upgrade) {
            // Without this wait the drop could hit the session while it is still on polling, and
            // the row would test the wrong transport.
            ASSERT_TRUE(drive([&] { return client.transport() == SocketIoClient::Transport::WebSocket; }));
        }

        const json dropped = emulator.control("POST", "/sockets/disconnect", {{"mode", row.mode}});
        // Exactly one socket was there to drop, so earlier rows have left none behind.
        EXPECT_EQ(dropped["dropped"], 1);
        ASSERT_TRUE(drive([&] { return !recorder.disconnects.empty(); }));
        EXPECT_EQ(recorder.disconnects.front(), row.reason);
        EXPECT_EQ(client.state(), SocketIoClient::State::Disconnected);
        // Once disconnected, emit() reports false instead of keeping the event for a later
        // session.
        EXPECT_FALSE(client.emit("subscribe", json::array({{{"channel", "x.1"}}})));

        // nothing more arrives for the same loss
        drive([] { return false; }, 300ms);
        EXPECT_EQ(recorder.disconnects.size(), 1u);

        // the next connect is a brand-new session
        Recorder second;
        // The recorder stays attached, so its connect count rises from 1 to 2, while `second`
        // receives just the outcome of this attempt.
        client.connect(emulator.url(), SOCKET_PATH, second.done());
        ASSERT_TRUE(drive([&] { return second.finished(); }));
        EXPECT_FALSE(second.error);
        EXPECT_EQ(recorder.connects, 2);
        // Leaves before the next row starts and waits for the report, the second one after the
        // drop above.
        client.disconnect();
        drive([&] { return recorder.disconnects.size() == 2; });
    }
}

TEST_F(SocketIoClientTest, AnswersPingsAndDetectsMissingOnes) {
    // pings come often, but an answer may be late by seconds on a loaded
    // machine before the server gives up on the client
    MfaEmulatorRunner emulator({"--ping-interval", "200", "--ping-timeout", "5000"});
    SocketIoClient client(io, logger);
    Recorder recorder;
    recorder.attach(client);
    connect(client, recorder, emulator.url());

    // several ping intervals pass: the pongs keep the session alive
    drive([] { return false; }, 1500ms);
    EXPECT_TRUE(recorder.disconnects.empty());
    EXPECT_EQ(client.transport(), SocketIoClient::Transport::WebSocket);

    // a server that stops (no pings, no close) is found dead
    emulator.signal(SIGSTOP);
    // EXPECT rather than ASSERT, so that the emulator is resumed below even when this fails.
    EXPECT_TRUE(drive([&] { return !recorder.disconnects.empty(); }));
    emulator.signal(SIGCONT);
    ASSERT_EQ(recorder.disconnects.size(), 1u);
    // The reason must be the missing ping, not a transport error or close.
    EXPECT_EQ(recorder.disconnects.front(), "ping timeout");
    EXPECT_EQ(client.state(), SocketIoClient::State::Disconnected);
}

TEST_F(SocketIoClientTest, DisconnectClosesCleanlyAndReportsOnce) {
    for (const bool upgrade : {true, false}) {
        SCOPED_TRACE(upgrade ? "websocket" : "polling");
        MfaEmulatorRunner emulator;
        SocketIoClient client(io, logger, options(upgrade));
        Recorder recorder;
        recorder.attach(client);
        connect(client, recorder, emulator.url());
        if (upgrade) {
            ASSERT_TRUE(drive([&] { return client.transport() == SocketIoClient::Transport::WebSocket; }));
        }

        client.disconnect();
        // The state changes inside the call, but the callback is queued on the loop; hence the
        // check that nothing has been reported yet.
        EXPECT_EQ(client.state(), SocketIoClient::State::Disconnected);
        EXPECT_TRUE(recorder.disconnects.empty());  // never inside disconnect()
        client.disconnect();                        // a second call finds nothing to close
        ASSERT_TRUE(drive([&] { return !recorder.disconnects.empty(); }));
        // the server saw the namespace left by the client, not a lost transport
        EXPECT_TRUE(drive([&] { return emulator.out().find("(client namespace disconnect)") != std::string::npos; }))
            << emulator.out();
        // Extra time for a second report to arrive, which the second disconnect() or the closing
        // transport might cause.
        drive([] { return false; }, 300ms);
        EXPECT_EQ(recorder.disconnects, std::vector<std::string>{"io client disconnect"});
    }
}

TEST_F(SocketIoClientTest, DisconnectWhileConnectingFailsTheAttempt) {
    MfaEmulatorRunner emulator;
    SocketIoClient client(io, logger);
    Recorder recorder;
    recorder.attach(client);
    client.connect(emulator.url(), SOCKET_PATH, recorder.done());
    // Called before the loop has run at all, so the attempt is cancelled before its first answer
    // can arrive.
    client.disconnect();
    ASSERT_TRUE(drive([&] { return recorder.finished(); }));
    EXPECT_EQ(render_error(recorder.error),
              "ConnectionFailure('Cannot connect to " + emulator.url() + "/ws/socket.io/: the connection attempt was cancelled')");
    drive([] { return false; }, 300ms);
    // The cancelled attempt ends through its done callback, exactly once. It was never a
    // connection, so neither a connect nor a disconnect event may follow.
    EXPECT_EQ(recorder.done_calls, 1);
    EXPECT_EQ(recorder.connects, 0);
    EXPECT_TRUE(recorder.disconnects.empty());
}

TEST_F(SocketIoClientTest, FailedAttemptsReportWhyWithinTheDeadline) {
    struct Row {
        std::string name;
        std::function<std::string()> prepare;  // gives the server address
        std::string expected;                  // in the error message
        // the attempt's deadline: short where the row is about it, long where
        // a slow answer on a loaded machine must not be taken for none
        std::chrono::milliseconds connect_timeout = test::WAIT_LIMIT;
    };
    // These hold the current row's peer. They are declared before the rows because the lambdas
    // capture them by reference, and they keep the peer alive until a later row replaces it.
    std::unique_ptr<test::CannedServer> server;
    std::unique_ptr<ScriptedServer> scripted;
    std::unique_ptr<MfaEmulatorRunner> emulator;
    const std::vector<Row> rows = {
        {"refused port", [&] { return "http://127.0.0.1:" + std::to_string(test::free_tcp_port()); },
         "Failed to establish a new connection to 127.0.0.1:"},
        {"server that never answers",
         [&] {
             // Positional fields: no pieces, no gap, silent. The server reads the request and then
             // holds the connection, so the deadline alone can end the attempt.
             server = std::make_unique<test::CannedServer>(io, test::CannedAnswer{{}, 0ms, true});
             return "http://127.0.0.1:" + std::to_string(server->port());
         },
         "/ws/socket.io/: timed out after 1 s')", 1s},
        {"server refusing sockets",
         [&] {
             emulator = std::make_unique<MfaEmulatorRunner>();
             emulator->control("POST", "/sockets", {{"refuse", true}});
             return emulator->url();
         },
         "the server refused the connection: HTTP 403"},
        {"server that is not Socket.IO",
         [&] {
             // The HTTP exchange itself succeeds; the body "hello" then fails as an Engine.IO
             // payload, because its first character is read as the packet type.
             server = std::make_unique<test::CannedServer>(
                 io, test::CannedAnswer{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}});
             return "http://127.0.0.1:" + std::to_string(server->port());
         },
         "invalid handshake answer: unknown Engine.IO packet type 'h'"},
        {"namespace refused",
         [&] {
             // The first 4 is an Engine.IO message, the second a Socket.IO connect error, whose
             // message text must reach the caller.
             scripted = std::make_unique<ScriptedServer>(io, std::vector<std::string>{R"(44{"message":"Not authorized"})"});
             return scripted->url();
         },
         "the server refused the connection: Not authorized')"},
        {"namespace never joined",
         [&] {
             // With no scripted answers the handshake succeeds and the following poll is held
             // open. The deadline must therefore cover joining the namespace as well, not just the
             // handshake.
             scripted = std::make_unique<ScriptedServer>(io, std::vector<std::string>{});
             return scripted->url();
         },
         "timed out after 1 s')", 1s},
        {"unsupported address", [] { return std::string("ftp://127.0.0.1/"); },
         "ConnectionFailure('Cannot connect to the Socket.IO server: the address must start with"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SocketIoClient::Options o;
        o.connect_timeout = row.connect_timeout;
        SocketIoClient client(io, logger, o);
        Recorder recorder;
        recorder.attach(client);
        // prepare() runs here, not when the table is built, so a peer starts just before the row
        // that needs it.
        client.connect(row.prepare(), SOCKET_PATH, recorder.done());
        // Holds even for the unsupported address, which can be rejected without any network
        // traffic: the failure is still delivered through the loop.
        EXPECT_EQ(recorder.done_calls, 0);
        ASSERT_TRUE(drive([&] { return recorder.finished(); }));
        ASSERT_TRUE(recorder.error);
        try {
            // Rethrown to check the exception's type as well as its text; anything that is not a
            // ConnectionFailure lands in the second handler.
            std::rethrow_exception(recorder.error);
        } catch (const ConnectionFailure& e) {
            EXPECT_NE(render_error(e).find(row.expected), std::string::npos) << render_error(e);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a ConnectionFailure: " << render_error(e);
        }
        EXPECT_EQ(client.state(), SocketIoClient::State::Disconnected);
        // Time for a second outcome, for instance from a deadline timer that was not cancelled.
        drive([] { return false; }, 100ms);
        EXPECT_EQ(recorder.done_calls, 1);
        EXPECT_EQ(recorder.connects, 0);
        EXPECT_TRUE(recorder.disconnects.empty());
    }
}

TEST_F(SocketIoClientTest, TlsIsVerifiedAndTunnelledThroughTheProxy) {
    // The CA is made afresh for this run, so no system trust store knows it. That is what makes
    // the first block fail and the second depend on ca_bundle_file.
    const test::TestPki pki = test::make_test_pki("DNS:localhost");
    test::TempDir dir;
    const auto cert = dir.write("server.pem", pki.server_cert);
    const auto key = dir.write("server.key", pki.server_key);
    const auto ca = dir.write("ca.pem", pki.ca_cert);
    MfaEmulatorRunner emulator({"--tls-cert", cert.string(), "--tls-key", key.string()});
    // the certificate names "localhost" only
    const std::string tls_url = "https://localhost:" + std::to_string(emulator.https_port());

    {
        SCOPED_TRACE("system trust store");
        SocketIoClient client(io, logger);
        Recorder recorder;
        // No proxy is set at this point, so the failure comes from a direct connection to the
        // server.
        client.connect(tls_url, SOCKET_PATH, recorder.done());
        ASSERT_TRUE(drive([&] { return recorder.finished(); }));
        EXPECT_NE(render_error(recorder.error).find("TlsFailure('Cannot connect to https://localhost:"), std::string::npos)
            << render_error(recorder.error);
        EXPECT_NE(render_error(recorder.error).find("certificate verify failed"), std::string::npos);
    }
    {
        SCOPED_TRACE("trusted CA, through the proxy");
        test::TestProxy proxy(io, {});
        // Despite its name, `no_proxy` is the guard through which tests set proxy variables; the
        // fixture restores them when the test ends.
        no_proxy.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
        SocketIoClient::Options o;
        o.tls.ca_bundle_file = ca.string();
        SocketIoClient client(io, logger, o);
        Recorder recorder;
        recorder.attach(client);
        connect(client, recorder, tls_url);
        ASSERT_TRUE(drive([&] { return client.transport() == SocketIoClient::Transport::WebSocket; }));
        // polling requests and the WebSocket each went through a tunnel to the server's name
        const std::string connect_line = "CONNECT localhost:" + std::to_string(emulator.https_port()) + " HTTP/1.1";
        int tunnels = 0;
        for (const auto& head : proxy.heads()) {
            // The prefix test fails for any request that reached the proxy other than as a CONNECT
            // to this server.
            EXPECT_EQ(head.rfind(connect_line, 0), 0u) << head;
            ++tunnels;
        }
        EXPECT_GE(tunnels, 3);  // handshake GET, namespace POST, WebSocket at least
        // Inside the block, so that the session ends while the proxy and its tunnels still exist.
        client.disconnect();
        ASSERT_TRUE(drive([&] { return !recorder.disconnects.empty(); }));
    }
}

/// An Engine.IO server over TLS whose WebSocket leg breaks at the TLS layer:
/// the handshake GET gets `open_answer`, a WebSocket upgrade gets a forged
/// TLS record instead of an answer, and every other request is held open.
asio::awaitable<void> serve_broken_websocket_tls(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                                 std::shared_ptr<asio::ssl::context> tls, std::string open_answer) {
    // Static, so that the lambda below can use it without a capture.
    static constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec) co_return;
        // The lambda captures nothing on purpose: captures would live in the temporary lambda
        // object, which is gone once this statement ends, whereas parameters are moved or copied
        // into the coroutine's frame.
        asio::co_spawn(
            acceptor->get_executor(),
            [](asio::ssl::stream<asio::ip::tcp::socket> stream, std::string open_answer) -> asio::awaitable<void> {
                auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
                if (hs) co_return;
                std::string head;
                auto [rd, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", use_tuple);
                if (rd) co_return;
                if (head.find("transport=websocket") != std::string::npos) {
                    // application data that no key of this session decrypts
                    const std::string forged("\x17\x03\x03\x00\x20" + std::string(32, 'x'));
                    // Written to the socket beneath the TLS stream, so the bytes reach the client
                    // without being encrypted by this session. The connection is then held open,
                    // so that the client meets the TLS error and not a close.
                    co_await asio::async_write(stream.next_layer(), asio::buffer(forged), use_tuple);
                } else if (head.find("&sid=") == std::string::npos) {
                    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                                                 "Content-Length: " + std::to_string(open_answer.size()) +
                                                 "\r\nConnection: close\r\n\r\n" + open_answer;
                    co_await asio::async_write(stream, asio::buffer(response), use_tuple);
                    // Sends close_notify, giving the handshake answer an orderly TLS end; the
                    // failure must come from the WebSocket leg alone.
                    co_await stream.async_shutdown(use_tuple);
                    co_return;
                }
                // Reached by the broken upgrade and by other requests that carry a session id,
                // such as the namespace POST and the polls.
                asio::steady_timer hold(stream.get_executor(), std::chrono::hours(1));
                co_await hold.async_wait(use_tuple);
            }(asio::ssl::stream<asio::ip::tcp::socket>(std::move(socket), *tls), open_answer),
            asio::detached);
    }
}

TEST_F(SocketIoClientTest, TlsFailureOfTheWebSocketLegIsNotTakenForAMissingUpgrade) {
    const test::TestPki pki = test::make_test_pki("DNS:localhost");
    test::TempDir dir;
    const auto tls = test::server_tls_context(pki);
    const std::string open_packet =
        R"(0{"sid":"s1","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})";
    struct Row {
        std::string name;
        std::string open_answer;
        bool joined;  ///< the namespace is joined before the WebSocket leg fails
    };
    const std::vector<Row> rows = {
        {"while connecting", open_packet, false},
        {"once connected", open_packet + "\x1e" + R"(40{"sid":"n1"})", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new listener for each row, since the answer is fixed when the accept loop is started.
        const auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
            io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        asio::co_spawn(io, serve_broken_websocket_tls(acceptor, tls, row.open_answer), asio::detached);
        const std::string url = "https://localhost:" + std::to_string(acceptor->local_endpoint().port());
        SocketIoClient::Options o;
        o.tls.ca_bundle_file = dir.write("ca.pem", pki.ca_cert).string();
        o.connect_timeout = test::WAIT_LIMIT;
        SocketIoClient client(io, logger, o);
        Recorder recorder;
        recorder.attach(client);
        client.connect(url, SOCKET_PATH, recorder.done());
        // Both rows report an outcome: an error in the first, success in the second, where the
        // failure arrives later as a disconnect.
        ASSERT_TRUE(drive([&] { return recorder.finished(); }));
        if (row.joined) {
            // the polling leg stays trustworthy, but the session does not go on without its upgrade
            ASSERT_FALSE(recorder.error) << render_error(recorder.error);
            ASSERT_TRUE(drive([&] { return !recorder.disconnects.empty(); }));
            EXPECT_EQ(recorder.disconnects, std::vector<std::string>{"transport error"});
            EXPECT_TRUE(logger->contains("Connection lost (transport error): TLS error during the WebSocket handshake: "));
        } else {
            const std::string error = render_error(recorder.error);
            // rfind with position 0 compares the start of the message, so the error type and the
            // address are checked along with the cause.
            EXPECT_EQ(error.rfind("TlsFailure('Cannot connect to " + url +
                                      "/ws/socket.io/: TLS error during the WebSocket handshake: ",
                                  0),
                      0u)
                << error;
        }
        // That message belongs to an upgrade the server turns down, after which polling goes on. A
        // TLS failure must not take that path.
        EXPECT_FALSE(logger->contains("WebSocket upgrade failed, staying on long-polling"));
        EXPECT_EQ(client.state(), SocketIoClient::State::Disconnected);
        // Ends the accept loop, which holds its own reference to the acceptor and would otherwise
        // keep listening through the next row.
        acceptor->close();
        // The logger outlives the row; old messages could satisfy or break the next row's log
        // checks.
        logger->clear();
    }
}

TEST_F(SocketIoClientTest, PlainHttpPollingGoesToTheProxyInAbsoluteForm) {
    // the test proxy answers a request in absolute form itself ("200 proxied"):
    // enough to see where the handshake went, not enough to connect
    test::TestProxy proxy(io, {});
    no_proxy.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    SocketIoClient client(io, logger);
    Recorder recorder;
    // The host name need not resolve: in absolute form the whole URL goes to the proxy, which
    // answers by itself.
    client.connect("http://mfa.example.test:8080", SOCKET_PATH, recorder.done());
    ASSERT_TRUE(drive([&] { return recorder.finished(); }));
    // The proxy's body "proxied" is no Engine.IO open packet, so the attempt fails on the answer's
    // content and not on the connection.
    EXPECT_NE(render_error(recorder.error).find("invalid handshake answer"), std::string::npos)
        << render_error(recorder.error);
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0].rfind(
                  "GET http://mfa.example.test:8080/ws/socket.io/?EIO=4&transport=polling&t=", 0),
              0u)
        << proxy.heads()[0];

    // a host the proxy exemption names is reached directly
    no_proxy.set("NO_PROXY", "localhost");
    Recorder direct;
    // HTTP_PROXY is still set, so the exemption alone decides the route. Nothing listens on the
    // port: a direct attempt fails to connect, whereas the proxy would have answered it.
    client.connect("http://localhost:" + std::to_string(test::free_tcp_port()), SOCKET_PATH, direct.done());
    ASSERT_TRUE(drive([&] { return direct.finished(); }));
    EXPECT_NE(render_error(direct.error).find("Failed to establish a new connection"), std::string::npos)
        << render_error(direct.error);
    // Still the single request from the first attempt.
    EXPECT_EQ(proxy.heads().size(), 1u);
}

TEST_F(SocketIoClientTest, StaysOnPollingWhenTheUpgradeIsRefused) {
    // Three polls are scripted: "40" confirms the namespace, "2" is a ping that the client has to
    // answer with "3", and "42" carries an event. "websocket" is offered, but the server refuses
    // the upgrade with 400.
    ScriptedServer server(io, {"40{\"sid\":\"ns\"}", "2", "42[\"late\",1]"}, R"(["websocket"])");
    SocketIoClient client(io, logger);
    Recorder recorder;
    recorder.attach(client);
    connect(client, recorder, server.url());
    // the probe has failed and the ping has been answered
    ASSERT_TRUE(drive([&] { return logger->contains("WebSocket upgrade failed") && server.posts().size() == 2; }));
    EXPECT_TRUE(logger->contains("staying on long-polling: WebSocket upgrade refused by 127.0.0.1:"));
    EXPECT_TRUE(client.emit("subscribe", json::array({{{"channel", "x.1"}}})));
    // The event comes with the third poll, so its arrival shows that polling went on. The third
    // POST is the emitted subscription.
    ASSERT_TRUE(drive([&] { return recorder.events.size() == 1 && server.posts().size() >= 3; }));
    EXPECT_EQ(recorder.events[0].first, "late");
    EXPECT_EQ(client.transport(), SocketIoClient::Transport::Polling);
    EXPECT_EQ(client.state(), SocketIoClient::State::Connected);

    // on the wire: the namespace connect, the pong, then the event, one POST each
    const std::vector<std::string> expected = {"40", "3", R"(42["subscribe",{"channel":"x.1"}])"};
    EXPECT_EQ(server.posts(), expected);

    // after the handshake every request names the session, encoded as a query value
    ASSERT_GE(server.request_lines().size(), 4u);
    // The text after "t=" is left open, because the value differs between requests.
    EXPECT_EQ(server.request_lines()[0].rfind("GET /ws/socket.io/?EIO=4&transport=polling&t=", 0), 0u);
    EXPECT_EQ(server.request_lines()[0].find("sid="), std::string::npos);
    bool probed = false;
    for (std::size_t i = 1; i < server.request_lines().size(); ++i) {
        const auto& line = server.request_lines()[i];
        // "scripted+sid/1" must appear with '+' as %2B and '/' as %2F; a bare '+' in a query is
        // commonly read as a space. The " HTTP/1.1" behind it shows that the id is complete and
        // comes last.
        EXPECT_NE(line.find("&sid=scripted%2Bsid%2F1 HTTP/1.1"), std::string::npos) << line;
        // Remembers whether one of the requests was the WebSocket probe; its place among the polls
        // and POSTs is not fixed.
        probed = probed || line.rfind("GET /ws/socket.io/?EIO=4&transport=websocket&sid=", 0) == 0;
    }
    EXPECT_TRUE(probed);
}

TEST_F(SocketIoClientTest, MalformedOrHugeFramesAreIgnoredOrEndTheConnection) {
    struct Row {
        std::string name;
        std::string body;          // the payload answering the first GET after the namespace connect
        std::string disconnect;    // the reason, or empty when the connection must survive
    };
    // Bodies are read as packets separated by 0x1e, with 4 for an Engine.IO message and 42 for an
    // event in it. The literals are split after \x1e because a hex escape takes in every hex digit
    // that follows: "\x1e42" would be one escape. Broken Socket.IO content inside a valid message
    // is skipped, while broken Engine.IO framing ends the connection.
    const std::vector<Row> rows = {
        {"bad Socket.IO packet, then an event", "4garbage\x1e" "42[\"connect\"]\x1e" "42[\"after\"]", ""},
        {"event without a name, then an event", "42[7]\x1e" "4/other,[\"x\"]\x1e" "42[\"after\"]", ""},
        {"not Engine.IO", "hello", "parse error"},
        {"empty payload", "", "parse error"},
        {"binary packet", "bAQIDBA==", "parse error"},
        {"packet over the size limit", "4" + std::string(socketio::MAX_PACKET_SIZE + 1, 'a'), "parse error"},
        {"payload over the size limit", std::string(socketio::MAX_PAYLOAD_SIZE + 1, '6'), "transport error"},
        {"JSON nested too deep", "42[\"x\"," + std::string(100000, '[') + "]", ""},
        {"session closed", "6\x1e" "1", "transport close"},
        {"namespace left", "41", "io server disconnect"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The first answer joins the namespace, so connect() succeeds before the row's body
        // arrives with the next poll.
        std::vector<std::string> answers = {"40{\"sid\":\"ns\"}", row.body};
        // Rows that must survive get one more answer, so that a client which goes on polling
        // receives "after" even when the row's body holds no valid event.
        if (row.disconnect.empty()) answers.push_back("42[\"after\"]");
        // No upgrade is offered here, so the bodies are handled by the polling transport alone.
        ScriptedServer server(io, answers);
        SocketIoClient client(io, logger);
        Recorder recorder;
        recorder.attach(client);
        connect(client, recorder, server.url());
        if (row.disconnect.empty()) {
            ASSERT_TRUE(drive([&] { return !recorder.events.empty(); }));
            // The first event delivered is "after": the malformed ones before it, and the event
            // with the reserved name "connect", did not reach the callback.
            EXPECT_EQ(recorder.events[0].first, "after");
            EXPECT_TRUE(recorder.disconnects.empty());
            EXPECT_EQ(client.state(), SocketIoClient::State::Connected);
        } else {
            ASSERT_TRUE(drive([&] { return !recorder.disconnects.empty(); }));
            // Compares the whole list, so a second report for the same failure would also show.
            EXPECT_EQ(recorder.disconnects, std::vector<std::string>{row.disconnect});
            EXPECT_TRUE(recorder.events.empty());
        }
    }
}

TEST_F(SocketIoClientTest, DestroyedClientRunsNoQueuedCallback) {
    MfaEmulatorRunner emulator;
    // Declared outside the block so that it outlives the client: a callback that ran late would
    // still find a valid recorder and be counted.
    Recorder recorder;
    {
        SocketIoClient client(io, logger);
        recorder.attach(client);
        connect(client, recorder, emulator.url());
        // The loop does not run again before the client is destroyed, so the report is still
        // waiting at that moment.
        client.disconnect();  // its report is queued on the loop
    }
    // Runs the loop without the client; the queued report must come to nothing instead of calling
    // the recorder.
    drive([] { return false; }, 300ms);
    EXPECT_TRUE(recorder.disconnects.empty());
}

}  // namespace
}  // namespace korvel
