/*
 * Drives the three UTF-8 functions from one table, so that the validity check, the offset of the
 * first fault and the lossy text are held to agree on each input.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

TEST(Utf8Test, ValidatesFindsTheFirstBadByteAndReplacesBadSequences) {
    struct Row {
        std::string text;
        // Offset where the bad sequence starts, not where it breaks off: "a\xe2\x9c" gives 1, the
        // place of the lead byte. Empty means the text is valid.
        std::optional<std::size_t> first_bad;
        std::string lossy;
    };
    // A literal is split after "\xff" when a hex digit follows, since "\xffb" would be read as one
    // escape.
    const std::vector<Row> rows = {
        {"", {}, ""},
        {"plain ascii", {}, "plain ascii"},
        {"Jos\xc3\xa9", {}, "Jos\xc3\xa9"},
        {"\xe2\x82\xac", {}, "\xe2\x82\xac"},            // euro sign
        {"\xf0\x9f\x98\x80", {}, "\xf0\x9f\x98\x80"},    // U+1F600
        {"\xf4\x8f\xbf\xbf", {}, "\xf4\x8f\xbf\xbf"},    // U+10FFFF
        {std::string("nul\0", 4), {}, std::string("nul\0", 4)},
        {"a\xff" "b", 1, "a\xef\xbf\xbd" "b"},
        {"\xc3", 0, "\xef\xbf\xbd"},                     // truncated at the end
        {"a\xe2\x9c", 1, "a\xef\xbf\xbd\xef\xbf\xbd"},   // truncated three-byte sequence
        {"\xc3(", 0, "\xef\xbf\xbd("},                   // missing continuation
        {"\xc0\xaf", 0, "\xef\xbf\xbd\xef\xbf\xbd"},     // overlong "/"
        {"\xe0\x80\xaf", 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xf4\x90\x80\x80", 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
        {"ok \x80", 3, "ok \xef\xbf\xbd"},               // lone continuation byte
    };
    for (const Row& row : rows) {
        // The lossy form is itself valid UTF-8, so the trace stays printable for the broken
        // inputs.
        SCOPED_TRACE(row.lossy);
        EXPECT_EQ(find_invalid_utf8(row.text), row.first_bad);
        EXPECT_EQ(is_valid_utf8(row.text), !row.first_bad.has_value());
        EXPECT_EQ(decode_utf8_lossy(row.text), row.lossy);
    }
}

}  // namespace
}  // namespace korvel
