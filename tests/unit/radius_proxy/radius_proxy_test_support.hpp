#pragma once

// Helpers of the RADIUS front-end tests: a fixed Request Authenticator and a
// plain UDP client on 127.0.0.1, beside the shared RADIUS test helpers.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "proto/radius/bytes.hpp"
#include "proto/radius/md5.hpp"
#include "support/radius_test_helpers.hpp"
#include "support/wait_limit.hpp"

namespace korvel::test {

using radius::test::shipped_dictionary;
using radius::test::text_bytes;
using radius::test::to_hex;

/// A fixed Request Authenticator, 00 01 .. 0f plus `offset`.
inline radius::Authenticator fixed_authenticator(std::uint8_t offset = 0) {
    radius::Authenticator out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + offset);
    return out;
}

/// A UDP socket on 127.0.0.1 that sends datagrams and waits for replies.
class UdpClient {
public:
    /// Bound to a free port of `address`, any of 127.0.0.0/8.
    explicit UdpClient(const char* address = "127.0.0.1")
        : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(address), 0)) {}

    boost::asio::ip::udp::endpoint local_endpoint() const { return socket_.local_endpoint(); }

    void send(std::span<const std::uint8_t> datagram, std::uint16_t port) {
        socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()),
                        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    }

    /// The next datagram, or absent when none comes within `limit`.
    std::optional<radius::Bytes> receive(std::chrono::milliseconds limit = test::WAIT_LIMIT) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        socket_.non_blocking(true);
        std::vector<std::uint8_t> buffer(65536);
        while (true) {
            boost::system::error_code ec;
            boost::asio::ip::udp::endpoint from;
            const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, ec);
            if (!ec) {
                last_sender_ = from;
                return radius::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const boost::asio::ip::udp::endpoint& last_sender() const { return last_sender_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint last_sender_;
};

}  // namespace korvel::test
