// The replies a RadiusReplier builds and sends: attribute order, Class,
// State, Reply-Message, Proxy-State, Message-Authenticator, the at-most-once
// rule and the hand-over of the write to the event-loop thread.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exceptions/config_exception.hpp"
#include "proto/radius/authenticators.hpp"
#include "proto/radius/packet.hpp"
#include "proto/radius/packet_codes.hpp"
#include "proto/radius/password.hpp"
#include "radius_proxy/radius_replier.hpp"
#include "radius_proxy/udp_listener.hpp"
#include "support/capturing_logger.hpp"
#include "text/utf8.hpp"
#include "unit/radius_proxy/radius_proxy_test_support.hpp"

namespace korvel {
namespace {

using radius::Bytes;
using radius::Packet;
using test::CapturingLogger;
using test::text_bytes;

// Runs a RadiusReplier over real loopback sockets: a UdpClient plays the RADIUS client, its
// decoded request goes to a replier, and the replier answers through a UdpListener opened on io_.
// A send call made on the test thread only queues the write, so receive_reply() first runs io_ and
// then reads, verifies and decodes the datagram. Request, reply and checks have to share SECRET
// and the fixed Request Authenticator, or the verification fails. A test that expects silence from
// queued writes has to run io_ before it listens, because an unrun queue is silent too.
constexpr const char* SECRET = "front-secret";

/// One attribute of a reply as the tests compare it: wire type and value.
struct Attr {
    int type;
    Bytes value;
    bool operator==(const Attr&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison of attribute lists
// prints type numbers and hex values instead of the raw bytes of the object.
std::ostream& operator<<(std::ostream& out, const Attr& attr) {
    return out << attr.type << "=" << test::to_hex(attr.value);
}

// The two values differ in length and content, so a swapped, merged or lost Proxy-State shows up
// in the comparison. RADIUS requires them to come back unchanged and in the same order.
const Bytes PROXY_STATE_1 = {0x01, 0x02, 0x03};
const Bytes PROXY_STATE_2 = {0xaa, 0xbb};
// Stands in for the value of a Message-Authenticator, which is a 16-octet HMAC-MD5 and differs
// with the content of the reply.
const Bytes MA_PLACEHOLDER(16, 0);

// GoogleTest builds a new fixture for each test, so sockets, log and queue start empty. Tests that
// loop over rows share one fixture between their rows and have to take each reply before the next
// row starts.
class ReplierTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so tests can run side by side; receive_reply()
    // therefore asks the listener for its endpoint instead of assuming one.
    ReplierTest()
        : logger_(std::make_shared<CapturingLogger>(true)),
          listener_(UdpListener::open(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}, {})),
          settings_(std::make_shared<const RadiusRequestSettings>(RadiusRequestSettings{SECRET, "Calling-Station-Id"})) {}

    /// An Access-Request from the test client, as the front end decodes it:
    /// User-Name, two Proxy-State attributes around another attribute.
    RadiusRequest make_request() {
        // 42 is the Identifier on the wire, which the reply has to repeat. It differs from the 7
        // in make_replier(), so a mix-up of the two numbers fails a test.
        Packet packet(radius::ACCESS_REQUEST, 42, test::fixed_authenticator(), test::shipped_dictionary());
        packet.add("User-Name", std::string("alice"));
        packet.add("Proxy-State", PROXY_STATE_1);
        packet.add("NAS-Identifier", std::string("nas-1"));
        packet.add("Proxy-State", PROXY_STATE_2);
        const Bytes wire = packet.encode(SECRET);
        // Decoding the encoded bytes gives the replier a packet in the state it has after arrival.
        // The client's own endpoint is passed as the source because that is where the reply is
        // sent.
        return RadiusRequest(Packet::decode(wire, test::shipped_dictionary()), client_.local_endpoint(), settings_);
    }

    // The 7 is the replier's own identifier, seen in its log line and in identifier(), and not the
    // RADIUS Identifier. With the default empty text an accept gets no Class.
    std::shared_ptr<RadiusReplier> make_replier(const std::string& class_text = "") {
        return std::make_shared<RadiusReplier>(7, make_request(), listener_, logger_, class_text);
    }

    /// Runs the posted writes, then takes the one reply the client got, checks
    /// its authenticators against the request and gives it decoded.
    std::optional<Packet> receive_reply() {
        // An io_context that has run out of work stays stopped, and a later poll() would return
        // without running handlers. restart() clears that state, so the helper can be called once
        // per row.
        io_.restart();
        io_.poll();
        // The writes have been made by now, so the second is only a limit for a reply that never
        // comes.
        auto datagram = client_.receive(std::chrono::milliseconds(1000));
        if (!datagram) return std::nullopt;
        // A response is authenticated with the Request Authenticator of its request, not with the
        // one in its own header, so both checks below take the request's value.
        const auto authenticator = test::fixed_authenticator();
        EXPECT_TRUE(radius::verify_response_authenticator(*datagram, authenticator, SECRET));
        EXPECT_EQ(radius::check_message_authenticator(*datagram, SECRET, &authenticator),
                  radius::MessageAuthenticatorCheck::Valid);
        // A RADIUS client matches replies by their source address and port, so the reply has to
        // leave from the socket that received requests.
        EXPECT_EQ(client_.last_sender(), listener_->local_endpoint());
        Packet reply = Packet::decode(*datagram, test::shipped_dictionary());
        EXPECT_EQ(reply.identifier(), 42);
        return reply;
    }

    // Keeps wire order and repeated attributes, so comparing two vectors checks the count, the
    // order and the values at once.
    static std::vector<Attr> attributes(const Packet& packet) {
        std::vector<Attr> out;
        for (std::size_t i = 0; i < packet.attribute_count(); ++i) {
            const auto view = packet.attribute(i);
            // the computed Message-Authenticator is checked above; compare its place only
            Bytes value = view.type == radius::MESSAGE_AUTHENTICATOR ? MA_PLACEHOLDER
                                                                       : Bytes(view.value.begin(), view.value.end());
            out.push_back({view.type, std::move(value)});
        }
        return out;
    }

    // Declared before the client and the listener because both are destroyed in reverse order, and
    // the listener's socket works on this context until then.
    boost::asio::io_context io_;
    std::shared_ptr<CapturingLogger> logger_;
    test::UdpClient client_;
    std::shared_ptr<UdpListener> listener_;
    std::shared_ptr<const RadiusRequestSettings> settings_;
};

// Attribute types as they appear on the wire. Korvel-Email travels inside type 26,
// Vendor-Specific, so the type alone does not identify it and the merge test also reads it by
// name.
constexpr int MA = 80, REPLY_MESSAGE = 18, STATE = 24, CLASS = 25, PROXY_STATE = 33, EMAIL_VSA = 26;

// The expected order is Message-Authenticator, then Class or State, then Reply-Message, then the
// request's Proxy-State values. Class belongs to accepts only, and an empty class text, message or
// state adds no attribute, just as an absent one does.
TEST_F(ReplierTest, RepliesCarryTheirAttributesInOrder) {
    struct Row {
        std::string name;
        std::string class_text;
        std::function<void(RadiusReplier&)> send;
        int code;
        std::vector<Attr> expected;
    };
    const std::vector<Row> rows = {
        {"accept with Class", "vpn-users", [](RadiusReplier& r) { r.send_accept_response(); }, radius::ACCESS_ACCEPT,
         {{MA, MA_PLACEHOLDER}, {CLASS, text_bytes("vpn-users")}, {PROXY_STATE, PROXY_STATE_1},
          {PROXY_STATE, PROXY_STATE_2}}},
        {"accept with Class and message", "vpn-users",
         [](RadiusReplier& r) { r.send_accept_response("Welcome"); }, radius::ACCESS_ACCEPT,
         {{MA, MA_PLACEHOLDER}, {CLASS, text_bytes("vpn-users")}, {REPLY_MESSAGE, text_bytes("Welcome")},
          {PROXY_STATE, PROXY_STATE_1}, {PROXY_STATE, PROXY_STATE_2}}},
        {"accept without Class", "", [](RadiusReplier& r) { r.send_accept_response(""); }, radius::ACCESS_ACCEPT,
         {{MA, MA_PLACEHOLDER}, {PROXY_STATE, PROXY_STATE_1}, {PROXY_STATE, PROXY_STATE_2}}},
        {"reject never carries Class", "vpn-users", [](RadiusReplier& r) { r.send_reject_response("Denied"); },
         radius::ACCESS_REJECT,
         {{MA, MA_PLACEHOLDER}, {REPLY_MESSAGE, text_bytes("Denied")}, {PROXY_STATE, PROXY_STATE_1},
          {PROXY_STATE, PROXY_STATE_2}}},
        {"challenge with state and message", "vpn-users",
         [](RadiusReplier& r) { r.send_challenge_response("Enter your challenge code", "state-123"); },
         radius::ACCESS_CHALLENGE,
         {{MA, MA_PLACEHOLDER}, {STATE, text_bytes("state-123")},
          {REPLY_MESSAGE, text_bytes("Enter your challenge code")}, {PROXY_STATE, PROXY_STATE_1},
          {PROXY_STATE, PROXY_STATE_2}}},
        {"challenge without state or message", "", [](RadiusReplier& r) { r.send_challenge_response(std::nullopt, ""); },
         radius::ACCESS_CHALLENGE, {{MA, MA_PLACEHOLDER}, {PROXY_STATE, PROXY_STATE_1}, {PROXY_STATE, PROXY_STATE_2}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A replier answers once, so each row needs its own. The request behind it has the same
        // content each time.
        auto replier = make_replier(row.class_text);
        row.send(*replier);
        const auto reply = receive_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code(), row.code);
        EXPECT_EQ(attributes(*reply), row.expected);
    }
}

// Attributes set in accept_attrs() override the configured Class, while the message passed to the
// send call overrides a copied Reply-Message. Values of one name stay together, and Proxy-State
// still comes last.
TEST_F(ReplierTest, AcceptAttributesAreMergedByName) {
    auto replier = make_replier("vpn-users");
    // as an upstream Access-Accept fills them: Class replaced in place, a
    // Message-Authenticator and a Reply-Message of its own, keys that are no names
    replier->accept_attrs().set("Class", {text_bytes("upstream-class")});
    // The comparison below masks this attribute's value, so it is the check in receive_reply()
    // that would fail if these octets reached the wire in place of a computed value.
    replier->accept_attrs().set("Message-Authenticator", {Bytes(16, 0x55)});
    replier->accept_attrs().set("Reply-Message", {std::string("from upstream")});
    replier->accept_attrs().set("45", {Bytes{1, 2}});
    // Two values under one name become two separate attributes, entries 2 and 3 of the reply.
    replier->accept_attrs().set("Korvel-Email", {std::string("alice@example.com"), std::string("a2@example.com")});
    replier->accept_attrs().set("26.311.99", {Bytes{3}});
    replier->send_accept_response("Welcome");

    const auto reply = receive_reply();
    ASSERT_TRUE(reply);
    const auto attrs = attributes(*reply);
    // One Message-Authenticator, one Class, two e-mail attributes, one Reply-Message and two
    // Proxy-State values make seven; the two unrecognized keys add nothing.
    ASSERT_EQ(attrs.size(), 7u);
    EXPECT_EQ(attrs[0], (Attr{MA, MA_PLACEHOLDER}));
    EXPECT_EQ(attrs[1], (Attr{CLASS, text_bytes("upstream-class")}));
    EXPECT_EQ(attrs[2].type, EMAIL_VSA);
    EXPECT_EQ(attrs[3].type, EMAIL_VSA);
    EXPECT_EQ(attrs[4], (Attr{REPLY_MESSAGE, text_bytes("Welcome")}));
    EXPECT_EQ(attrs[5], (Attr{PROXY_STATE, PROXY_STATE_1}));
    EXPECT_EQ(attrs[6], (Attr{PROXY_STATE, PROXY_STATE_2}));
    const auto emails = reply->get("Korvel-Email");
    ASSERT_EQ(emails.size(), 2u);
    EXPECT_EQ(std::get<std::string>(emails[0]), "alice@example.com");
    EXPECT_TRUE(logger_->has(LogLevel::DEBUG,
                             "Got unrecognized RADIUS attributes while creating a response packet: [45, 26.311.99]"));
}

// NAS-Port is an integer attribute, so this text cannot be encoded. The failure costs only that
// attribute and a warning: the accept still goes out with its Class.
TEST_F(ReplierTest, AcceptAttributeThatDoesNotFitIsLeftOutOfTheAccept) {
    auto replier = make_replier("vpn-users");
    replier->accept_attrs().set("NAS-Port", {std::string("not-a-number")});
    replier->send_accept_response();
    const auto reply = receive_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code(), radius::ACCESS_ACCEPT);
    EXPECT_FALSE(reply->has("NAS-Port"));
    EXPECT_TRUE(reply->has("Class"));
    EXPECT_TRUE(logger_->has(LogLevel::WARNING,
                             "Cannot add attribute NAS-Port to the response packet: Invalid value for NAS-Port"));
}

TEST_F(ReplierTest, CopiedReplyMessageStaysWithoutAMessageOfOurOwn) {
    auto replier = make_replier();
    replier->accept_attrs().set("Reply-Message", {std::string("from upstream")});
    replier->send_accept_response();
    const auto reply = receive_reply();
    ASSERT_TRUE(reply);
    // Index 1 holds the message because index 0 is the Message-Authenticator and this replier has
    // no class text.
    EXPECT_EQ(attributes(*reply)[1], (Attr{REPLY_MESSAGE, text_bytes("from upstream")}));
}

// An attribute's length octet counts up to 255 including the two header octets, which leaves 253
// for text. Longer messages are spread over several Reply-Message attributes, and each part has to
// be valid UTF-8 by itself.
TEST_F(ReplierTest, LongReplyMessageIsSplitBetweenCharacters) {
    // 252 ASCII octets, then two-octet characters: a cut at 253 octets would
    // fall inside the first "é"
    std::string message(252, 'a');
    for (int i = 0; i < 200; ++i) message += "é";
    message += " end";
    auto replier = make_replier();
    replier->send_reject_response(message);

    const auto reply = receive_reply();
    ASSERT_TRUE(reply);
    const auto parts = reply->get_raw("Reply-Message");
    // The message has 252 + 400 + 4 = 656 octets and two parts hold at most 506, so at least three
    // are needed.
    ASSERT_GE(parts.size(), 3u);
    std::string joined;
    for (const auto part : parts) {
        EXPECT_LE(part.size(), 253u);
        const std::string text(part.begin(), part.end());
        EXPECT_TRUE(is_valid_utf8(text)) << text;
        joined += text;
    }
    // Equality of the joined text shows that no octet is lost, repeated or added where the parts
    // meet.
    EXPECT_EQ(joined, message);
    EXPECT_EQ(parts[0].size(), 252u);
}

// The first send call decides the answer, whichever kind it is. The later ones are ignored without
// an error, including a ready-made packet given to send_response().
TEST_F(ReplierTest, OnlyTheFirstAnswerIsSent) {
    auto replier = make_replier();
    replier->send_accept_response("first");
    replier->send_reject_response("second");
    replier->send_challenge_response("third", "s");
    replier->send_response(replier->create_reject_packet());
    const auto reply = receive_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code(), radius::ACCESS_ACCEPT);
    // receive_reply() has already run the queued writes, so a second datagram would be waiting in
    // the client's socket by now.
    EXPECT_FALSE(client_.receive(std::chrono::milliseconds(200)));
}

// Eight threads wait for the flag and then answer at nearly the same moment, half with accept and
// half with reject. Either kind may win, so the test checks the number of replies and not the
// code.
TEST_F(ReplierTest, RacingThreadsSendOneAnswer) {
    auto replier = make_replier();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            if (i % 2 == 0) {
                replier->send_accept_response();
            } else {
                replier->send_reject_response();
            }
        });
    }
    go = true;
    // Joining first makes sure that each send call has returned, so the run of io_ in
    // receive_reply() would also carry out any second write that slipped through.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(receive_reply());
    EXPECT_FALSE(client_.receive(std::chrono::milliseconds(200)));
}

TEST_F(ReplierTest, WriteFromAnotherThreadWaitsForTheLoop) {
    auto replier = make_replier();
    std::thread([&] { replier->send_reject_response(); }).join();
    // nothing is written until the loop runs the hand-over
    EXPECT_FALSE(client_.receive(std::chrono::milliseconds(100)));
    // The line is logged by the send call and not by the write, so it is there before the loop has
    // run. Code 3 is Access-Reject.
    EXPECT_TRUE(logger_->has_prefix("Sending response packet (7) to 127.0.0.1\n\tPacket code: 3"));
    ASSERT_TRUE(receive_reply());
}

// run_one() executes just the posted handler. The reply is read directly, without another run of
// io_, so it can only arrive if the send call wrote it inside that handler; a queued write would
// still be waiting.
TEST_F(ReplierTest, WriteOnTheLoopThreadHappensAtOnce) {
    auto replier = make_replier();
    io_.restart();
    boost::asio::post(io_, [&] { replier->send_reject_response(); });
    io_.run_one();
    EXPECT_TRUE(client_.receive(std::chrono::milliseconds(1000)));
}

TEST_F(ReplierTest, NoWriteAfterTheListenerCloses) {
    auto replier = make_replier();
    std::thread([&] { replier->send_reject_response(); }).join();
    // The write is already queued when the listener closes, so the handler itself has to cope with
    // a closed listener when io_ runs it.
    listener_->close();
    io_.restart();
    io_.poll();
    EXPECT_FALSE(client_.receive(std::chrono::milliseconds(200)));
}

// The log line names the exception type without its namespace, followed by its message. A thrown
// value that is no exception, here an int, is logged as UnknownError with an empty message. In
// each case the client gets a reject instead of no answer.
TEST_F(ReplierTest, EscapedErrorIsLoggedAndRejected) {
    struct Row {
        std::exception_ptr error;
        std::string line;
    };
    const std::vector<Row> rows = {
        {std::make_exception_ptr(ConfigException("bad thing")),
         "Unexpected error occurred during authentication. ConfigException: bad thing)"},
        {std::make_exception_ptr(std::runtime_error("boom")),
         "Unexpected error occurred during authentication. runtime_error: boom)"},
        {std::make_exception_ptr(42), "Unexpected error occurred during authentication. UnknownError: )"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        logger_->clear();
        auto replier = make_replier();
        replier->report_unexpected_error(row.error);
        EXPECT_TRUE(logger_->has(LogLevel::ERROR, row.line));
        const auto reply = receive_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code(), radius::ACCESS_REJECT);
    }
}

// An error reported after the answer goes through the same at-most-once rule, so its reject is
// dropped and the client sees only the accept.
TEST_F(ReplierTest, EscapedErrorAfterAnAnswerSendsNothingMore) {
    auto replier = make_replier();
    replier->send_accept_response();
    replier->report_unexpected_error(std::make_exception_ptr(std::runtime_error("late")));
    const auto reply = receive_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code(), radius::ACCESS_ACCEPT);
    EXPECT_FALSE(client_.receive(std::chrono::milliseconds(200)));
}

TEST_F(ReplierTest, UpstreamReplyIsRelayedWithFreshAuthenticators) {
    auto replier = make_replier();
    // an upstream reply as a source hands it on: already carrying a
    // Message-Authenticator, with the client's authenticator as its request's
    Packet upstream(radius::ACCESS_CHALLENGE, 42, test::fixed_authenticator(9), test::shipped_dictionary());
    // The client verifies the reply against the authenticator it sent itself, so the packet has to
    // carry that one as its request's, not the one used towards the upstream server.
    upstream.set_request_authenticator(test::fixed_authenticator());
    upstream.add("Message-Authenticator", Bytes(16, 0x11));
    upstream.add("State", text_bytes("upstream-state"));
    replier->send_response(std::move(upstream));
    const auto reply = receive_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code(), radius::ACCESS_CHALLENGE);
    // The request's two Proxy-State values are missing here: send_response() relays the attributes
    // of the given packet and does not add those of the request.
    EXPECT_EQ(attributes(*reply), (std::vector<Attr>{{MA, MA_PLACEHOLDER}, {STATE, text_bytes("upstream-state")}}));
}

TEST_F(ReplierTest, RequestViewIsPassedThrough) {
    auto replier = make_replier();
    EXPECT_EQ(replier->username(), "alice");
    EXPECT_EQ(replier->client_ip(), "127.0.0.1");
    // The request has no User-Password, which reads as an empty string, while the missing State is
    // reported as absent.
    EXPECT_EQ(replier->password(), "");
    EXPECT_FALSE(replier->state());
    EXPECT_EQ(replier->identifier(), 7u);
}

}  // namespace
}  // namespace korvel
