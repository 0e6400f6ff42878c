#pragma once

#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/radius/packet.hpp"

namespace korvel {

/// What every request of one RADIUS proxy server shares.
struct RadiusRequestSettings {
    /// The server's shared secret, as UTF-8 bytes.
    std::string secret;
    /// Name of the attribute that carries the end user's address.
    std::string client_ip_attr = "Calling-Station-Id";
};

/// The view of one decoded Access-Request: its attributes by name, the user
/// name, the password, the State and the end user's address.
///
/// Made and changed on the event-loop thread. Once the request flow has read
/// the password the request is only read, and then any thread may read it.
class RadiusRequest {
public:
    using Values = std::vector<radius::AttributeValue>;

    RadiusRequest(radius::Packet packet, boost::asio::ip::udp::endpoint source,
                  std::shared_ptr<const RadiusRequestSettings> settings);

    const radius::Packet& packet() const noexcept { return packet_; }
    /// The packet itself, for a source that forwards it. After changing it
    /// through here, call `refresh`.
    radius::Packet& packet() noexcept { return packet_; }
    /// Reads the user name, State and client address again from the packet.
    void refresh();

    /// The datagram's source address and port.
    const boost::asio::ip::udp::endpoint& source() const noexcept { return source_; }
    /// The source address as text (an IPv4-mapped IPv6 address as IPv4).
    const std::string& source_address() const noexcept { return source_address_; }
    const std::string& client_ip_attr() const noexcept { return settings_->client_ip_attr; }
    /// The shared secret the packet was decoded with.
    const std::string& secret() const noexcept { return settings_->secret; }

    // --- attributes by name ---------------------------------------------------

    /// Every value of `name`, decoded by its dictionary type; empty when absent.
    Values get(std::string_view name) const { return packet_.get(name); }
    /// Replaces every `name` by `values`, in order, after the other attributes.
    /// Throws radius::PacketError for a name the dictionary lacks or a value
    /// that does not fit.
    void set(std::string_view name, const Values& values);
    /// Removes every `name`; whether there was one.
    bool remove(std::string_view name);
    bool contains(std::string_view name) const { return packet_.has(name); }
    /// Every attribute name with its values, names in order of first appearance.
    std::vector<std::pair<std::string, Values>> items() const;
    /// The first value of `name`, or absent.
    std::optional<radius::AttributeValue> get_first_or_none(std::string_view name) const {
        return packet_.get_first(name);
    }

    // --- the login --------------------------------------------------------------

    /// The first User-Name, or absent.
    const std::optional<std::string>& username() const noexcept { return username_; }
    /// Replaces the User-Name.
    void set_username(const std::string& username);

    /// The first User-Password unhidden with the shared secret; empty text
    /// when there is none. Throws radius::PasswordError when it cannot be
    /// unhidden (not UTF-8, which a wrong secret produces, or too long).
    const std::string& password() const;
    /// Hides `password` and puts it in place of the User-Password. Throws
    /// radius::PasswordError for a password longer than 128 octets.
    void set_password(const std::string& password);

    /// The first State, byte for byte, or absent.
    const std::optional<std::string>& state() const noexcept { return state_; }
    /// The first value of the client address attribute when there is one,
    /// else the source address.
    const std::string& client_ip() const noexcept { return client_ip_; }

private:
    radius::Packet packet_;
    boost::asio::ip::udp::endpoint source_;
    std::shared_ptr<const RadiusRequestSettings> settings_;
    std::string source_address_;
    std::optional<std::string> username_;
    std::optional<std::string> state_;
    std::string client_ip_;
    // unhidden on first use
    mutable std::optional<std::string> password_;
    mutable std::optional<std::string> password_error_;
};

/// The address of `endpoint` as text; an IPv4-mapped IPv6 address is given
/// in its IPv4 form.
std::string endpoint_address_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace korvel
