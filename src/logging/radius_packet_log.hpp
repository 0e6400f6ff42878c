#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logging/log_block.hpp"

namespace korvel {

/// One value of an attribute as the packet dump shows it.
struct LoggedValue {
    std::string text;
    /// Text values are shown in quotes; numbers, addresses and raw bytes (as
    /// 0x-hex) without. Both are escaped as log text is.
    bool quoted = false;
};

/// One attribute of a packet: its dictionary name (or number) and values.
struct LoggedAttribute {
    std::string name;
    std::vector<LoggedValue> values;
    /// A value hidden with the shared secret: shown as "********" whatever it holds.
    bool masked = false;
};

/// What a RADIUS packet offers for the debug dump (PacketLogView over the
/// codec's packet; tests give their own).
class AbstractLoggablePacket {
public:
    virtual ~AbstractLoggablePacket() = default;
    /// The numeric packet code (1 Access-Request, 2 Access-Accept, ...).
    virtual int code() const = 0;
    /// The attributes in packet order.
    virtual std::vector<LoggedAttribute> logged_attributes() const = 0;
};

/// `leading_text`, then "\n\tPacket code: N", then per attribute
/// "\n\t{name}: [v1, v2]". Values of "User-Password" and "CHAP-Password" are
/// shown as ******** whenever the attribute has a value. The leading text,
/// names and values are escaped as log messages are (text values also
/// quoted), so the line breaks of the block are only the dump's own.
LogBlock build_radius_packet_log_msg(std::string_view leading_text, const AbstractLoggablePacket& packet);

/// `text` in quotes for a log line: single quotes (double quotes when the
/// text holds a single quote and no double quote), the text escaped as a log
/// message is, and the quote and backslashes inside it escaped with a
/// backslash so that the quoted value reads back unambiguously.
std::string quote_log_text(std::string_view text);

}  // namespace korvel
