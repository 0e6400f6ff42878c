// The RADIUS front end over real UDP on 127.0.0.1, driven by the real RADIUS
// client radclient (freeradius-utils) and by hand-made datagrams, with a test
// handler in place of the authentication handler.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/model/radius_proxy_server_config.hpp"
#include "exceptions/cannot_listen_error.hpp"
#include "exceptions/config_exception.hpp"
#include "net/event_loop.hpp"
#include "proto/radius/authenticators.hpp"
#include "proto/radius/packet.hpp"
#include "proto/radius/packet_codes.hpp"
#include "radius_proxy/radius_proxy_server.hpp"
#include "radius_proxy/radius_service.hpp"
#include "support/capturing_logger.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "unit/radius_proxy/radius_proxy_test_support.hpp"

namespace korvel {
namespace {

using radius::Bytes;
using radius::Packet;
using test::CapturingLogger;

// The front end under test and the default radclient run share this secret. The wrong-secret cases
// pass another string on the client side and leave the server's as it is.
constexpr const char* SECRET = "front-end-secret";

// Searches PATH by hand, one directory at a time, and stops at the first that holds an entry named
// radclient. Only existence is checked, not whether the entry can be run.
bool radclient_available() {
    const char* path = std::getenv("PATH");
    // getenv returns null when PATH is unset, and a std::string may not be built from null. The
    // empty text used instead makes the loop below end at once, so the answer is false.
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry, as in "/bin::/usr/bin", is skipped; joined with the name it would give
        // the relative path "radclient" and look in the current directory.
        if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / "radclient")) return true;
    }
    return false;
}

/// What the test handler saw of one request.
struct Seen {
    std::string username;
    std::string password;
    std::string client_ip;
    // The server's running number of the datagram, not the Identifier octet of the RADIUS header:
    // the fourth datagram a front end receives has 4 here.
    std::uint64_t identifier;
};

/// Options of one front end under test.
struct FrontEndOptions {
    // On by default, so a test that wants an answer has to send a Message-Authenticator or turn
    // this off.
    bool force_message_authenticator = true;
    // An empty list serves every host.
    std::vector<std::string> hosts_whitelist;
    // Sent as the Class attribute of accepts; the expected rejects and challenges have none even
    // when it is set.
    std::string radius_class_attr;
    bool debug = true;
    /// Counted into by the server; read them once the front end is gone.
    std::shared_ptr<ServerMetrics> metrics;
};

/// A RADIUS proxy server on its own event-loop thread. The handler answers by
/// user name: "accept..." accepts with "Welcome", "reject..." rejects with
/// "Wrong", "challenge..." challenges, "thread..." accepts 50 ms later from
/// another thread, "throw..." throws, anything else gets no answer.
class FrontEnd {
public:
    // The service is started on the constructing thread, before the loop thread exists. The socket
    // is therefore bound when the constructor returns, and a failing start throws here, with no
    // thread left to join. Datagrams that arrive before the loop runs wait in the socket.
    explicit FrontEnd(FrontEndOptions options = {}) : logger_(std::make_shared<CapturingLogger>(options.debug)) {
        auto config = std::make_shared<RadiusProxyServerConfig>();
        config->name = "Radius-1";
        config->host = "127.0.0.1";
        config->port = test::free_udp_port();
        port_ = static_cast<std::uint16_t>(config->port);
        // The handler captures this without owning it, so the FrontEnd must outlive every call to
        // handle(). The destructor sees to that by joining the loop thread before any member is
        // destroyed.
        auto server = std::make_shared<RADIUSProxyServer>(
            SECRET, options.hosts_whitelist, test::shipped_dictionary(),
            [this](const std::shared_ptr<RadiusReplier>& replier) { handle(replier); }, "Calling-Station-Id",
            options.radius_class_attr, logger_, options.force_message_authenticator);
        // Null unless the test supplied metrics. Set before the start, so that the first datagram
        // is already counted.
        server->set_metrics(options.metrics);
        service_ = std::make_shared<RADIUSService>(loop_, config, server, logger_);
        service_->start();
        // The hook captures its own shared pointer to the service, so the stop does not depend on
        // service_ or on this object.
        loop_.add_before_shutdown([service = service_] { service->stop(); });
        // Assigned last in the constructor body, when every member is already built, including the
        // mutex and vectors declared after thread_ that handle() uses.
        thread_ = std::thread([this] { loop_.run(); });
    }

    // The order matters: once the loop thread is joined, no further handle() call can add a
    // worker, so the loop over workers_ sees them all. A std::thread destroyed while joinable
    // would end the process. After this no thread of the front end is left, which is what makes
    // the metrics readable without a lock.
    ~FrontEnd() {
        loop_.stop();
        thread_.join();
        // Joining with the mutex held cannot deadlock, because the worker lambda does not take
        // mutex_.
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_) worker.join();
    }

    std::uint16_t port() const { return port_; }
    CapturingLogger& logger() { return *logger_; }
    // Returns a copy made under the lock, since the loop thread may be appending while the test
    // thread reads.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    // Each request is recorded before it is answered, so a test that has its reply in hand will
    // find the entry in seen(). Requests that end in a throw or get no answer are recorded as
    // well.
    void handle(const std::shared_ptr<RadiusReplier>& replier) {
        const std::string& user = replier->username();
        {
            // The inner block releases the lock before the branches below. The "thread" branch
            // locks the same mutex again, and std::mutex is not recursive.
            std::lock_guard lock(mutex_);
            seen_.push_back({user, replier->password(), replier->client_ip(), replier->identifier()});
        }
        if (user.starts_with("accept")) {
            replier->send_accept_response("Welcome");
        } else if (user.starts_with("reject")) {
            replier->send_reject_response("Wrong");
        } else if (user.starts_with("challenge")) {
            // The second argument is the State attribute. Its 16 characters come back from
            // radclient in hex, 0x73746174652d followed by 30 to 39 for the digits.
            replier->send_challenge_response("Enter your challenge code", "state-0123456789");
        } else if (user.starts_with("thread")) {
            std::lock_guard lock(mutex_);
            // The lambda copies the shared pointer, which keeps the replier alive after handle()
            // has returned. The user reference points into the replier and is deliberately not
            // captured.
            workers_.emplace_back([replier] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                replier->send_accept_response("From another thread");
            });
        } else if (user.starts_with("throw")) {
            // Thrown out of the handler into the server, which is expected to log it and send a
            // bare Access-Reject.
            throw std::runtime_error("handler broke");
        }
    }

    // Declared first, so it is destroyed after all the members below.
    EventLoop loop_;
    std::shared_ptr<CapturingLogger> logger_;
    std::shared_ptr<RADIUSService> service_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Guards seen_ and workers_; mutable so that the const seen() can lock it.
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<std::thread> workers_;
};

/// One radclient run: the request's attribute lines in, the reply out.
struct RadclientResult {
    int exit_status = -1;
    std::string out;
    std::string err;
    /// "Access-Accept", "Access-Reject", "Access-Challenge", or empty.
    std::string reply_code;
    /// The reply's attributes as radclient prints them: "Name = value".
    std::vector<std::string> attributes;
};

/// Runs radclient with `command` ("auth", "acct") against the front end: one
/// attempt, waiting `timeout` seconds for the reply.
RadclientResult run_radclient(std::uint16_t port, const std::string& command, const std::string& attributes,
                              const std::string& secret, const std::string& timeout) {
    // an empty local dictionary, so that nothing of the system's configuration is read
    static const test::TempDir raddb;
    // The initialiser of a function-local static runs once per process, so the dictionary is
    // written on the first call and shared by the later ones. The lambda needs no capture because
    // raddb is static too.
    static const bool prepared = [] {
        raddb.write("dictionary", "# no local attributes\n");
        return true;
    }();
    (void)prepared;
    // radclient reads the request's attributes from standard input, one "Name = value" per line.
    test::ProcessOptions options;
    options.stdin_text = attributes;
    // The parsing below needs -x, which makes radclient print the packets with their attributes. A
    // single attempt (-r 1) matters as well: a resend would be one more datagram and would shift
    // the packet numbers and the counters that the tests check.
    const auto run = test::run_process({"radclient", "-x", "-r", "1", "-t", timeout, "-d", raddb.path().string(),
                                        "127.0.0.1:" + std::to_string(port), command, secret},
                                       std::chrono::seconds(20), options);
    RadclientResult result{run.exit_status, run.out, run.err, {}, {}};
    // For a line such as "Received Access-Accept Id 12 from ..." the group captures
    // "Access-Accept". The anchor keeps a match inside an attribute value from counting.
    const std::regex received("^Received ([A-Za-z-]+) Id ");
    // radclient indents the attributes of the request it sent with a tab as well. This flag is
    // raised only by a "Received" line, so those are left out, and any other unindented line
    // lowers it again.
    bool in_reply = false;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, received)) {
            result.reply_code = match[1];
            in_reply = true;
        } else if (in_reply && line.starts_with("\t")) {
            // Drops the leading tab, leaving "Name = value".
            result.attributes.push_back(line.substr(1));
        } else {
            in_reply = false;
        }
    }
    return result;
}

/// An Access-Request through radclient.
RadclientResult radclient(std::uint16_t port, const std::string& attributes, const std::string& secret = SECRET,
                          const std::string& timeout = "2") {
    // Tests that expect silence pass a shorter timeout than the default, since radclient then
    // waits it out in full.
    return run_radclient(port, "auth", attributes, secret, timeout);
}

/// An Accounting-Request through radclient, waiting half a second.
RadclientResult radclient_acct(std::uint16_t port) {
    // The handler would accept this user name, so a missing reply can be put down to the packet
    // code and not to the user.
    return run_radclient(port, "acct", "Acct-Status-Type = Start\nUser-Name = accept-alice\nAcct-Session-Id = 1\n",
                         SECRET, "0.5");
}

/// The lines of the reply as compared here: the Message-Authenticator value,
/// which differs from run to run, replaced by "<computed>".
std::vector<std::string> normalised(const std::vector<std::string>& attributes) {
    std::vector<std::string> out;
    for (const auto& line : attributes) {
        // Only the value is replaced. The line keeps its place in the list, so comparing the
        // result still checks where the attribute stands in the reply.
        out.push_back(line.starts_with("Message-Authenticator = 0x") ? "Message-Authenticator = <computed>" : line);
    }
    return out;
}

// Two different values, so that a reply returning them swapped or merged would fail the
// comparison. A proxy relies on getting its Proxy-State attributes back unchanged and in order.
const std::string PROXY_STATES = "Proxy-State = 0x0102\nProxy-State = 0x0304\n";
// The zero value is a placeholder: radclient computes the real one with its secret before sending.
const std::string WITH_MA = "Message-Authenticator = 0x00\n";

// Every TEST_F below is skipped without radclient, even those that use just the hand-made
// datagrams. The RadiusService cases at the end are plain TESTs and run regardless.
class RadiusFrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!radclient_available()) GTEST_SKIP() << "radclient (freeradius-utils) is not installed";
    }
};

// Replies are compared as whole lists, so order counts: Message-Authenticator first, then Class or
// State, then Reply-Message, and the request's Proxy-State attributes last.
TEST_F(RadiusFrontEndTest, RepliesCarryTheAnswerAndItsAttributesInOrder) {
    FrontEndOptions options;
    options.radius_class_attr = "vpn-users";
    FrontEnd front_end(options);
    struct Row {
        std::string user_lines;
        std::string code;
        std::vector<std::string> attributes;
    };
    // Class is expected as the octets of "vpn-users": 76 70 6e is "vpn", 2d the hyphen, and 75 73
    // 65 72 73 "users".
    const std::vector<Row> rows = {
        {"User-Name = accept-alice\n", "Access-Accept",
         {"Message-Authenticator = <computed>", "Class = 0x76706e2d7573657273", "Reply-Message = \"Welcome\"",
          "Proxy-State = 0x0102", "Proxy-State = 0x0304"}},
        {"User-Name = reject-bob\n", "Access-Reject",
         {"Message-Authenticator = <computed>", "Reply-Message = \"Wrong\"", "Proxy-State = 0x0102",
          "Proxy-State = 0x0304"}},
        {"User-Name = challenge-carol\n", "Access-Challenge",
         {"Message-Authenticator = <computed>", "State = 0x73746174652d30313233343536373839",
          "Reply-Message = \"Enter your challenge code\"", "Proxy-State = 0x0102", "Proxy-State = 0x0304"}},
        {"User-Name = thread-erin\n", "Access-Accept",
         {"Message-Authenticator = <computed>", "Class = 0x76706e2d7573657273",
          "Reply-Message = \"From another thread\"", "Proxy-State = 0x0102", "Proxy-State = 0x0304"}},
        {"User-Name = throw-dave\n", "Access-Reject",
         {"Message-Authenticator = <computed>", "Proxy-State = 0x0102", "Proxy-State = 0x0304"}},
        // no User-Name, or an empty one: rejected before the handler
        {"", "Access-Reject", {"Message-Authenticator = <computed>", "Proxy-State = 0x0102", "Proxy-State = 0x0304"}},
        {"User-Name = \"\"\n", "Access-Reject",
         {"Message-Authenticator = <computed>", "Proxy-State = 0x0102", "Proxy-State = 0x0304"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user_lines);
        const auto result = radclient(front_end.port(), row.user_lines + "User-Password = pw\n" + PROXY_STATES + WITH_MA);
        EXPECT_EQ(result.reply_code, row.code) << result.out << result.err;
        EXPECT_EQ(normalised(result.attributes), row.attributes) << result.out;
    }
    // The type and text of the exception go to the log, while the client's reject carries no
    // Reply-Message.
    EXPECT_TRUE(front_end.logger().has(LogLevel::ERROR,
                                       "Unexpected error occurred during authentication. runtime_error: handler broke)"));
    EXPECT_TRUE(front_end.logger().has(LogLevel::DEBUG, "noUsernameInRequestPacket: 127.0.0.1"));
    // only the requests with a user name reached the handler
    EXPECT_EQ(front_end.seen().size(), 5u);
}

// The reject must not depend on the debug logging that goes with it. The whole log is compared, so
// an extra line at info or above would fail too.
TEST_F(RadiusFrontEndTest, RejectWithoutUserNameIsTheSameWithDebugOff) {
    FrontEndOptions options;
    options.debug = false;
    FrontEnd front_end(options);
    const auto result = radclient(front_end.port(), "User-Password = pw\n" + PROXY_STATES + WITH_MA);
    EXPECT_EQ(result.reply_code, "Access-Reject") << result.out;
    EXPECT_EQ(normalised(result.attributes),
              (std::vector<std::string>{"Message-Authenticator = <computed>", "Proxy-State = 0x0102",
                                        "Proxy-State = 0x0304"}));
    // at info only the start line is written
    EXPECT_EQ(front_end.logger().messages(),
              std::vector<std::string>{"Started listening on 127.0.0.1:" + std::to_string(front_end.port()) + "."});
}

// The client address comes from Calling-Station-Id when the request has it, and otherwise from the
// datagram's source. A request without User-Password reaches the handler with an empty password.
TEST_F(RadiusFrontEndTest, HandlerSeesThePasswordAndTheClientAddress) {
    FrontEnd front_end;
    // The password has 28 characters, so RADIUS hides it in two 16-octet blocks, the second
    // depending on the first. A shorter one would leave that chaining untested.
    radclient(front_end.port(), "User-Name = accept-a\nUser-Password = \"correct horse battery staple\"\n"
                                "Calling-Station-Id = 10.9.8.7\n" + WITH_MA);
    radclient(front_end.port(), "User-Name = accept-b\n" + WITH_MA);
    const auto seen = front_end.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].password, "correct horse battery staple");
    EXPECT_EQ(seen[0].client_ip, "10.9.8.7");
    EXPECT_EQ(seen[1].password, "");
    EXPECT_EQ(seen[1].client_ip, "127.0.0.1");
}

// The flag decides only about requests with no Message-Authenticator. One that is present but
// wrong is dropped under either setting.
TEST_F(RadiusFrontEndTest, MessageAuthenticatorRules) {
    struct Row {
        std::string name;
        bool force;
        bool with_ma;
        std::string client_secret;
        std::string reply_code;  ///< empty: dropped
        std::optional<test::CapturingLogger::Line> line;
    };
    const test::CapturingLogger::Line missing{
        LogLevel::WARNING,
        "Proxy received a request without the Message-Authenticator. Dropping the packet, as "
        "force_message_authenticator is set to true."};
    const test::CapturingLogger::Line invalid{
        LogLevel::DEBUG, "Proxy received a request with invalid Message-Authenticator. Dropping the packet."};
    const std::vector<Row> rows = {
        {"force on, none", true, false, SECRET, "", missing},
        {"force on, wrong secret", true, true, "other-secret", "", invalid},
        {"force on, valid", true, true, SECRET, "Access-Accept", std::nullopt},
        {"force off, none", false, false, SECRET, "Access-Accept", std::nullopt},
        {"force off, valid", false, true, SECRET, "Access-Accept", std::nullopt},
        // verified whatever the flag says
        {"force off, wrong secret", false, true, "other-secret", "", invalid},
    };
    // Each row gets a front end of its own, so the log and the list of seen requests start empty.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FrontEndOptions options;
        options.force_message_authenticator = row.force;
        FrontEnd front_end(options);
        const auto result = radclient(front_end.port(),
                                      "User-Name = accept-alice\nUser-Password = pw\n" + (row.with_ma ? WITH_MA : ""),
                                      row.client_secret, row.reply_code.empty() ? "0.5" : "2");
        EXPECT_EQ(result.reply_code, row.reply_code) << result.out;
        if (!row.reply_code.empty()) {
            // every reply carries one, whatever the request had
            ASSERT_FALSE(result.attributes.empty());
            EXPECT_TRUE(result.attributes[0].starts_with("Message-Authenticator = 0x"));
        }
        if (row.line) {
            // The line is written on the loop's thread, so it is waited for and not read once.
            EXPECT_TRUE(test::wait_until([&] { return front_end.logger().has(row.line->level, row.line->message); }));
            EXPECT_TRUE(front_end.seen().empty());
        }
        // The warning is expected exactly when the flag is off, whatever the request was.
        EXPECT_EQ(front_end.logger().has(LogLevel::WARNING, RADIUSProxyServer::FORCE_FLAG_WARNING), !row.force);
    }
}

/// An Access-Request from the test client with the password hidden by
/// `password_secret`, and without Message-Authenticator.
Bytes request_without_ma(const std::string& user, const std::string& password_secret) {
    // The Identifier 77 and the fixed authenticator are known to the caller, which checks the
    // reply against both.
    Packet packet(radius::ACCESS_REQUEST, 77, test::fixed_authenticator(3), test::shipped_dictionary());
    packet.add("User-Name", user);
    packet.set_password("password", password_secret);
    return packet.encode(password_secret);
}

// With no Message-Authenticator and the flag off, the wrong secret shows only when the password
// fails to decode. The answer is then a reject, not silence, and the request does not reach the
// handler.
TEST_F(RadiusFrontEndTest, WrongSecretWithoutMessageAuthenticatorIsRejectedWhenTheFlagIsOff) {
    FrontEndOptions options;
    options.force_message_authenticator = false;
    FrontEnd front_end(options);
    test::UdpClient client;
    // The handler would accept a name that starts with "accept", so the reject can only come from
    // the server itself.
    client.send(request_without_ma("accept-frank", "not-the-secret"), front_end.port());
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    // answered with the front end's own secret
    EXPECT_TRUE(radius::verify_response_authenticator(*reply, test::fixed_authenticator(3), SECRET));
    // Octet 0 of a RADIUS packet is the code and octet 1 the Identifier, which a reply copies from
    // its request.
    EXPECT_EQ((*reply)[0], radius::ACCESS_REJECT);
    EXPECT_EQ((*reply)[1], 77);
    EXPECT_TRUE(front_end.logger().has(
        LogLevel::WARNING, "Cannot decode packet from: accept-frank. Possibly due to incorrect RADIUS Secret."));
    EXPECT_TRUE(front_end.seen().empty());
}

// Dropped datagrams use up packet numbers too, which is why the final, accepted request is
// expected to be number 4.
TEST_F(RadiusFrontEndTest, DroppedDatagramsGetNoReplyAndAreCounted) {
    FrontEnd front_end;
    test::UdpClient client;

    // 1: shorter than the header
    client.send(Bytes(10, 0x01), front_end.port());
    // Sending over UDP returns before the server has read the datagram, so the log is polled. Once
    // the line is there, the short wait for a reply that must not come starts after the drop.
    EXPECT_TRUE(test::wait_until([&] {
        return front_end.logger().has(
            LogLevel::INFO, "Dropping invalid packet from 127.0.0.1: Packet of 10 octets is shorter than the 20-octet header");
    }));
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(200)));

    // 2: an Accounting-Request, from radclient
    const auto acct = radclient_acct(front_end.port());
    // radclient reports a request without a reply through its exit status.
    EXPECT_NE(acct.exit_status, 0);
    EXPECT_EQ(acct.reply_code, "");
    EXPECT_TRUE(front_end.logger().has(
        LogLevel::INFO,
        "Dropping invalid packet from 127.0.0.1: non-AccessRequest packet on authentication socket"));

    // 3: no Message-Authenticator while the flag is on
    const auto no_ma = radclient(front_end.port(), "User-Name = accept-alice\nUser-Password = pw\n", SECRET, "0.5");
    EXPECT_EQ(no_ma.reply_code, "");

    // the next request is the fourth datagram
    const auto accepted = radclient(front_end.port(), "User-Name = accept-alice\nUser-Password = pw\n" + WITH_MA);
    EXPECT_EQ(accepted.reply_code, "Access-Accept");
    // Fatal, because the next line indexes the first element.
    ASSERT_EQ(front_end.seen().size(), 1u);
    EXPECT_EQ(front_end.seen()[0].identifier, 4u);
    // Packet code 1 is Access-Request and 2 in the line below is Access-Accept. Both dumps span
    // several lines, hence the prefix check.
    EXPECT_TRUE(front_end.logger().has_prefix("Packet (4) received from 127.0.0.1\n\tPacket code: 1\n"));
    EXPECT_TRUE(front_end.logger().has_prefix("Sending response packet (4) to 127.0.0.1\n\tPacket code: 2\n"));
    // The ten-octet datagram was number 1; it was dropped before any dump.
    EXPECT_FALSE(front_end.logger().has_prefix("Packet (1) received"));
}

/// An Access-Request with Message-Authenticator, as a client sends it.
Bytes request_with_ma(const std::string& user, std::uint8_t identifier, std::uint8_t authenticator) {
    // The caller picks the Identifier and the authenticator separately, so a test can keep one and
    // change the other.
    Packet packet(radius::ACCESS_REQUEST, identifier, test::fixed_authenticator(authenticator),
                  test::shipped_dictionary());
    packet.add("User-Name", user);
    packet.set_password("password", SECRET);
    // Has to come before encode(), which produces the final octets.
    packet.add_message_authenticator();
    return packet.encode(SECRET);
}

// The server keeps the reply of an answered request and resends it for an identical datagram from
// the same port, without asking the handler again. A new Request Authenticator or another source
// port makes the request a new one.
TEST_F(RadiusFrontEndTest, RetransmissionsOfAnAnsweredRequestGetTheSameReply) {
    FrontEnd front_end;
    test::UdpClient client;
    const Bytes request = request_with_ma("accept-alice", 5, 1);
    client.send(request, front_end.port());
    const auto first = client.receive();
    ASSERT_TRUE(first);

    // The repeats are datagrams 2 and 3. The log checks below use 3 for the resend message and 2
    // for the dumps that must be missing.
    for (int repeat = 0; repeat < 2; ++repeat) {
        client.send(request, front_end.port());
        const auto again = client.receive();
        ASSERT_TRUE(again);
        EXPECT_EQ(test::to_hex(*again), test::to_hex(*first));
    }
    // Three datagrams so far, but one call of the handler.
    EXPECT_EQ(front_end.seen().size(), 1u);
    EXPECT_TRUE(front_end.logger().has(
        LogLevel::DEBUG,
        "Packet (3) from 127.0.0.1 repeats a request that was answered. Sending the same response again."));
    // the repeat is not dumped nor answered anew
    EXPECT_FALSE(front_end.logger().has_prefix("Packet (2) received from"));
    EXPECT_FALSE(front_end.logger().has_prefix("Sending response packet (2)"));

    // the same Identifier with another Request Authenticator is a new request
    client.send(request_with_ma("accept-alice", 5, 2), front_end.port());
    const auto other = client.receive();
    ASSERT_TRUE(other);
    // Both are accepts with the same message, yet the octets differ, because the Response
    // Authenticator is computed over the Request Authenticator.
    EXPECT_NE(test::to_hex(*other), test::to_hex(*first));
    EXPECT_EQ(front_end.seen().size(), 2u);

    // and so is the same request from another port
    test::UdpClient second_client;
    second_client.send(request, front_end.port());
    ASSERT_TRUE(second_client.receive());
    EXPECT_EQ(front_end.seen().size(), 3u);
}

// While the handler's answer is pending, repeats are dropped so that the client gets one reply;
// once it is sent, a repeat gets that reply again. The three sends rely on reaching the server
// within the worker's 50 ms delay.
TEST_F(RadiusFrontEndTest, RetransmissionsOfARequestInProgressAreDropped) {
    FrontEnd front_end;
    test::UdpClient client;
    // answered 50 ms later from another thread
    const Bytes request = request_with_ma("thread-bob", 9, 1);
    client.send(request, front_end.port());
    client.send(request, front_end.port());
    client.send(request, front_end.port());
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    // Well beyond the 50 ms delay, so an answer to either of the repeats would have arrived by
    // now.
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(300)));
    EXPECT_EQ(front_end.seen().size(), 1u);
    EXPECT_TRUE(front_end.logger().has(
        LogLevel::DEBUG, "Packet (2) from 127.0.0.1 repeats a request that is still being processed. Dropping the packet."));

    // A fourth copy, now that the request has been answered, is served from the stored reply.
    client.send(request, front_end.port());
    const auto again = client.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(test::to_hex(*again), test::to_hex(*reply));
}

// The name matches none of the handler's prefixes, so handle() returns without answering or
// keeping the replier. The request must then not stay marked as in progress, or the client's
// repeat would be dropped and the handler seen once instead of twice.
TEST_F(RadiusFrontEndTest, ARequestTheHandlerLeftUnansweredIsNewWhenRepeated) {
    FrontEnd front_end;
    test::UdpClient client;
    const Bytes request = request_with_ma("silent-carol", 11, 1);
    client.send(request, front_end.port());
    // Besides proving silence, the wait lets the handler finish with the first copy before the
    // second is sent.
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(200)));
    client.send(request, front_end.port());
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(200)));
    EXPECT_EQ(front_end.seen().size(), 2u);
}

// The front end lives in an inner block, so its threads are joined before the counters are read.
// The options keep their own shared pointer, which is why the metrics outlive it.
TEST_F(RadiusFrontEndTest, MetricsCountEveryDropAndEveryAnswer) {
    FrontEndOptions options;
    options.metrics = std::make_shared<ServerMetrics>("Radius-1");
    {
        FrontEnd front_end(options);
        test::UdpClient client;
        // This and the next three datagrams are dropped for four different reasons: too short, not
        // an Access-Request, no Message-Authenticator, and a wrong one.
        client.send(Bytes(10, 0x01), front_end.port());
        EXPECT_EQ(radclient_acct(front_end.port()).reply_code, "");
        const std::string login = "User-Name = accept-a\nUser-Password = pw\n";
        EXPECT_EQ(radclient(front_end.port(), login, SECRET, "0.5").reply_code, "");
        EXPECT_EQ(radclient(front_end.port(), login + WITH_MA, "other-secret", "0.5").reply_code, "");
        for (const std::string user : {"accept-b", "reject-c", "challenge-d", "thread-e"}) {
            const auto answer = radclient(front_end.port(), "User-Name = " + user + "\nUser-Password = pw\n" + WITH_MA);
            EXPECT_NE(answer.reply_code, "") << user;
        }
        // left unanswered by the handler; then a repeat of a request still in progress
        client.send(request_with_ma("silent-f", 21, 1), front_end.port());
        EXPECT_FALSE(client.receive(std::chrono::milliseconds(200)));
        const Bytes slow = request_with_ma("thread-g", 22, 1);
        client.send(slow, front_end.port());
        client.send(slow, front_end.port());
        // Waiting for the answer to the first copy keeps the front end up until the login has been
        // completed.
        ASSERT_TRUE(client.receive());
    }
    const ServerMetrics& metrics = *options.metrics;
    // The counters are arrays indexed by the enumerator's numeric value.
    const auto drops = [&](DropReason reason) { return metrics.drops[static_cast<std::size_t>(reason)]; };
    const auto responses = [&](LoginResponse response) {
        return metrics.responses[static_cast<std::size_t>(response)];
    };
    EXPECT_EQ(drops(DropReason::INVALID_PACKET), 1u);
    EXPECT_EQ(drops(DropReason::NOT_ACCESS_REQUEST), 1u);
    EXPECT_EQ(drops(DropReason::MISSING_MESSAGE_AUTHENTICATOR), 1u);
    EXPECT_EQ(drops(DropReason::INVALID_MESSAGE_AUTHENTICATOR), 1u);
    EXPECT_EQ(drops(DropReason::RETRANSMISSION_IN_PROGRESS), 1u);
    EXPECT_EQ(drops(DropReason::NO_ANSWER), 1u);
    EXPECT_EQ(drops(DropReason::NOT_WHITELISTED), 0u);
    // Six requests reached the handler: accept-b, reject-c, challenge-d, thread-e, silent-f and
    // thread-g. The repeat of thread-g and the four early drops are not among them.
    EXPECT_EQ(metrics.requests, 6u);
    // the answers from another thread are counted too
    EXPECT_EQ(responses(LoginResponse::ACCEPT), 3u);
    EXPECT_EQ(responses(LoginResponse::REJECT), 1u);
    EXPECT_EQ(responses(LoginResponse::CHALLENGE), 1u);
    // Back to zero although silent-f got no answer, so an unanswered login must also be taken off
    // this count.
    EXPECT_EQ(metrics.logins_in_flight, 0);
    // One duration per answer: 3 accepts, 1 reject and 1 challenge. The unanswered silent-f adds
    // none.
    EXPECT_EQ(metrics.login_seconds.count(), 5u);
}

// Suppression works per kind of drop and per address: the first line is written in full, and the
// rest are replaced by one summary with their number.
TEST_F(RadiusFrontEndTest, AFloodOfBadDatagramsIsLoggedOncePerSecondWithACount) {
    FrontEnd front_end;
    test::UdpClient client;
    constexpr int FLOOD = 300;
    for (int i = 0; i < FLOOD; ++i) client.send(Bytes(10, 0x01), front_end.port());
    const std::string line =
        "Dropping invalid packet from 127.0.0.1: Packet of 10 octets is shorter than the 20-octet header";
    // Of 300 datagrams one is logged itself, so the summary must say 299. The exact number
    // requires that all of them arrive within the same one-second window.
    const std::string summary = "Suppressed " + std::to_string(FLOOD - 1) +
                                " similar log lines (invalid packet from 127.0.0.1) in the last second.";
    // The summary comes only when the window ends, hence the longer limit of five seconds.
    ASSERT_TRUE(test::wait_until([&] { return front_end.logger().has(LogLevel::INFO, summary); },
                                 std::chrono::seconds(5)));
    EXPECT_EQ(front_end.logger().count(line), 1u);

    // another address, and another kind of drop, are logged on their own
    test::UdpClient other("127.0.0.2");
    other.send(Bytes(10, 0x01), front_end.port());
    // Comes from the flooding address with the right secret, but lacks a Message-Authenticator, so
    // it is a drop of another kind and must not be swallowed by the suppression.
    client.send(request_without_ma("accept-dan", SECRET), front_end.port());
    EXPECT_TRUE(test::wait_until([&] {
        return front_end.logger().has(
                   LogLevel::INFO,
                   "Dropping invalid packet from 127.0.0.2: Packet of 10 octets is shorter than the 20-octet header") &&
               front_end.logger().has(LogLevel::WARNING,
                                      "Proxy received a request without the Message-Authenticator. Dropping the "
                                      "packet, as force_message_authenticator is set to true.");
    }));
    // a real login is served meanwhile
    const auto result = radclient(front_end.port(), "User-Name = accept-erin\nUser-Password = pw\n" + WITH_MA);
    EXPECT_EQ(result.reply_code, "Access-Accept");
}

TEST_F(RadiusFrontEndTest, HostsWhitelist) {
    struct Row {
        std::vector<std::string> whitelist;
        bool served;
    };
    const std::vector<Row> rows = {
        {{}, true},
        {{"10.0.0.1", "127.0.0.1"}, true},
        // entries are compared as text, never resolved
        {{"10.0.0.1", "localhost"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.whitelist.size());
        FrontEndOptions options;
        options.hosts_whitelist = row.whitelist;
        FrontEnd front_end(options);
        const auto result = radclient(front_end.port(), "User-Name = accept-alice\nUser-Password = pw\n" + WITH_MA,
                                      SECRET, row.served ? "2" : "0.5");
        EXPECT_EQ(result.reply_code, row.served ? "Access-Accept" : "") << result.out;
        // The comparison works both ways: the line must be there when the host is refused and
        // absent when it is served.
        EXPECT_EQ(front_end.logger().has(
                      LogLevel::INFO, "Dropping packet from host: 127.0.0.1. Host not found in the hosts whitelist."),
                  !row.served);
        // dropped after its debug dump
        EXPECT_TRUE(front_end.logger().has_prefix("Packet (1) received from 127.0.0.1"));
    }
}

// The loop is never run here: start() binds and stop() closes within the call itself, so the state
// can be checked right after each.
TEST(RadiusService, StartAndStopLogTheirLines) {
    EventLoop loop;
    auto logger = std::make_shared<CapturingLogger>(false);
    auto config = std::make_shared<RadiusProxyServerConfig>();
    config->host = "127.0.0.1";
    config->port = test::free_udp_port();
    // Append mode with its separator adds a second line to the start-up log, checked at the end.
    config->use_append_mode = true;
    config->append_mode_separator = "|";
    auto server = std::make_shared<RADIUSProxyServer>(SECRET, std::vector<std::string>{}, test::shipped_dictionary(),
                                                      [](const auto&) {}, "Calling-Station-Id", "", logger, true);
    RADIUSService service(loop, config, server, logger);
    service.start();
    EXPECT_TRUE(service.running());
    ASSERT_TRUE(service.listener());
    EXPECT_EQ(service.listener()->local_endpoint().port(), config->port);

    // the port is taken now
    RADIUSService second(loop, config, server, logger);
    // Caught by hand because the message is compared too; ADD_FAILURE covers a start that does not
    // throw.
    try {
        second.start();
        ADD_FAILURE() << "a second listener on a taken port started";
    } catch (const CannotListenError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Couldn't listen on 127.0.0.1:" + std::to_string(config->port) + ": Address already in use.");
    }

    // After the stop the service holds no listener, and listener() gives a null pointer.
    service.stop();
    EXPECT_FALSE(service.running());
    EXPECT_FALSE(service.listener());
    // The complete log of both services, which share the logger: the failed second start must not
    // have added a line.
    EXPECT_EQ(logger->messages(),
              (std::vector<std::string>{"Started listening on 127.0.0.1:" + std::to_string(config->port) + ".",
                                        "Using append mode with separator: '|'", "Stopped listening."}));
}

// The configured port is a 64-bit number and must be checked before it is narrowed to 16 bits.
// Narrowed first, -1 would become 65535 and pass as valid, while 65536 and 2^40 would both become
// 0. 0 and 65536 are the nearest values outside the range.
TEST(RadiusService, PortOutsideTheRangeFailsTheStart) {
    EventLoop loop;
    auto logger = std::make_shared<CapturingLogger>(false);
    // One server serves for all rows: each start fails, so its handler is not called.
    auto server = std::make_shared<RADIUSProxyServer>(SECRET, std::vector<std::string>{}, test::shipped_dictionary(),
                                                      [](const auto&) {}, "Calling-Station-Id", "", logger, true);
    for (const std::int64_t port : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536}, std::int64_t{1} << 40}) {
        SCOPED_TRACE(port);
        auto config = std::make_shared<RadiusProxyServerConfig>();
        config->name = "Radius-1";
        config->host = "127.0.0.1";
        config->port = port;
        RADIUSService service(loop, config, server, logger);
        try {
            service.start();
            ADD_FAILURE() << "started";
        } catch (const ConfigException& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid port: " + std::to_string(port) +
                                                 " for the RADIUS proxy server Radius-1. The port must be between 1 "
                                                 "and 65535.");
        }
        // A failed start must leave the service stopped.
        EXPECT_FALSE(service.running());
    }
}

}  // namespace
}  // namespace korvel
