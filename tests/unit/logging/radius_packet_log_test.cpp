/*
 * Checks the text that build_radius_packet_log_msg makes from a title and a packet, using
 * FakePacket so that names and values are set directly, without encoding or a dictionary. Each
 * test compares the complete text, which fixes the order, separators and brackets as well as the
 * values. The last test calls quote_log_text directly to pin down the quoting and escaping of text
 * values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/radius_packet_log.hpp"
#include "logging_test_helpers.hpp"

namespace korvel {
namespace {

using test::FakePacket;

// The flag decides the form in the dump: true gives a quoted value, false prints it without
// quotes, as with addresses, numbers and hex.
LoggedValue text(std::string s) { return {std::move(s), true}; }
LoggedValue plain(std::string s) { return {std::move(s), false}; }

// Nothing in the test data marks the two passwords as secret; the dump has to hide them by
// attribute name.
TEST(RadiusPacketLog, AccessRequestDumpHidesPasswords) {
    const FakePacket packet(1, {
                                   {"User-Name", {text("alice")}},
                                   {"User-Password", {plain("0x8f3a11")}},
                                   {"NAS-IP-Address", {plain("10.0.0.1")}},
                                   {"NAS-Port", {plain("7")}},
                                   {"Class", {plain("0x00ff"), plain("0x01")}},
                                   {"Reply-Message", {text("one"), text("two")}},
                                   {"CHAP-Password", {plain("0x0102")}},
                                   {"26", {plain("0x0000")}},
                               });
    EXPECT_EQ(build_radius_packet_log_msg("Received radius packet:", packet).text(),
              "Received radius packet:"
              "\n\tPacket code: 1"
              "\n\tUser-Name: ['alice']"
              "\n\tUser-Password: ********"
              "\n\tNAS-IP-Address: [10.0.0.1]"
              "\n\tNAS-Port: [7]"
              "\n\tClass: [0x00ff, 0x01]"
              "\n\tReply-Message: ['one', 'two']"
              "\n\tCHAP-Password: ********"
              "\n\t26: [0x0000]");
}

// With no attributes the text ends after the code, without a trailing line feed. A password with
// an empty value list prints [] because there is nothing to mask.
TEST(RadiusPacketLog, PacketWithoutAttributesAndPasswordWithoutValue) {
    EXPECT_EQ(build_radius_packet_log_msg("Sending:", FakePacket(3, {})).text(), "Sending:\n\tPacket code: 3");
    EXPECT_EQ(build_radius_packet_log_msg("x", FakePacket(11, {{"User-Password", {}}})).text(),
              "x\n\tPacket code: 11\n\tUser-Password: []");
}

// Line feeds are placed in the title, a quoted value and an unquoted one, and a tab in an
// attribute name. All must come out as visible escapes, leaving the "\n\t" before each entry as
// the sole line break.
TEST(RadiusPacketLog, EverythingEmbeddedIsEscapedSoOnlyTheDumpBreaksLines) {
    const FakePacket packet(1, {
                                   {"User-Name", {text("eve\n2026-12-15 10:00:00,000 - INFO    - r1 - forged\r\x1b[2J")}},
                                   {"Bad\tName", {plain("10.0.0.1\nforged")}},
                               });
    EXPECT_EQ(build_radius_packet_log_msg("Proxying the request from user: eve\nforged", packet).text(),
              "Proxying the request from user: eve\\nforged"
              "\n\tPacket code: 1"
              "\n\tUser-Name: ['eve\\n2026-12-15 10:00:00,000 - INFO    - r1 - forged\\r\\x1b[2J']"
              "\n\tBad\\tName: [10.0.0.1\\nforged]");
}

TEST(RadiusPacketLog, TextValuesAreQuotedSoThatTheyCannotForgeLines) {
    struct Row {
        std::string in;
        std::string out;
    };
    // Single quotes are the default; a value with an apostrophe but no double quote gets double
    // quotes, and one with both gets single quotes with the apostrophe escaped. The NUL row passes
    // its length, 12, because a plain literal would end at the NUL, and it is split after \x07 so
    // that the following "de" is not read as hex digits. Valid UTF-8 passes unchanged, while each
    // byte of an invalid sequence is escaped, including the encoded surrogate ed a0 80.
    const std::vector<Row> rows = {
        {"alice", "'alice'"},
        {"", "''"},
        {"o'brien", "\"o'brien\""},
        {"both ' and \"", "'both \\' and \"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"x\n2025-01-31 00:00:00,000 - INFO    - forged", "'x\\n2025-01-31 00:00:00,000 - INFO    - forged'"},
        {"tab\tcr\r", "'tab\\tcr\\r'"},
        {std::string("nul\0bel\x07" "del\x7f", 12), "'nul\\x00bel\\x07del\\x7f'"},
        {"J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x94\x91", "'J\xc3\xbcrgen \xe2\x82\xac \xf0\x9f\x94\x91'"},
        {"bad \xff \xc3 \xed\xa0\x80", "'bad \\xff \\xc3 \\xed\\xa0\\x80'"},
    };
    for (const auto& row : rows) EXPECT_EQ(quote_log_text(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace korvel
