/*
 * Checks the BER encoding that LDAP messages use, in both directions. Values go through BerWriter
 * and are compared as hex text, then BerReader reads octets back and must end exactly at their
 * end. Writing is strict about the shortest form, while reading also takes longer length forms.
 * Malformed octets must raise a BerError with a fixed reason and message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ldap_wire.hpp"
#include "proto/ldap/ber_reader.hpp"
#include "proto/ldap/ber_writer.hpp"

namespace korvel::ldap {
namespace {

using test::hex;
using test::wire;

// Integers are two's complement, so the top bit of the first octet is the sign. 127 fits in 7f,
// but 128 needs 00 80 because 80 alone reads as -128; likewise -129 needs ff 7f. The rows sit on
// both sides of such borders and at the ends of the 32-bit and 64-bit ranges.
TEST(BerTest, IntegersUseTheirFewestOctetsAndReadBack) {
    struct Row {
        std::int64_t value;
        std::string encoded;
    };
    const std::vector<Row> rows = {
        {0, "02 01 00"},
        {5, "02 01 05"},
        {127, "02 01 7f"},
        {128, "02 02 00 80"},
        {256, "02 02 01 00"},
        {-1, "02 01 ff"},
        {-128, "02 01 80"},
        {-129, "02 02 ff 7f"},
        {2147483647, "02 04 7f ff ff ff"},
        {-2147483648LL, "02 04 80 00 00 00"},
        {std::numeric_limits<std::int64_t>::max(), "02 08 7f ff ff ff ff ff ff ff"},
        {std::numeric_limits<std::int64_t>::min(), "02 08 80 00 00 00 00 00 00 00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        BerWriter writer;
        writer.write_integer(ber_tag::INTEGER, row.value);
        EXPECT_EQ(hex(writer.bytes()), row.encoded);
        const auto octets = wire(row.encoded);
        BerReader reader(octets);
        // The wide limits are passed because the reader's default range is 32 bits, which would
        // refuse the last two rows.
        EXPECT_EQ(reader.read_integer(ber_tag::INTEGER, "n", std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max()),
                  row.value);
        EXPECT_TRUE(reader.at_end());
    }
}

// Lengths up to 127 fit in one octet; above that, 80 plus a count comes first and the length
// follows. 70000 is 01 11 70 in hex, three octets, hence 83 01 11 70.
TEST(BerTest, LengthsAreWrittenShortestAndReadInAnyLongForm) {
    struct Row {
        std::size_t size;
        std::string header;
    };
    const std::vector<Row> rows = {{0, "04 00"}, {127, "04 7f"}, {128, "04 81 80"}, {207, "04 81 cf"},
                                   {255, "04 81 ff"}, {256, "04 82 01 00"}, {70000, "04 83 01 11 70"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        BerWriter writer;
        writer.write_octet_string(ber_tag::OCTET_STRING, std::string(row.size, 'x'));
        const std::size_t header_size = writer.bytes().size() - row.size;
        EXPECT_EQ(hex(std::span(writer.bytes()).first(header_size)), row.header);
    }

    // Longer-than-needed forms, as Active Directory sends them.
    for (const char* dump : {"04 81 03 'abc'", "04 82 00 03 'abc'", "04 84 00 00 00 03 'abc'",
                             "04 88 00 00 00 00 00 00 00 03 'abc'"}) {
        SCOPED_TRACE(dump);
        const auto octets = wire(dump);
        BerReader reader(octets);
        EXPECT_EQ(reader.read_octet_string(ber_tag::OCTET_STRING, "s"), "abc");
        EXPECT_TRUE(reader.at_end());
    }
}

// The length of a constructed element is known only once end() is reached. Here the string takes 3
// + 200 = 203 octets (cb), its wrapper 3 + 203 = 206, and the sequence holds 3 + 206 + 2 + 3 = 214
// (d6). All three need the long form, so the headers grow as well.
TEST(BerTest, NestedConstructedElementsGetTheirLengths) {
    BerWriter writer;
    writer.begin(ber_tag::SEQUENCE);
    writer.write_boolean(ber_tag::BOOLEAN, true);
    writer.begin(ber_tag::context(0, true));
    writer.write_octet_string(ber_tag::OCTET_STRING, std::string(200, 'a'));
    writer.end();
    writer.write_null(ber_tag::NULL_VALUE);
    writer.write_boolean(ber_tag::BOOLEAN, false);
    writer.end();
    const Bytes& bytes = writer.bytes();
    EXPECT_EQ(hex(std::span(bytes).first(10)), "30 81 d6 01 01 ff a0 81 cb 04");

    BerReader outer(bytes);
    BerReader reader = outer.read_constructed(ber_tag::SEQUENCE, "seq");
    // read_constructed moves the outer reader past the whole element, and the reader it returns
    // sees the content alone, so the two advance independently.
    EXPECT_TRUE(outer.at_end());
    EXPECT_TRUE(reader.read_boolean(ber_tag::BOOLEAN, "b"));
    BerReader inner = reader.read_constructed(ber_tag::context(0, true), "ctx");
    EXPECT_EQ(inner.read_octet_string(ber_tag::OCTET_STRING, "s"), std::string(200, 'a'));
    reader.read_null(ber_tag::NULL_VALUE, "null");
    EXPECT_FALSE(reader.read_boolean(ber_tag::BOOLEAN, "b"));
    reader.expect_end("seq");
}

TEST(BerTest, AnyNonZeroBooleanIsTrue) {
    for (const char* dump : {"01 01 01", "01 01 7f", "01 01 ff"}) {
        const auto octets = wire(dump);
        BerReader reader(octets);
        EXPECT_TRUE(reader.read_boolean(ber_tag::BOOLEAN, "b")) << dump;
    }
}

TEST(BerTest, MalformedInputGivesTypedErrors) {
    using Read = std::function<void(BerReader&)>;
    const Read octet_string = [](BerReader& r) { r.read_octet_string(ber_tag::OCTET_STRING, "value"); };
    // No limits are given, so the default 32-bit range applies.
    const Read int32 = [](BerReader& r) { r.read_integer(ber_tag::INTEGER, "value"); };
    const Read boolean = [](BerReader& r) { r.read_boolean(ber_tag::BOOLEAN, "value"); };
    const Read null = [](BerReader& r) { r.read_null(ber_tag::NULL_VALUE, "value"); };
    const Read any = [](BerReader& r) { r.read_element(); };
    // Reads one element and then insists on the end of the sequence. With 30 03 04 00 00 the inner
    // element takes two of the three octets, and the one left over is the trailing data reported.
    const Read sequence_then_end = [](BerReader& r) {
        BerReader inner = r.read_constructed(ber_tag::SEQUENCE, "value");
        inner.read_element();
        inner.expect_end("value");
    };
    struct Row {
        std::string dump;
        Read read;
        BerErrorReason reason;
        std::string message;
    };
    // Each row fixes which check speaks. Nine integer octets are refused for their number although
    // the value is 1, while 00 80 00 00 00 is read as 2147483648 and refused for being one above
    // the range. In the last row the inner length 5 is measured against the two octets left in the
    // sequence, not against the whole input.
    const std::vector<Row> rows = {
        {"", octet_string, BerErrorReason::Truncated, "value: missing"},
        {"04", octet_string, BerErrorReason::Truncated, "truncated element header"},
        {"04 82 01", octet_string, BerErrorReason::Truncated, "truncated element header"},
        {"04 05 'abc'", octet_string, BerErrorReason::LengthPastEnd, "length 5 runs past the end (3 octets left)"},
        {"04 84 ff ff ff ff 'a'", octet_string, BerErrorReason::LengthPastEnd,
         "length 4294967295 runs past the end (1 octets left)"},
        {"04 89 01 00 00 00 00 00 00 00 00", octet_string, BerErrorReason::LengthPastEnd,
         "length does not fit in 64 bits"},
        {"04 80 'abc' 00 00", octet_string, BerErrorReason::IndefiniteLength, "indefinite length"},
        {"30 80 04 00 00 00", sequence_then_end, BerErrorReason::IndefiniteLength, "indefinite length"},
        {"1f 01 00", any, BerErrorReason::UnsupportedTag, "multi-octet tag number 0x1f"},
        {"02 01 05", octet_string, BerErrorReason::WrongTag, "value: expected tag 0x04, found 0x02"},
        {"01 00", boolean, BerErrorReason::BadBoolean, "value: boolean of 0 octets"},
        {"01 02 ff ff", boolean, BerErrorReason::BadBoolean, "value: boolean of 2 octets"},
        {"02 00", int32, BerErrorReason::BadInteger, "value: integer of 0 octets"},
        {"02 09 00 00 00 00 00 00 00 00 01", int32, BerErrorReason::BadInteger, "value: integer of 9 octets"},
        {"02 05 00 80 00 00 00", int32, BerErrorReason::IntegerOutOfRange,
         "value: 2147483648 outside -2147483648..2147483647"},
        {"05 01 00", null, BerErrorReason::BadNull, "value: NULL with content"},
        {"30 03 04 00 00", sequence_then_end, BerErrorReason::TrailingData, "value: 1 unexpected octets at the end"},
        {"30 04 04 05 'ab'", sequence_then_end, BerErrorReason::LengthPastEnd,
         "length 5 runs past the end (2 octets left)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dump);
        const auto octets = wire(row.dump);
        BerReader reader(octets);
        try {
            row.read(reader);
            // Reached only when the read accepts the input; without it such a row would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const BerError& error) {
            EXPECT_EQ(error.reason(), row.reason);
            EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

}  // namespace
}  // namespace korvel::ldap
