#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "proto/ldap/ber_error.hpp"
#include "proto/ldap/ber_writer.hpp"

namespace korvel::ldap {

/// Largest LDAP message accepted, header included: 16 MiB. A search entry
/// with large binary attributes stays well below it; anything above is taken
/// as a broken or hostile peer.
constexpr std::size_t MAX_LDAP_MESSAGE_SIZE = 16 * 1024 * 1024;

/// Cuts a TCP byte stream into whole LDAPMessage frames. Feed octets as they
/// arrive; `next` returns each complete frame once. A frame that can never be
/// valid (outer tag not SEQUENCE, indefinite length, over the size cap) throws
/// BerError as soon as its header shows it; the stream cannot be resynchronised
/// after that, so the reader then throws the same error on every call.
class LdapFrameReader {
public:
    /// Appends octets received from the peer.
    void feed(std::span<const std::uint8_t> data);
    /// The next whole frame (tag, length and content), or absent until more
    /// octets arrive.
    std::optional<Bytes> next();
    /// Octets held that do not yet form a whole frame.
    std::size_t buffered() const noexcept { return buffer_.size() - start_; }

private:
    Bytes buffer_;
    std::size_t start_ = 0;
    std::optional<BerError> failure_;
};

}  // namespace korvel::ldap
