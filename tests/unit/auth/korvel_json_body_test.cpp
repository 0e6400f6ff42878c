// The exact text of signed request bodies.
#include <gtest/gtest.h>

#include "auth/clients/korvel_json_body.hpp"

namespace korvel {
namespace {

using OrderedJson = nlohmann::ordered_json;

struct BodyCase {
    std::string name;
    OrderedJson value;
    std::string text;
};

// Compares strings, not parsed values, because a signature over the body holds only for the very
// same bytes; a different space or member order would break it.
TEST(KorvelJsonBody, WritesTheExactSignedText) {
    // The ordered type matters: plain nlohmann::json sorts names and would put params before
    // systemToken.
    OrderedJson ordered = OrderedJson::object();
    ordered["systemToken"] = "t";
    ordered["username"] = "u";
    ordered["params"] = {{"userIP", ""}, {"appVer", "3.12.0"}};
    ordered["list"] = {1, true, nullptr, "x"};

    const std::vector<BodyCase> cases = {
        {"members keep insertion order, separators ', ' and ': '", ordered,
         R"({"systemToken": "t", "username": "u", "params": {"userIP": "", "appVer": "3.12.0"}, )"
         R"("list": [1, true, null, "x"]})"},
        {"empty containers", OrderedJson{{"a", OrderedJson::object()}, {"b", OrderedJson::array()}},
         R"({"a": {}, "b": []})"},
        {"scalars", OrderedJson{{"n", -42}, {"f", 1.5}, {"t", false}, {"z", nullptr}},
         R"({"n": -42, "f": 1.5, "t": false, "z": null})"},
        {"Latin-1 and BMP characters as lower-case \\u escapes", OrderedJson("Zoë Łukasz €"),
         R"("Zo\u00eb \u0141ukasz \u20ac")"},
        {"characters above the BMP as surrogate pairs", OrderedJson("\xF0\x9D\x84\x9E \xF0\x9F\x98\x80"),
         R"("\ud834\udd1e \ud83d\ude00")"},
        {"quotes, backslash and control characters", OrderedJson("a\"b\\c\n\r\t\b\f\x01\x1f"),
         R"("a\"b\\c\n\r\t\b\f\u0001\u001f")"},
        {"slash and DEL are written as they are", OrderedJson("a/b\x7f"), "\"a/b\x7f\""},
        {"NUL inside a text", OrderedJson(std::string("a\0b", 3)), R"("a\u0000b")"},
        {"invalid UTF-8 bytes become U+FFFD one by one", OrderedJson(std::string("a\xff\xc3(\xe2\x82", 6)),
         R"("a\ufffd\ufffd(\ufffd\ufffd")"},
        {"overlong form and encoded surrogate are invalid", OrderedJson(std::string("\xc0\xaf\xed\xa0\x80", 5)),
         R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"names are escaped like values", OrderedJson{{"ü", "v"}}, R"({"\u00fc": "v"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json_body(c.value), c.text) << c.name;
    }
}

TEST(KorvelJsonBody, OutputIsAsciiAndParsesBackToTheSameValue) {
    const OrderedJson value = {{"user", "Ünïcødé 𝄞 用户"}, {"params", {{"os", "Linux-6.1-x86_64"}}}};
    const std::string text = to_json_body(value);
    // Without the cast, a signed char above 0x7f is negative and would pass the comparison.
    for (const char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_EQ(OrderedJson::parse(text), value);
}

}  // namespace
}  // namespace korvel
