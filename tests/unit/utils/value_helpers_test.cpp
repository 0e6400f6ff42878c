/*
 * Fixes the rules for turning loosely typed configuration values into integers, booleans, lists
 * and addresses. The parsers throw, with one exception type for bad content and another for a
 * wrong JSON type, while the address functions answer false or an empty string.
 */
#include <gtest/gtest.h>

#include "exceptions/config_exception.hpp"
#include "exceptions/config_type_error.hpp"
#include "utils/value_helpers.hpp"

namespace korvel {
namespace {

TEST(ParseIntValue, AcceptsTheDocumentedForms) {
    struct Row {
        ConfigValue value;
        std::int64_t expected;
    };
    // Null and empty text take the default, 42 here. Fractions are cut toward zero, so -7.9 gives
    // -7 and not -8, and blanks around the digits are ignored.
    const std::vector<Row> rows = {
        {nullptr, 42},       {"", 42},         {" 12 ", 12},     {"-3", -3}, {"+8", 8},
        {7.9, 7},            {-7.9, -7},       {true, 1},        {false, 0}, {5, 5},
        {"\t10\n", 10},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parse_int_value(row.value, "port", 42), row.expected) << row.value.dump();
    }
}

TEST(ParseIntValue, RejectsTextThatIsNoWholeNumber) {
    // A fraction is accepted as a number but not as text, so "1.5" fails where 7.9 passes. The
    // last value has twenty digits and does not fit in 64 bits.
    for (const ConfigValue& value : {ConfigValue("1.5"), ConfigValue("ten"), ConfigValue("1 2"), ConfigValue("-"),
                                     ConfigValue("99999999999999999999")}) {
        try {
            parse_int_value(value, "port", 0);
            ADD_FAILURE() << value.dump();
        } catch (const ConfigValueException& e) {
            EXPECT_EQ(e.field_name(), "port");
            // The exception carries the dumped JSON form, so a text value appears with its quotes.
            EXPECT_EQ(e.value(), value.dump());
        }
    }
    // Arrays and objects have the wrong type altogether and raise a different exception from
    // unusable text.
    EXPECT_THROW(parse_int_value(ConfigValue::array({1}), "port", 0), ConfigTypeError);
    EXPECT_THROW(parse_int_value(ConfigValue::object(), "port", 0), ConfigTypeError);
}

TEST(ParseBoolValue, TakesBooleansAndTrueFalseTextOnly) {
    EXPECT_TRUE(parse_bool_value(true, "debug"));
    EXPECT_TRUE(parse_bool_value("TRUE", "debug"));
    EXPECT_FALSE(parse_bool_value("False", "debug"));
    // The number 1 and the text "1" are both refused, and null has no default here, unlike in
    // parse_int_value.
    for (const ConfigValue& value : {ConfigValue("yes"), ConfigValue("1"), ConfigValue(1), ConfigValue(nullptr)}) {
        EXPECT_THROW(parse_bool_value(value, "debug"), ConfigValueException) << value.dump();
        // The same inputs fail in str_to_bool with a standard exception that names no field.
        EXPECT_THROW(str_to_bool(value), std::invalid_argument) << value.dump();
    }
}

TEST(SplitCommaSeparatedString, TrimsAndKeepsEmptyElements) {
    // Blanks inside the list leave an empty element in place, but empty text or null gives no
    // elements at all, not a single empty one.
    EXPECT_EQ(split_comma_separated_string(" a , ,b "), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(split_comma_separated_string("").empty());
    EXPECT_TRUE(split_comma_separated_string(nullptr).empty());
    EXPECT_EQ(split_comma_separated_string("push"), (std::vector<std::string>{"push"}));
    EXPECT_THROW(split_comma_separated_string(ConfigValue::array({"a"})), ConfigTypeError);
}

TEST(AddressChecks, MatchTheirForms) {
    struct Row {
        std::string text;
        bool ip, host, email;
    };
    const std::vector<Row> rows = {
        {"10.0.0.1", true, true, false},
        {"255.255.255.255", true, true, false},
        {"256.1.1.1", false, false, false},
        {"1.2.3", false, false, false},
        {"01.2.3.4", false, false, false},
        {"::1", false, false, false},
        {"korvel.example.com", false, true, false},
        {"localhost", false, false, false},
        {"not a host", false, false, false},
        {"https://api.korvel.example.com", false, true, false},
        {"https://api.korvel.example.com:8443/base", false, true, false},
        {"http://127.0.0.1:8080", false, true, false},
        {"http://localhost:8080/x", false, true, false},
        {"https://host.example.com:0", false, false, false},
        {"alice@example.com", false, false, true},
        {"alice.smith+vpn@mail.example.org", false, false, true},
        {"alice@localhost", false, false, false},
        {"@example.com", false, false, false},
        {"alice..x@example.com", false, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_ip_valid(row.text), row.ip) << row.text;
        EXPECT_EQ(is_host_valid(row.text), row.host) << row.text;
        EXPECT_EQ(is_valid_email_address(row.text), row.email) << row.text;
    }
}

TEST(ParseApiHost, NormalisesAddresses) {
    struct Row {
        std::string in, out;
    };
    const std::vector<Row> rows = {
        {"api.korvel.example.com", "https://api.korvel.example.com"},
        {"api.korvel.example.com/", "https://api.korvel.example.com"},
        {"api.korvel.example.com//", ""},
        {"10.1.2.3", "https://10.1.2.3"},
        {"https://api.korvel.example.com/", "https://api.korvel.example.com"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"api.korvel.example.com:8443", ""},
        {"not valid", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_api_host(row.in), row.out) << row.in;
}

TEST(ProxyAddress, ValidForms) {
    struct Row {
        ConfigValue value;
        bool valid;
    };
    // Ports run from 1 to 65535, so 0 and 65536 fail on either side. Trailing slashes and a blank
    // before the port are tolerated, but the scheme must be lower-case http or https. Values that
    // are not text, such as 8080 or null, give false and do not throw.
    const std::vector<Row> rows = {
        {"10.0.0.1:8080", true},          {"10.0.0.1:8080//", true},       {"http://10.0.0.1:3128", true},
        {"https://proxy.example.com", true}, {"proxy.example.com:3128", true}, {"proxy.example.com", true},
        {"10.0.0.1: 3128", true},         {"10.0.0.1:0", false},           {"10.0.0.1:65536", false},
        {"socks5://10.0.0.1:1080", false}, {"", false},                    {nullptr, false},
        {8080, false},                    {"HTTP://10.0.0.1:3128", false}, {"proxy:abc", false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_proxy_address_valid(row.value), row.valid) << row.value.dump();
}

TEST(GetIpFromStr, KeepsOnlyIpv4) {
    // A port after the address is cut off; a MAC or IPv6 address gives an empty string, as does
    // calling with no argument.
    EXPECT_EQ(get_ip_from_str("10.1.2.3:5060"), "10.1.2.3");
    EXPECT_EQ(get_ip_from_str("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(get_ip_from_str("aa-bb-cc-dd-ee-ff"), "");
    EXPECT_EQ(get_ip_from_str("fe80::1"), "");
    EXPECT_EQ(get_ip_from_str(), "");
}

}  // namespace
}  // namespace korvel
