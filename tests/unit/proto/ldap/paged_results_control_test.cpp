/*
 * Checks PagedResultsControl against hex dumps of its BER value, in both directions for good
 * values and by typed error and message for bad ones.
 */
#include "proto/ldap/paged_results_control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap_wire.hpp"

namespace korvel::ldap {
namespace {

using test::wire;

// Turns a spaced hex dump into the std::string that decode takes and encode is compared with; zero
// octets survive, as the string is built from iterators.
std::string octets(const std::string& dump) {
    const auto bytes = wire(dump);
    return {bytes.begin(), bytes.end()};
}

TEST(PagedResultsControlTest, ValuesRoundTrip) {
    struct Row {
        std::string dump;
        PagedResultsControl value;
    };
    // In the last row 03 e8 is 1000 in two octets, and the sequence length 8 covers 2+2 octets of
    // size and 2+2 of cookie.
    const std::vector<Row> rows = {
        {"30 05 02 01 64 04 00", {100, ""}},
        {"30 05 02 01 00 04 00", {0, ""}},
        {"30 08 02 02 03 e8 04 02 ab cd", {1000, "\xab\xcd"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dump);
        EXPECT_EQ(PagedResultsControl::decode(octets(row.dump)), row.value);
        EXPECT_EQ(row.value.encode(), octets(row.dump));
    }
}

// An integer octet ff is -1 in two's complement, hence the range error. Two rows give TrailingData
// for different places: 05 00 inside the sequence counts as 2 octets, a 00 after it as 1.
TEST(PagedResultsControlTest, MalformedValuesGiveTypedErrors) {
    struct Row {
        std::string dump;
        BerErrorReason reason;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"", BerErrorReason::Truncated, "paged results value: missing"},
        {"04 00", BerErrorReason::WrongTag, "paged results value: expected tag 0x30, found 0x04"},
        {"30 05 02 01 ff 04 00", BerErrorReason::IntegerOutOfRange, "paged results size: -1 outside 0..2147483647"},
        {"30 03 02 01 64", BerErrorReason::Truncated, "paged results cookie: missing"},
        {"30 07 02 01 64 04 00 05 00", BerErrorReason::TrailingData,
         "paged results value: 2 unexpected octets at the end"},
        {"30 05 02 01 64 04 00 00", BerErrorReason::TrailingData, "paged results value: 1 unexpected octets at the end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dump);
        try {
            PagedResultsControl::decode(octets(row.dump));
            ADD_FAILURE() << "no error";
        } catch (const BerError& error) {
            EXPECT_EQ(error.reason(), row.reason);
            EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

}  // namespace
}  // namespace korvel::ldap
