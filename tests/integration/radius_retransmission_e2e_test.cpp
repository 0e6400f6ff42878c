// End to end: RADIUS clients that retransmit (radclient, and a client of the
// test's own that repeats a datagram byte for byte) -> korvelauthproxy with a
// nocred RADIUS server -> the MFA service emulator, over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "proto/radius/packet.hpp"
#include "proto/radius/packet_codes.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/radclient.hpp"
#include "support/radius_test_helpers.hpp"
#include "support/service_process.hpp"

namespace korvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// One secret serves the service's config, radclient and the raw client's encoder. With differing
// values the User-Password and the authenticators would no longer agree between the two ends.
constexpr const char* SECRET = "testing123";

/// A RADIUS client socket that sends one datagram and reads the next reply.
class RawClient {
public:
    // Port 0 lets the system pick a free port. The socket stays bound as long as the client lives,
    // so a repeated datagram comes from the same source address and port as the first, as a real
    // retransmission does.
    RawClient() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}

    void send(const radius::Bytes& datagram, std::uint16_t port) {
        socket_.send_to(asio::buffer(datagram), asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    }

    // Polls a non-blocking socket every 5 ms until `limit` has passed, then returns nullopt. A
    // read that fails, whether for want of data or for another reason, just leads to the next try.
    std::optional<radius::Bytes> receive(std::chrono::milliseconds limit) {
        socket_.non_blocking(true);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::uint8_t> buffer(4096);
        while (std::chrono::steady_clock::now() < deadline) {
            boost::system::error_code ec;
            const std::size_t n = socket_.receive(asio::buffer(buffer), 0, ec);
            if (!ec) return radius::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
};

// Two calls give two different requests even for the same user: the Identifier is 42 each time,
// but the authenticator is random. To repeat a request, send the same Bytes again instead of
// calling this twice.
radius::Bytes access_request(const std::string& user, const std::string& password) {
    radius::Packet packet(radius::ACCESS_REQUEST, 42, radius::random_authenticator(),
                          radius::test::shipped_dictionary());
    packet.add("User-Name", user);
    packet.set_password(password, SECRET);
    packet.add_message_authenticator();
    return packet.encode(SECRET);
}

class RadiusRetransmissionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp before the service starts, and the test body does not run, so
        // nothing uses the null `proxy_`.
        if (!test::radclient_installed()) GTEST_SKIP() << "radclient is not installed";
        // The port has to be known before the config text is built, as the text carries it to the
        // service.
        port_ = test::free_udp_port();
        const std::string config =
            "korvel:\n  api_server: " + emulator_.url() +
            "\n  system_token: emulator-token\n  secret_key: emulator-secret\n"
            "proxy_servers:\n  - type: RADIUS\n    name: Radius-1\n    ip: 127.0.0.1\n    port: " +
            std::to_string(port_) + "\n    radius_secret: " + SECRET + "\n    mode: nocred\n    auth_method: push\n";
        proxy_ = std::make_unique<test::ServiceProcess>(config);
    }

    // Members go in reverse order, so the service ends before the emulator it talks to.
    test::MfaEmulatorRunner emulator_;
    std::uint16_t port_ = 0;
    std::unique_ptr<test::ServiceProcess> proxy_;
};

TEST_F(RadiusRetransmissionEndToEnd, RadclientRetransmittingDuringASlowPushGetsTheOneAccept) {
    // The push is decided after 2500 ms while radclient waits 1 s per try, so copies leave at
    // about 1 s and 2 s, before the answer. Five retries leave ample room for it to arrive.
    emulator_.set_user("alice", {{"outcomeDelayMs", 2500}});
    test::RadclientOptions options;
    options.secret = SECRET;
    options.timeout = 1s;
    options.retries = 5;
    const auto reply = test::radclient(
        port_, "User-Name = \"alice\", User-Password = \"push\", Message-Authenticator = 0x00", options);
    EXPECT_EQ(reply.code, "Access-Accept") << reply.output << proxy_->log();

    // the copies met neither the re-entry rule nor a second transaction
    EXPECT_EQ(emulator_.transactions("alice").size(), 1u);
    // The emulator's own count shows that one request reached it, whatever the service logged.
    EXPECT_EQ(emulator_.requests("/api/transaction/init").size(), 1u);
    EXPECT_EQ(proxy_->log_count("User: alice started 2fa."), 1u);
    EXPECT_THAT(proxy_->log(), Not(HasSubstr("currently undergoing authentication")));
}

TEST_F(RadiusRetransmissionEndToEnd, ARepeatOfAnAnsweredRequestGetsTheSameBytes) {
    emulator_.set_user("bob", {{"outcomeDelayMs", 100}});
    RawClient client;
    const radius::Bytes request = access_request("bob", "push");
    client.send(request, port_);
    const auto first = client.receive(test::WAIT_LIMIT);
    ASSERT_TRUE(first) << proxy_->log();
    // The first byte of a RADIUS packet is its code.
    EXPECT_EQ((*first)[0], radius::ACCESS_ACCEPT);

    // as a NAS does whose Access-Accept was lost, within the blocker's 3 seconds
    client.send(request, port_);
    const auto again = client.receive(test::WAIT_LIMIT);
    ASSERT_TRUE(again);
    // Equal bytes mean the same Identifier, authenticator and attributes as in the first reply.
    // Hex text makes a mismatch readable.
    EXPECT_EQ(radius::test::to_hex(*again), radius::test::to_hex(*first));

    EXPECT_EQ(emulator_.transactions("bob").size(), 1u);
    EXPECT_EQ(proxy_->log_count("User: bob has confirmed their identity using 2FA. Access granted."), 1u);
    EXPECT_THAT(proxy_->log(), Not(HasSubstr("The user has to wait 3 seconds")));

    // a new request of the same user is still held back by the blocker
    client.send(access_request("bob", "push"), port_);
    // The Identifier is 42 again, but the authenticator is new, so this counts as a new request
    // and not as a copy of the answered one.
    const auto blocked = client.receive(test::WAIT_LIMIT);
    ASSERT_TRUE(blocked);
    EXPECT_EQ((*blocked)[0], radius::ACCESS_REJECT);
    EXPECT_TRUE(proxy_->log_has("Response has been sent to user: bob. The user has to wait 3 seconds"));
}

}  // namespace
}  // namespace korvel
