#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace korvel {

class AbstractLoggablePacket;
class LogBlock;
LogBlock build_radius_packet_log_msg(std::string_view leading_text, const AbstractLoggablePacket& packet);

/// A text of several lines that goes to the log with its line breaks, for
/// the one message whose layout spans lines on purpose: the RADIUS packet
/// dump. The dump builder escapes every value it embeds, so its line breaks
/// are its own; no other code can make a block, so every other message is
/// escaped onto one line by the logger.
class LogBlock {
public:
    const std::string& text() const noexcept { return text_; }

    /// The block behind `prefix`, which is escaped like any message (the
    /// server-name adapter's "{server_name} - ").
    LogBlock prefixed(std::string_view prefix) const;

private:
    explicit LogBlock(std::string text) : text_(std::move(text)) {}
    friend LogBlock build_radius_packet_log_msg(std::string_view, const AbstractLoggablePacket&);

    std::string text_;
};

}  // namespace korvel
