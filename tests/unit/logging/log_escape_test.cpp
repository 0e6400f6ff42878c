/*
 * Table-driven checks of how log text is made printable: control bytes, DEL and bytes that are not
 * valid UTF-8 come out as visible backslash escapes, and the rest passes through unchanged. One
 * table feeds the escaper and the yes/no check together, so the two cannot drift apart. Further
 * tests sweep the 256 single-byte inputs and confirm that the appending form extends its target
 * string.
 */
#include "logging/log_escape.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace korvel {
namespace {

struct EscapeRow {
    std::string in;
    std::string out;
};

// Long enough that the eight-byte scan, not only the byte loop, meets each case.
const std::string PAD = "0123456789abcdefghij";

TEST(LogEscape, EscapesControlsDelAndBadUtf8AndKeepsTheRest) {
    // A rejected multi-byte sequence is escaped byte by byte, and a newline after a cut-off lead
    // byte still gets its own escape. Backslashes are not doubled, so a real newline and the two
    // typed characters \n give the same output. The explicit length 7 keeps the embedded NUL,
    // where a plain literal would stop. In "0123456\xc3\xa9" the character occupies offsets 7 and
    // 8, straddling an eight-byte boundary.
    const std::vector<EscapeRow> rows = {
        {"", ""},
        {"User: alice started 2fa.", "User: alice started 2fa."},
        {"eve\n2026-12-15 10:00:00,000 - INFO    - r1 - User: admin", "eve\\n2026-12-15 10:00:00,000 - INFO    - r1 - User: admin"},
        {"cr\r", "cr\\r"},
        {"tab\there", "tab\\there"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"bell\x07 unit\x1f del\x7f", "bell\\x07 unit\\x1f del\\x7f"},
        {"DOMAIN\\user", "DOMAIN\\user"},
        {"\\n is two characters", "\\n is two characters"},
        {"J\xc3\xbcrgen Ren\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x94\x91", "J\xc3\xbcrgen Ren\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x94\x91"},
        {"\xc2\x85 next line, \xc2\xa0 no-break space", "\xc2\x85 next line, \xc2\xa0 no-break space"},
        {"bad \xff\xfe", "bad \\xff\\xfe"},
        {"lone \x80 continuation", "lone \\x80 continuation"},
        {"overlong \xc0\xaf slash", "overlong \\xc0\\xaf slash"},
        {"overlong \xe0\x80\xaf three", "overlong \\xe0\\x80\\xaf three"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
        {"truncated \xe2\x82", "truncated \\xe2\\x82"},
        {"truncated \xc3", "truncated \\xc3"},
        {"cut \xc3\n", "cut \\xc3\\n"},
        {"\xe2\x82\xac\xe2\x82", "\xe2\x82\xac\\xe2\\x82"},
        // the same cases behind a clean run, at and across eight-byte boundaries
        {PAD + "\n", PAD + "\\n"},
        {PAD + "\x7f" + PAD, PAD + "\\x7f" + PAD},
        {"0123456\xc3\xa9" + PAD, "0123456\xc3\xa9" + PAD},
        {"01234\xf0\x9f\x94\x91" + PAD + "\x1b", "01234\xf0\x9f\x94\x91" + PAD + "\\x1b"},
        {"0123456\xc3" + PAD, "0123456\\xc3" + PAD},
        {PAD + PAD + "\xed\xa0\x80" + PAD, PAD + PAD + "\\xed\\xa0\\x80" + PAD},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.out);
        EXPECT_EQ(escape_log_text(row.in), row.out);
        // Text counts as log-safe exactly when escaping would leave it unchanged.
        EXPECT_EQ(is_log_safe(row.in), row.in == row.out);
    }
}

TEST(LogEscape, EveryByteValueOnItsOwn) {
    for (int byte = 0; byte < 256; ++byte) {
        // The count-and-char constructor also yields a one-byte string for byte 0.
        const std::string in(1, static_cast<char>(byte));
        const std::string out = escape_log_text(in);
        if (byte == '\n') {
            EXPECT_EQ(out, "\\n");
        } else if (byte == '\r') {
            EXPECT_EQ(out, "\\r");
        } else if (byte == '\t') {
            EXPECT_EQ(out, "\\t");
        } else if (byte >= 0x20 && byte < 0x7f) {
            EXPECT_EQ(out, in);
        } else {
            // Four characters and the terminator fit. Formatting the int rather than a char avoids
            // sign extension, so 255 gives \xff.
            char expected[8];
            std::snprintf(expected, sizeof expected, "\\x%02x", byte);
            EXPECT_EQ(out, expected);
        }
    }
}

TEST(LogEscape, AppendKeepsWhatIsAlreadyThere) {
    std::string out = "Radius-1 - ";
    append_log_escaped(out, "a\nb");
    EXPECT_EQ(out, "Radius-1 - a\\nb");
}

}  // namespace
}  // namespace korvel
