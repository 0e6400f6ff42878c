#include "proto/ldap/ldap_frame_reader.hpp"

#include <string>

#include "proto/ldap/ber_reader.hpp"

namespace korvel::ldap {

void LdapFrameReader::feed(std::span<const std::uint8_t> data) {
    // Drop consumed octets before growing, so the buffer holds at most one
    // partial frame plus what was just fed.
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
}

std::optional<Bytes> LdapFrameReader::next() {
    if (failure_) throw *failure_;
    const std::span<const std::uint8_t> pending(buffer_.data() + start_, buffer_.size() - start_);
    try {
        if (pending.empty()) return std::nullopt;
        if (pending[0] != ber_tag::SEQUENCE) {
            throw BerError(BerErrorReason::WrongTag,
                           "LDAPMessage: expected tag 0x30, found " + BerReader::tag_name(pending[0]));
        }
        // The length octets may be many when padded with zeros; more than the
        // cap's worth can never make a valid frame.
        if (pending.size() >= 2 && pending[1] > 0x80 && (pending[1] & 0x7F) > 16) {
            throw BerError(BerErrorReason::MessageTooLarge, "LDAPMessage: length field of " +
                                                                std::to_string(pending[1] & 0x7F) + " octets");
        }
        const std::optional<BerHeader> header = BerReader::parse_header(pending);
        if (!header) return std::nullopt;
        if (header->content_size > MAX_LDAP_MESSAGE_SIZE - header->header_size) {
            throw BerError(BerErrorReason::MessageTooLarge, "LDAPMessage: " + std::to_string(header->content_size) +
                                                                " octets exceeds the limit of " +
                                                                std::to_string(MAX_LDAP_MESSAGE_SIZE));
        }
        const std::size_t total = header->header_size + static_cast<std::size_t>(header->content_size);
        if (pending.size() < total) return std::nullopt;
        Bytes frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
        start_ += total;
        return frame;
    } catch (const BerError& error) {
        failure_ = error;
        throw;
    }
}

}  // namespace korvel::ldap
