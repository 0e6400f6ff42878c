/*
 * Wraps one decoded packet and keeps ready copies of the fields a login needs, so that their
 * getters need not search the attributes again. The packet is the source of truth: construction
 * and changes by attribute name end in refresh, which rebuilds the copies and forgets the
 * password. The password is unhidden on first read, and its outcome, text or error, is kept until
 * refresh or set_password.
 */
#include "radius_proxy/radius_request.hpp"

#include <algorithm>
#include <iterator>

#include "proto/radius/attribute_dump.hpp"
#include "proto/radius/packet_codes.hpp"

namespace korvel {

std::string endpoint_address_text(const boost::asio::ip::udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

namespace {

// The vendor check matters because vendors number their own attributes, so the type alone could
// match the wrong one. An attribute present with no bytes gives an empty string, not nullopt.
std::optional<std::string> first_standard_raw(const radius::Packet& packet, std::uint8_t type) {
    for (std::size_t i = 0; i < packet.attribute_count(); ++i) {
        const radius::AttributeView view = packet.attribute(i);
        if (view.vendor_id == 0 && view.type == type) return std::string(view.value.begin(), view.value.end());
    }
    return std::nullopt;
}


}  // namespace

RadiusRequest::RadiusRequest(radius::Packet packet, boost::asio::ip::udp::endpoint source,
                             std::shared_ptr<const RadiusRequestSettings> settings)
    : packet_(std::move(packet)),
      source_(std::move(source)),
      settings_(std::move(settings)),
      source_address_(endpoint_address_text(source_)) {
    refresh();
}

void RadiusRequest::refresh() {
    username_ = first_standard_raw(packet_, radius::USER_NAME);
    state_ = first_standard_raw(packet_, radius::STATE);
    const auto client = packet_.get_first(settings_->client_ip_attr);
    client_ip_ = client ? radius::value_text(*client) : source_address_;
    // The kept outcome may belong to a replaced User-Password. The next password() call writes
    // these mutable members again, so make it before other threads read the request.
    password_.reset();
    password_error_.reset();
}

void RadiusRequest::set(std::string_view name, const Values& values) {
    // encode into a copy first, so that a bad value leaves the request as it was
    radius::Packet changed = packet_;
    changed.remove(name);
    for (const auto& value : values) changed.add(name, value);
    // With no values the loop adds nothing, so the name is looked up here; throwing before the
    // move leaves packet_ untouched.
    if (values.empty() && packet_.dictionary().find(name) == nullptr) {
        throw radius::PacketError("Unknown attribute " + std::string(name));
    }
    packet_ = std::move(changed);
    refresh();
}

bool RadiusRequest::remove(std::string_view name) {
    const bool removed = packet_.remove(name) > 0;
    if (removed) refresh();
    return removed;
}

std::vector<std::pair<std::string, RadiusRequest::Values>> RadiusRequest::items() const {
    std::vector<std::pair<std::string, Values>> out;
    for (std::size_t i = 0; i < packet_.attribute_count(); ++i) {
        std::string name = radius::attribute_name(packet_, i);
        // Groups repeats under their first position: attributes A, B, A become A with two values,
        // then B.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == name; });
        if (it == out.end()) {
            out.emplace_back(std::move(name), Values{});
            it = std::prev(out.end());
        }
        it->second.push_back(packet_.value(i));
    }
    return out;
}

void RadiusRequest::set_username(const std::string& username) {
    packet_.set("User-Name", username);
    refresh();
}

const std::string& RadiusRequest::password() const {
    // A failed attempt is remembered and thrown anew without unhiding again.
    if (password_error_) throw radius::PasswordError(*password_error_);
    if (!password_) {
        try {
            password_ = packet_.password(settings_->secret);
        } catch (const radius::PasswordError& e) {
            password_error_ = e.what();
            throw;
        }
    }
    return *password_;
}

void RadiusRequest::set_password(const std::string& password) {
    packet_.set_password(password, settings_->secret);
    // Reached only if the packet took the new password, so a throw above leaves the kept outcome
    // unchanged.
    password_ = password;
    password_error_.reset();
}

}  // namespace korvel
