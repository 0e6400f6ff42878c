/*
 * Converts the paged results value between its struct and BER octets, writing size and then cookie
 * inside one SEQUENCE and reading them back in the same order.
 */
#include "proto/ldap/paged_results_control.hpp"

#include <limits>
#include <span>

#include "proto/ldap/ber_reader.hpp"
#include "proto/ldap/ber_writer.hpp"

namespace korvel::ldap {

std::string PagedResultsControl::encode() const {
    BerWriter writer;
    writer.begin(ber_tag::SEQUENCE);
    writer.write_integer(ber_tag::INTEGER, size);
    writer.write_octet_string(ber_tag::OCTET_STRING, cookie);
    writer.end();
    const Bytes& bytes = writer.bytes();
    return {bytes.begin(), bytes.end()};
}

PagedResultsControl PagedResultsControl::decode(std::string_view value) {
    BerReader outer(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    BerReader reader = outer.read_constructed(ber_tag::SEQUENCE, "paged results value");
    // The SEQUENCE must fill the whole value: octets after it are refused here, extra elements
    // inside it by the second check below.
    outer.expect_end("paged results value");
    PagedResultsControl control;
    // The range given to read_integer, 0 to 2147483647, keeps the narrowing cast lossless.
    control.size = static_cast<std::int32_t>(
        reader.read_integer(ber_tag::INTEGER, "paged results size", 0, std::numeric_limits<std::int32_t>::max()));
    control.cookie = reader.read_octet_string(ber_tag::OCTET_STRING, "paged results cookie");
    reader.expect_end("paged results value");
    return control;
}

}  // namespace korvel::ldap
