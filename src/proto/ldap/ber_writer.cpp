/*
 * Encodes BER into one growing buffer. Primitive values know their size and write tag and length
 * first; a constructed element gets its tag from begin and its length from end, once the content
 * between them is in place. Nested elements must be closed innermost first, which the stack of
 * open offsets enforces.
 */
#include "proto/ldap/ber_writer.hpp"

#include <stdexcept>

namespace korvel::ldap {

namespace {

/// The length octets in their shortest form.
std::vector<std::uint8_t> length_octets(std::size_t length) {
    if (length < 0x80) return {static_cast<std::uint8_t>(length)};
    std::vector<std::uint8_t> digits;
    // Emits the length big-endian: 300 gives 01 2C, and the next line puts 82 in front for two
    // octets.
    for (std::size_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xFF));
    digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
    return digits;
}

}  // namespace

void BerWriter::write_header(std::uint8_t tag, std::size_t length) {
    out_.push_back(tag);
    const auto octets = length_octets(length);
    out_.insert(out_.end(), octets.begin(), octets.end());
}

void BerWriter::begin(std::uint8_t tag) {
    out_.push_back(tag);
    open_.push_back(out_.size());
}

void BerWriter::end() {
    if (open_.empty()) throw std::logic_error("BerWriter::end without begin");
    const std::size_t start = open_.back();
    open_.pop_back();
    // The content is already in place; slide the length octets in before it.
    const auto octets = length_octets(out_.size() - start);
    // Offsets still on the stack belong to enclosing elements and lie before this point, so the
    // insertion does not shift them.
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(start), octets.begin(), octets.end());
}

void BerWriter::write_integer(std::uint8_t tag, std::int64_t value) {
    std::uint8_t octets[8];
    for (int i = 7; i >= 0; --i) {
        octets[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xFF);
        value >>= 8;  // arithmetic shift keeps the sign
    }
    // Drop leading octets that only repeat the sign of the next one.
    std::size_t first = 0;
    // Stopping at 7 keeps one octet for 0 and -1. 128 stays 00 80, because 80 alone would read as
    // -128.
    while (first < 7 && ((octets[first] == 0x00 && !(octets[first + 1] & 0x80)) ||
                         (octets[first] == 0xFF && (octets[first + 1] & 0x80)))) {
        ++first;
    }
    write_header(tag, 8 - first);
    out_.insert(out_.end(), octets + first, octets + 8);
}

void BerWriter::write_boolean(std::uint8_t tag, bool value) {
    write_header(tag, 1);
    out_.push_back(value ? 0xFF : 0x00);
}

void BerWriter::write_octet_string(std::uint8_t tag, std::string_view value) {
    write_header(tag, value.size());
    out_.insert(out_.end(), value.begin(), value.end());
}

void BerWriter::write_null(std::uint8_t tag) { write_header(tag, 0); }

}  // namespace korvel::ldap
