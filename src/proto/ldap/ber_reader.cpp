/*
 * Decodes BER elements in order from a borrowed span, with a position that moves forward only
 * after a whole element has been checked. The typed readers go through the tagged read_element,
 * which peeks at the identifier before consuming anything, then validate the content they get
 * back. read_constructed hands the content to a new reader with its own position, so the outer
 * reader has already moved past the whole element while the inner one is still being read.
 */
#include "proto/ldap/ber_reader.hpp"

namespace korvel::ldap {

namespace {

std::string named(const char* what, const std::string& rest) { return std::string(what) + ": " + rest; }

}  // namespace

std::string BerReader::tag_name(std::uint8_t tag) {
    static const char* digits = "0123456789abcdef";
    // The braces list four characters, so 0x30 gives "0x30" with both digits kept.
    return {'0', 'x', digits[tag >> 4], digits[tag & 0x0F]};
}

std::optional<BerHeader> BerReader::parse_header(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::nullopt;
    BerHeader header;
    header.tag = data[0];
    // Five set low bits announce that the tag number continues in further octets, which a
    // one-octet tag cannot hold.
    if ((header.tag & 0x1F) == 0x1F) {
        throw BerError(BerErrorReason::UnsupportedTag, "multi-octet tag number " + tag_name(header.tag));
    }
    if (data.size() < 2) return std::nullopt;
    const std::uint8_t first = data[1];
    if (first < 0x80) {
        header.header_size = 2;
        header.content_size = first;
        return header;
    }
    if (first == 0x80) throw BerError(BerErrorReason::IndefiniteLength, "indefinite length");
    // In the long form the low seven bits count the length octets: 30 82 01 00 has count 2,
    // header_size 4 and content_size 256.
    const std::size_t count = first & 0x7F;
    if (data.size() < 2 + count) return std::nullopt;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Leading zero octets are allowed (non-minimal forms); only the value must fit.
        if (length > (std::numeric_limits<std::uint64_t>::max() >> 8)) {
            throw BerError(BerErrorReason::LengthPastEnd, "length does not fit in 64 bits");
        }
        length = (length << 8) | data[2 + i];
    }
    header.header_size = 2 + count;
    header.content_size = length;
    return header;
}

std::optional<std::uint8_t> BerReader::peek_tag() const noexcept {
    if (at_end()) return std::nullopt;
    return data_[position_];
}

BerElement BerReader::read_element() {
    const auto rest = data_.subspan(position_);
    const std::optional<BerHeader> header = parse_header(rest);
    if (!header) throw BerError(BerErrorReason::Truncated, "truncated element header");
    // parse_header returns a header only when all of it is present, so this subtraction cannot
    // wrap. Comparing in 64 bits before the cast below also keeps a huge length from being
    // narrowed first.
    if (header->content_size > rest.size() - header->header_size) {
        throw BerError(BerErrorReason::LengthPastEnd, "length " + std::to_string(header->content_size) +
                                                          " runs past the end (" +
                                                          std::to_string(rest.size() - header->header_size) +
                                                          " octets left)");
    }
    const auto size = static_cast<std::size_t>(header->content_size);
    BerElement element{header->tag, rest.subspan(header->header_size, size)};
    position_ += header->header_size + size;
    return element;
}

BerElement BerReader::read_element(std::uint8_t tag, const char* what) {
    // Peeking first separates a missing element (Truncated) from a different one (WrongTag), and a
    // wrong tag leaves the position unchanged.
    const std::optional<std::uint8_t> next = peek_tag();
    if (!next) throw BerError(BerErrorReason::Truncated, named(what, "missing"));
    if (*next != tag) {
        throw BerError(BerErrorReason::WrongTag, named(what, "expected tag " + tag_name(tag) + ", found " + tag_name(*next)));
    }
    return read_element();
}

BerReader BerReader::read_constructed(std::uint8_t tag, const char* what) {
    return BerReader(read_element(tag, what).content);
}

std::int64_t BerReader::decode_integer(std::span<const std::uint8_t> content, const char* what) {
    if (content.empty() || content.size() > 8) {
        throw BerError(BerErrorReason::BadInteger, named(what, "integer of " + std::to_string(content.size()) + " octets"));
    }
    // Sign-extend from the first octet, then shift in the rest.
    std::uint64_t value = (content[0] & 0x80) ? ~std::uint64_t{0} : 0;
    // The first octet is shifted in as well, over the sign fill: FF 7F becomes -129, and eight
    // octets push the fill out entirely.
    for (const std::uint8_t octet : content) value = (value << 8) | octet;
    return static_cast<std::int64_t>(value);
}

std::int64_t BerReader::read_integer(std::uint8_t tag, const char* what, std::int64_t min, std::int64_t max) {
    const std::int64_t value = decode_integer(read_element(tag, what).content, what);
    if (value < min || value > max) {
        throw BerError(BerErrorReason::IntegerOutOfRange,
                       named(what, std::to_string(value) + " outside " + std::to_string(min) + ".." + std::to_string(max)));
    }
    return value;
}

bool BerReader::read_boolean(std::uint8_t tag, const char* what) {
    const BerElement element = read_element(tag, what);
    if (element.content.size() != 1) {
        throw BerError(BerErrorReason::BadBoolean, named(what, "boolean of " + std::to_string(element.content.size()) + " octets"));
    }
    return element.content[0] != 0;
}

std::string BerReader::read_octet_string(std::uint8_t tag, const char* what) {
    const BerElement element = read_element(tag, what);
    return {element.content.begin(), element.content.end()};
}

void BerReader::read_null(std::uint8_t tag, const char* what) {
    if (!read_element(tag, what).content.empty()) throw BerError(BerErrorReason::BadNull, named(what, "NULL with content"));
}

void BerReader::expect_end(const char* what) const {
    if (!at_end()) {
        throw BerError(BerErrorReason::TrailingData,
                       named(what, std::to_string(data_.size() - position_) + " unexpected octets at the end"));
    }
}

}  // namespace korvel::ldap
