/*
 * Runs base64_encode and base64_decode over one table in both directions, then feeds the decoder
 * malformed text, which must give nullopt.
 */
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    // RFC 4648 section 10, and bytes that use the last two alphabet letters
    const struct {
        std::string bytes;
        std::string text;
    } rows[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\x00", 3), "+/8A"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(base64_encode(row.bytes), row.text);
        EXPECT_EQ(base64_decode(row.text), row.bytes) << row.text;
    }
}

TEST(Base64, RefusesTextThatIsNotCanonicalBase64) {
    // "Zh==" has the right shape but its last letter leaves a spare bit set, where "Zg==" leaves
    // zeros; "Zm9=" fails the same way against "Zm8=".
    for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zh==", "Zm9=", "Zg==Zg==", " Zg==", "Zm 9v"}) {
        EXPECT_EQ(base64_decode(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace korvel
