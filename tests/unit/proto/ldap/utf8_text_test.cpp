/*
 * Checks the UTF-8 test and the lossy decoder side by side on the same texts; the valid ones must
 * come back unchanged.
 */
#include "proto/ldap/utf8_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::ldap {
namespace {

TEST(Utf8TextTest, ValidatesAndReplacesBadSequences) {
    struct Row {
        std::string text;
        bool valid;
        // In these rows U+FFFD (ef bf bd) stands for one bad octet, not for one bad sequence: e0
        // 80 af gives three of them, while the "(" after a lone c3 is kept.
        std::string lossy;
    };
    // The literal with ff is split before its "b" because a hex escape would take the b as another
    // digit.
    const std::vector<Row> rows = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"Jos\xc3\xa9", true, "Jos\xc3\xa9"},
        {"\xe2\x82\xac", true, "\xe2\x82\xac"},            // euro sign
        {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},    // U+1F600
        {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},    // U+10FFFF
        {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
        {"\xc3", false, "\xef\xbf\xbd"},                   // truncated at the end
        {"\xc3(", false, "\xef\xbf\xbd("},                 // missing continuation
        {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},   // overlong "/"
        {"\xe0\x80\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
        {"\x80", false, "\xef\xbf\xbd"},                   // lone continuation byte
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lossy);
        EXPECT_EQ(is_valid_utf8(row.text), row.valid);
        EXPECT_EQ(decode_utf8_lossy(row.text), row.lossy);
    }
}

}  // namespace
}  // namespace korvel::ldap
