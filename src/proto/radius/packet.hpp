#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/radius/attribute_value.hpp"
#include "proto/radius/authenticators.hpp"
#include "proto/radius/bytes.hpp"
#include "proto/radius/dictionary.hpp"
#include "proto/radius/packet_codes.hpp"
#include "proto/radius/packet_error.hpp"

namespace korvel::radius {

/// One attribute of a packet. `value` points into the packet and stays valid
/// until the packet is changed or goes away.
struct AttributeView {
    std::uint8_t type = 0;          ///< wire type; 26 for a vendor attribute
    std::uint32_t vendor_id = 0;    ///< vendor of a decoded Vendor-Specific sub-attribute, else 0
    std::uint32_t vendor_type = 0;  ///< its type within the vendor's space
    std::span<const std::uint8_t> value;
};

/// A RADIUS packet (RFC 2865 section 3): code, identifier, authenticator and
/// the attributes in wire order, unknown ones included (kept by number).
///
/// A Vendor-Specific attribute of a vendor the dictionary knows is split
/// into its sub-attributes, one `AttributeView` each (encoded again one per
/// Vendor-Specific); of an unknown vendor, or one whose content does not
/// parse, it stays one raw attribute 26.
///
/// Attribute values live in one buffer per packet, so decoding costs a fixed
/// number of allocations whatever the attribute count. Secrets are passed to
/// the operations that need them; the packet keeps none.
class Packet {
public:
    static constexpr std::size_t HEADER_LENGTH = 20;
    static constexpr std::size_t MIN_LENGTH = 20;
    static constexpr std::size_t MAX_LENGTH = 4096;
    /// Longest value of one standard attribute.
    static constexpr std::size_t MAX_VALUE_LENGTH = 253;

    /// An empty packet; `authenticator` is the Request Authenticator of a
    /// request (see `random_authenticator`). `dictionary` must not be null.
    Packet(std::uint8_t code, std::uint8_t identifier, const Authenticator& authenticator,
           std::shared_ptr<const Dictionary> dictionary);

    /// Decodes a datagram. Octets beyond the Length field are ignored. Throws
    /// `PacketError` with the reason for a datagram shorter than the header or
    /// than its Length, a Length outside 20..4096, or an attribute whose length
    /// is below 2 or runs past the packet's end.
    static Packet decode(std::span<const std::uint8_t> datagram, std::shared_ptr<const Dictionary> dictionary);

    /// An empty reply of `code` to this request: same identifier, and this
    /// packet's authenticator as the request authenticator of the reply.
    Packet make_reply(std::uint8_t code) const;

    std::uint8_t code() const noexcept { return code_; }
    void set_code(std::uint8_t code) noexcept { code_ = code; }
    std::uint8_t identifier() const noexcept { return identifier_; }
    void set_identifier(std::uint8_t identifier) noexcept { identifier_ = identifier; }
    /// The Authenticator field: as received for a decoded packet, the Request
    /// Authenticator for a request being built.
    const Authenticator& authenticator() const noexcept { return authenticator_; }
    void set_authenticator(const Authenticator& authenticator) noexcept { authenticator_ = authenticator; }
    /// For a reply: the authenticator of the request it answers, from which
    /// its Message-Authenticator and Response Authenticator are computed.
    const std::optional<Authenticator>& request_authenticator() const noexcept { return request_authenticator_; }
    void set_request_authenticator(const Authenticator& authenticator) noexcept {
        request_authenticator_ = authenticator;
    }

    const Dictionary& dictionary() const noexcept { return *dictionary_; }
    const std::shared_ptr<const Dictionary>& dictionary_ptr() const noexcept { return dictionary_; }

    /// The datagram as received, up to its Length (empty for a packet built here).
    std::span<const std::uint8_t> received_bytes() const noexcept {
        return std::span<const std::uint8_t>(storage_).first(received_length_);
    }

    // --- attributes by position -------------------------------------------

    std::size_t attribute_count() const noexcept { return entries_.size(); }
    AttributeView attribute(std::size_t index) const;
    /// The dictionary definition of the attribute at `index`, or nullptr.
    const AttributeDef* definition(std::size_t index) const;
    /// The value at `index` decoded by its definition.
    AttributeValue value(std::size_t index) const;

    // --- attributes by name -------------------------------------------------
    // Names are looked up in the dictionary (ignoring case). Reading an
    // unknown name finds nothing; writing one throws `PacketError`.

    bool has(std::string_view name) const;
    /// Every value of `name` in packet order, decoded by type.
    std::vector<AttributeValue> get(std::string_view name) const;
    /// The first value of `name`, or absent.
    std::optional<AttributeValue> get_first(std::string_view name) const;
    /// Every value of `name`, as wire octets.
    std::vector<std::span<const std::uint8_t>> get_raw(std::string_view name) const;
    std::optional<std::span<const std::uint8_t>> get_first_raw(std::string_view name) const;

    /// Appends `value` as an attribute `name`. A "concat" attribute longer
    /// than one attribute holds is split over several.
    void add(std::string_view name, const AttributeValue& value);
    void add(const AttributeDef& definition, const AttributeValue& value);
    /// Replaces every `name` by one attribute with `value`, at the place of the
    /// first one (appended when there was none).
    void set(std::string_view name, const AttributeValue& value);
    void set(const AttributeDef& definition, const AttributeValue& value);
    /// Removes every `name`; gives how many went.
    std::size_t remove(std::string_view name);
    std::size_t remove(const AttributeDef& definition);

    /// Appends an attribute by number with its wire octets (up to 253).
    void add_raw(std::uint8_t type, std::span<const std::uint8_t> value);
    /// Appends a Message-Authenticator, whose value `encode` computes.
    void add_message_authenticator();
    /// Appends a vendor sub-attribute, laid out by the vendor's format when
    /// the dictionary knows the vendor, else as type and length octets.
    void add_vendor_raw(std::uint32_t vendor_id, std::uint32_t vendor_type, std::span<const std::uint8_t> value);
    /// Removes the attribute at `index`.
    void erase(std::size_t index);

    // --- User-Password -------------------------------------------------------

    /// The first User-Password unhidden with `secret` and this packet's
    /// authenticator; empty text when there is none. Throws `PasswordError`
    /// when the result is not UTF-8 (a wrong secret) or too long.
    std::string password(std::string_view secret) const;
    /// Hides `password` with `secret` and this packet's authenticator and puts
    /// it in place of the User-Password (appended when there was none).
    void set_password(std::string_view password, std::string_view secret);

    // --- authenticity of a decoded packet ---------------------------------

    /// Checks the received Message-Authenticator. The Authenticator field used
    /// follows the code: a reply uses `request_authenticator` (or, when null,
    /// the one set on the packet; std::logic_error without either); an
    /// Accounting-Request, Disconnect-Request or CoA-Request uses zeros; other
    /// packets their own. std::logic_error for a packet that was not decoded.
    MessageAuthenticatorCheck check_message_authenticator(std::string_view secret,
                                                          const Authenticator* request_authenticator = nullptr) const;
    /// Whether the received reply's Response Authenticator verifies.
    bool verify_response_authenticator(const Authenticator& request_authenticator, std::string_view secret) const;

    // --- encoding ------------------------------------------------------------

    /// The wire form. A Message-Authenticator, when present, is computed where
    /// it stands (HMAC-MD5 with `secret` over the packet with its value zeroed
    /// and the Authenticator field as below); then the Authenticator field is
    /// set: the packet's own authenticator for Access-Request, Status-Server
    /// and unknown codes; MD5 over the packet with zeros there for
    /// Accounting-Request, Disconnect-Request and CoA-Request; the Response
    /// Authenticator over `request_authenticator()` for replies. Throws
    /// `PacketError` when the packet exceeds 4096 octets, carries more than one
    /// Message-Authenticator, or is a reply without a request authenticator.
    Bytes encode(std::string_view secret) const;
    /// As `encode`, into `out` (cleared first), to reuse its capacity.
    void encode_into(Bytes& out, std::string_view secret) const;

private:
    /// An attribute: where its value lies in `storage_`, and for vendor
    /// sub-attributes the vendor's sizes of the type and length fields.
    struct Entry {
        std::uint32_t vendor_id = 0;
        std::uint32_t vendor_type = 0;
        std::uint32_t offset = 0;
        std::uint16_t length = 0;
        std::uint8_t type = 0;
        std::uint8_t vendor_type_size = 1;
        std::uint8_t vendor_length_size = 1;
    };

    Packet() = default;
    void decode_vendor_specific(std::size_t value_offset, std::size_t value_length);
    const AttributeDef& require(std::string_view name) const;
    bool matches(const Entry& entry, const AttributeDef& definition) const noexcept;
    Entry make_entry(const AttributeDef& definition, std::span<const std::uint8_t> value);
    std::uint32_t store(std::span<const std::uint8_t> value);
    void insert_values(const AttributeDef& definition, const AttributeValue& value, std::size_t position);

    std::uint8_t code_ = 0;
    std::uint8_t identifier_ = 0;
    Authenticator authenticator_{};
    std::optional<Authenticator> request_authenticator_;
    std::shared_ptr<const Dictionary> dictionary_;
    std::vector<Entry> entries_;
    /// The received datagram (first `received_length_` octets), then the
    /// values of attributes added later.
    Bytes storage_;
    std::size_t received_length_ = 0;
};

}  // namespace korvel::radius
