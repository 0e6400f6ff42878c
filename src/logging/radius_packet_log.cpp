/*
 * Lays out a packet as a header, a code line and one tab-indented line per attribute. Names and
 * values are escaped as they are added, so the only line breaks in the finished block are the ones
 * written here.
 */
#include "logging/radius_packet_log.hpp"

#include <algorithm>
#include <utility>

#include "logging/log_escape.hpp"

namespace korvel {
namespace {

constexpr std::string_view HIDDEN_VALUE = "********";

// A second check by exact name, which hides these two even when the view did not mark them as
// masked.
bool is_hidden_attribute(std::string_view name) { return name == "User-Password" || name == "CHAP-Password"; }

}  // namespace

std::string quote_log_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are used only when they save escaping: it's becomes "it's", but a text with
    // both kinds gets single quotes and \' inside.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    const char specials[] = {'\\', quote};

    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    while (!text.empty()) {
        // Splits at a backslash or the chosen quote. append_log_escaped keeps backslashes as they
        // are, so doubling them here tells a real backslash before n from an escaped line feed.
        // Both specials are ASCII, so a split never cuts a UTF-8 sequence.
        const std::size_t special = std::min(text.find_first_of(std::string_view(specials, 2)), text.size());
        append_log_escaped(out, text.substr(0, special));
        if (special == text.size()) break;
        out.push_back('\\');
        out.push_back(text[special]);
        text.remove_prefix(special + 1);
    }
    out.push_back(quote);
    return out;
}

LogBlock build_radius_packet_log_msg(std::string_view leading_text, const AbstractLoggablePacket& packet) {
    std::string out = escape_log_text(leading_text);
    out.append("\n\tPacket code: ").append(std::to_string(packet.code()));
    for (const auto& attribute : packet.logged_attributes()) {
        out.append("\n\t");
        append_log_escaped(out, attribute.name);
        out.append(": ");
        // One mask stands for the whole list, hiding how many values there are; a list with no
        // values is still shown as [].
        if ((attribute.masked || is_hidden_attribute(attribute.name)) && !attribute.values.empty()) {
            out.append(HIDDEN_VALUE);
            continue;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < attribute.values.size(); ++i) {
            if (i > 0) out.append(", ");
            const auto& value = attribute.values[i];
            if (value.quoted) {
                out.append(quote_log_text(value.text));
            } else {
                append_log_escaped(out, value.text);
            }
        }
        out.push_back(']');
    }
    return LogBlock(std::move(out));
}

}  // namespace korvel
