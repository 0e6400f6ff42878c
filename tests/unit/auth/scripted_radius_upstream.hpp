#pragma once

// An upstream RADIUS server on loopback whose answers the test writes: it
// records every datagram it receives and answers with whatever the test's
// responder returns (nothing, one reply, several datagrams, replies that are
// wrong on purpose). It runs on the test's event loop.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proto/radius/authenticators.hpp"
#include "proto/radius/dictionary.hpp"
#include "proto/radius/packet.hpp"
#include "proto/radius/packet_codes.hpp"
#include "support/radius_test_helpers.hpp"

namespace korvel::test {

using radius::test::shipped_dictionary;

class ScriptedRadiusUpstream {
public:
    /// The datagrams to send back for one received request (decoded with the dictionary).
    using Responder = std::function<std::vector<radius::Bytes>(const radius::Packet& request)>;

    ScriptedRadiusUpstream(boost::asio::io_context& context, std::string secret)
        : secret(std::move(secret)),
          socket_(context, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        // room for a burst of hundreds of requests, which the default buffer drops
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
        receive_();
    }

    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    void respond(Responder responder) { responder_ = std::move(responder); }

    /// A reply of `code` to `request`, with `attributes` (name, text) in order
    /// and, when `message_authenticator`, a Message-Authenticator first; its
    /// authenticators computed with `secret`.
    radius::Bytes reply(const radius::Packet& request, std::uint8_t code,
                        const std::vector<std::pair<std::string, radius::AttributeValue>>& attributes = {},
                        bool message_authenticator = true) const {
        radius::Packet reply = request.make_reply(code);
        if (message_authenticator) reply.add_message_authenticator();
        for (const auto& [name, value] : attributes) reply.add(name, value);
        return reply.encode(secret);
    }

    /// `datagram` with its Message-Authenticator spoiled and its Response
    /// Authenticator computed again, so that only the former is wrong.
    radius::Bytes with_bad_message_authenticator(radius::Bytes datagram, const radius::Packet& request) const {
        for (std::size_t at = radius::Packet::HEADER_LENGTH; at + 1 < datagram.size(); at += datagram[at + 1]) {
            if (datagram[at] == radius::MESSAGE_AUTHENTICATOR) datagram[at + 2] ^= 0xff;
            if (datagram[at + 1] < 2) break;
        }
        const auto response = radius::compute_response_authenticator(datagram, request.authenticator(), secret);
        std::copy(response.begin(), response.end(), datagram.begin() + 4);
        return datagram;
    }

    /// Sends `datagram` to where request `index` came from (a late answer).
    void answer(std::size_t index, const radius::Bytes& datagram) {
        socket_.send_to(boost::asio::buffer(datagram), senders.at(index));
    }

    /// Every request received, as received, and where from.
    std::vector<radius::Bytes> raw_requests;
    std::vector<radius::Packet> requests;
    std::vector<boost::asio::ip::udp::endpoint> senders;
    std::string secret;

private:
    void receive_() {
        socket_.async_receive_from(boost::asio::buffer(buffer_), sender_,
                                   [this](const boost::system::error_code& ec, std::size_t size) {
                                       if (ec) return;
                                       received_(std::span<const std::uint8_t>(buffer_.data(), size));
                                       receive_();
                                   });
    }

    void received_(std::span<const std::uint8_t> datagram) {
        raw_requests.emplace_back(datagram.begin(), datagram.end());
        requests.push_back(radius::Packet::decode(datagram, shipped_dictionary()));
        senders.push_back(sender_);
        if (!responder_) return;
        for (const auto& answer : responder_(requests.back())) {
            boost::system::error_code ignored;
            socket_.send_to(boost::asio::buffer(answer), sender_, 0, ignored);
        }
    }

    boost::asio::ip::udp::socket socket_;
    std::array<std::uint8_t, 4096> buffer_{};
    boost::asio::ip::udp::endpoint sender_;
    Responder responder_;
};

}  // namespace korvel::test
