#pragma once

#include <vector>

#include "logging/radius_packet_log.hpp"
#include "proto/radius/packet.hpp"

namespace korvel {

/// A RADIUS packet as the debug dump shows it: attributes grouped by name in
/// order of first appearance; text in quotes, numbers and addresses as they
/// are, VALUE names for numbers that have one, other bytes as 0x-hex. The
/// values of every attribute that the dictionary hides with the shared
/// secret ("encrypt=N": User-Password, Tunnel-Password, the MPPE keys ...)
/// are shown as "********".
class PacketLogView : public AbstractLoggablePacket {
public:
    /// `packet` must outlive the view.
    explicit PacketLogView(const radius::Packet& packet) : packet_(packet) {}

    int code() const override { return packet_.code(); }
    std::vector<LoggedAttribute> logged_attributes() const override;

private:
    const radius::Packet& packet_;
};

}  // namespace korvel
