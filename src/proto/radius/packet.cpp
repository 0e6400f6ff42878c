/*
 * Reads, edits and writes RADIUS packets. A packet keeps its octets in storage_ and a list of
 * entries that point into it by offset and length: decode fills both, adding appends to both, and
 * removing drops entries only. Access by name goes through the dictionary to a definition, then to
 * the entries that match it. A reply from make_reply carries its request's authenticator, which
 * encode_into needs for the digests. Checks of a received packet use the octets as received, not
 * the entries, which may have been edited since.
 */
#include "proto/radius/packet.hpp"

#include <array>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "proto/radius/password.hpp"

namespace korvel::radius {
namespace {

constexpr Authenticator ZEROS{};
constexpr std::size_t VENDOR_ID_LENGTH = 4;
constexpr std::uint32_t MAX_VENDOR_ID = 0xFFFFFF;

// Big-endian: the octets 01 2C give 300. The result holds at most 4 octets.
std::uint32_t read_be(const std::uint8_t* data, std::size_t size) noexcept {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | data[i];
    return value;
}

void write_be(std::uint32_t value, std::size_t size, Bytes& out) {
    // The test comes before the decrement because `i` is unsigned. 300 in 2 octets appends 01 2C.
    // Higher octets of `value` are dropped, so the caller has to check the range.
    for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string number(std::size_t value) { return std::to_string(value); }

/// Largest value a vendor sub-attribute can carry within one attribute 26.
std::size_t max_vendor_value_length(std::uint8_t type_size, std::uint8_t length_size) noexcept {
    // An attribute's length octet reaches 255 and counts its own 2-octet header. With one octet
    // each for vendor type and length, 255 - 2 - 4 - 1 - 1 = 247 remain.
    return 255 - 2 - VENDOR_ID_LENGTH - type_size - length_size;
}

}  // namespace

Packet::Packet(std::uint8_t code, std::uint8_t identifier, const Authenticator& authenticator,
               std::shared_ptr<const Dictionary> dictionary)
    : code_(code), identifier_(identifier), authenticator_(authenticator), dictionary_(std::move(dictionary)) {
    // Tests the member, as the parameter has been moved from.
    if (!dictionary_) throw std::invalid_argument("A RADIUS packet needs a dictionary");
}

Packet Packet::decode(std::span<const std::uint8_t> datagram, std::shared_ptr<const Dictionary> dictionary) {
    // The packet below is made by the default constructor, which does not go through the other
    // one's check.
    if (!dictionary) throw std::invalid_argument("A RADIUS packet needs a dictionary");
    if (datagram.size() < HEADER_LENGTH) {
        throw PacketError("Packet of " + number(datagram.size()) + " octets is shorter than the 20-octet header");
    }
    // Octets 2 and 3 give the length of the whole packet, header included. This length rules:
    // datagram octets beyond it are ignored, and too few are an error.
    const std::size_t length = read_be(datagram.data() + 2, 2);
    if (length < MIN_LENGTH) throw PacketError("Packet length " + number(length) + " is below the minimum of 20");
    if (length > MAX_LENGTH) throw PacketError("Packet length " + number(length) + " is above the maximum of 4096");
    if (datagram.size() < length) {
        throw PacketError("Packet of " + number(datagram.size()) + " octets is shorter than its length " +
                          number(length));
    }

    // Check the attribute layout before storing anything.
    std::size_t count = 0;
    // The second loop reads lengths without any checks and relies on this one. A length below 2
    // has to be refused, as a 0 would keep `pos` in place forever.
    for (std::size_t pos = HEADER_LENGTH; pos < length;) {
        if (length - pos < 2) throw PacketError("Attribute header at offset " + number(pos) + " is truncated");
        const std::size_t attribute_length = datagram[pos + 1];
        if (attribute_length < 2) {
            throw PacketError("Attribute " + number(datagram[pos]) + " at offset " + number(pos) +
                              " has invalid length " + number(attribute_length));
        }
        if (attribute_length > length - pos) {
            throw PacketError("Attribute " + number(datagram[pos]) + " at offset " + number(pos) +
                              " runs past the end of the packet");
        }
        ++count;
        pos += attribute_length;
    }

    Packet packet;
    packet.code_ = datagram[0];
    packet.identifier_ = datagram[1];
    std::copy_n(datagram.begin() + 4, 16, packet.authenticator_.begin());
    packet.dictionary_ = std::move(dictionary);
    // The header is stored too, so an entry's offset is its place in the datagram. Later edits
    // append behind these octets.
    packet.storage_.assign(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(length));
    packet.received_length_ = length;
    // Only an estimate, since one attribute 26 may give several entries.
    packet.entries_.reserve(count);
    for (std::size_t pos = HEADER_LENGTH; pos < length;) {
        const std::uint8_t type = packet.storage_[pos];
        const std::size_t attribute_length = packet.storage_[pos + 1];
        if (type == VENDOR_SPECIFIC) {
            packet.decode_vendor_specific(pos + 2, attribute_length - 2);
        } else {
            Entry entry;
            entry.type = type;
            entry.offset = static_cast<std::uint32_t>(pos + 2);
            entry.length = static_cast<std::uint16_t>(attribute_length - 2);
            packet.entries_.push_back(entry);
        }
        pos += attribute_length;
    }
    return packet;
}

void Packet::decode_vendor_specific(std::size_t value_offset, std::size_t value_length) {
    const std::size_t first = entries_.size();
    const auto keep_raw = [&] {
        // Drops the sub-attributes already added, so a value that turns out malformed halfway is
        // kept whole instead of half split. vendor_id is left unset as for a standard attribute,
        // which makes encode_into write the value back as it came.
        entries_.resize(first);
        Entry entry;
        entry.type = VENDOR_SPECIFIC;
        entry.offset = static_cast<std::uint32_t>(value_offset);
        entry.length = static_cast<std::uint16_t>(value_length);
        entries_.push_back(entry);
    };
    // With nothing after the vendor id there is no sub-attribute to split off.
    if (value_length <= VENDOR_ID_LENGTH) return keep_raw();
    const std::uint8_t* value = storage_.data() + value_offset;
    const std::uint32_t vendor_id = read_be(value, VENDOR_ID_LENGTH);
    const VendorDef* vendor = vendor_id <= MAX_VENDOR_ID ? dictionary_->find_vendor(vendor_id) : nullptr;
    // The sizes of the sub-attribute header come from the dictionary, so an unknown vendor's value
    // stays whole. So does any format with a continuation octet.
    if (vendor == nullptr || vendor->continuation) return keep_raw();

    const std::size_t type_size = vendor->type_size;
    const std::size_t length_size = vendor->length_size;
    std::size_t pos = value_offset + VENDOR_ID_LENGTH;
    const std::size_t end = value_offset + value_length;
    while (pos < end) {
        const std::size_t available = end - pos;
        if (available < type_size + length_size) return keep_raw();
        Entry entry;
        entry.type = VENDOR_SPECIFIC;
        entry.vendor_id = vendor_id;
        entry.vendor_type = read_be(storage_.data() + pos, type_size);
        entry.vendor_type_size = static_cast<std::uint8_t>(type_size);
        entry.vendor_length_size = static_cast<std::uint8_t>(length_size);
        // Without a length field the one sub-attribute fills the rest.
        const std::size_t sub_length =
            length_size == 0 ? available : read_be(storage_.data() + pos + type_size, length_size);
        // The length counts the sub-attribute's own header. With one octet each for type and
        // length, 6 means 4 octets of value and 1 is malformed. The lower bound also makes sure
        // that `pos` advances.
        if (sub_length < type_size + length_size || sub_length > available) return keep_raw();
        entry.offset = static_cast<std::uint32_t>(pos + type_size + length_size);
        entry.length = static_cast<std::uint16_t>(sub_length - type_size - length_size);
        entries_.push_back(entry);
        pos += sub_length;
    }
}

Packet Packet::make_reply(std::uint8_t code) const {
    Packet reply(code, identifier_, authenticator_, dictionary_);
    // encode_into refuses to write a response code without this.
    reply.request_authenticator_ = authenticator_;
    return reply;
}

// The value is a view into storage_ and holds only until the packet is changed or destroyed. A bad
// index throws std::out_of_range.
AttributeView Packet::attribute(std::size_t index) const {
    const Entry& entry = entries_.at(index);
    return {entry.type, entry.vendor_id, entry.vendor_type,
            std::span<const std::uint8_t>(storage_.data() + entry.offset, entry.length)};
}

const AttributeDef* Packet::definition(std::size_t index) const {
    const Entry& entry = entries_.at(index);
    // An attribute 26 that was kept whole has no vendor_id and is looked up as standard code 26.
    // Null means the dictionary has no such code.
    if (entry.vendor_id != 0) return dictionary_->find(entry.vendor_id, entry.vendor_type);
    return dictionary_->find(0, entry.type);
}

AttributeValue Packet::value(std::size_t index) const {
    return decode_value(definition(index), attribute(index).value);
}

bool Packet::matches(const Entry& entry, const AttributeDef& definition) const noexcept {
    // A nested definition carries its parent's code, so comparing codes would return the parent's
    // value under the child's name.
    if (definition.nested) return false;
    // The vendor_id test keeps split vendor entries, whose type is also 26, from matching the
    // standard attribute 26.
    if (definition.vendor_id == 0) return entry.vendor_id == 0 && entry.type == definition.code;
    return entry.type == VENDOR_SPECIFIC && entry.vendor_id == definition.vendor_id &&
           entry.vendor_type == definition.code;
}

// For the methods that write, where an unknown name is an error. Those that read or remove treat
// it as an attribute that is not there.
const AttributeDef& Packet::require(std::string_view name) const {
    const AttributeDef* definition = dictionary_->find(name);
    if (definition == nullptr) throw PacketError("Unknown attribute " + std::string(name));
    return *definition;
}

bool Packet::has(std::string_view name) const {
    const AttributeDef* definition = dictionary_->find(name);
    if (definition == nullptr) return false;
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return matches(entry, *definition); });
}

std::vector<AttributeValue> Packet::get(std::string_view name) const {
    std::vector<AttributeValue> values;
    const AttributeDef* definition = dictionary_->find(name);
    if (definition == nullptr) return values;
    for (const Entry& entry : entries_) {
        if (matches(entry, *definition)) {
            values.push_back(decode_value(definition, {storage_.data() + entry.offset, entry.length}));
        }
    }
    return values;
}

std::optional<AttributeValue> Packet::get_first(std::string_view name) const {
    const auto raw = get_first_raw(name);
    if (!raw) return std::nullopt;
    // A value was found, so the name is known and find does not return null.
    return decode_value(dictionary_->find(name), *raw);
}

std::vector<std::span<const std::uint8_t>> Packet::get_raw(std::string_view name) const {
    std::vector<std::span<const std::uint8_t>> values;
    const AttributeDef* definition = dictionary_->find(name);
    if (definition == nullptr) return values;
    for (const Entry& entry : entries_) {
        if (matches(entry, *definition)) values.emplace_back(storage_.data() + entry.offset, entry.length);
    }
    return values;
}

std::optional<std::span<const std::uint8_t>> Packet::get_first_raw(std::string_view name) const {
    const AttributeDef* definition = dictionary_->find(name);
    if (definition == nullptr) return std::nullopt;
    for (const Entry& entry : entries_) {
        if (matches(entry, *definition)) return std::span<const std::uint8_t>(storage_.data() + entry.offset, entry.length);
    }
    return std::nullopt;
}

// Entries hold offsets because this may reallocate storage_: offsets stay valid, while spans
// handed out earlier do not.
std::uint32_t Packet::store(std::span<const std::uint8_t> value) {
    const auto offset = static_cast<std::uint32_t>(storage_.size());
    storage_.insert(storage_.end(), value.begin(), value.end());
    return offset;
}

Packet::Entry Packet::make_entry(const AttributeDef& definition, std::span<const std::uint8_t> value) {
    Entry entry;
    // The type on the wire is a single octet, so a standard code above 255 has no encoding, and
    // nested attributes are not built here.
    if (definition.nested || (definition.vendor_id == 0 && definition.code > 255)) {
        throw PacketError("Attribute " + definition.name + " cannot be sent");
    }
    if (definition.vendor_id == 0) {
        if (value.size() > MAX_VALUE_LENGTH) {
            throw PacketError("Value of " + definition.name + " is longer than 253 octets");
        }
        entry.type = static_cast<std::uint8_t>(definition.code);
    } else {
        const VendorDef* vendor = dictionary_->find_vendor(definition.vendor_id);
        // Without the vendor's definition the sizes of the sub-attribute header are unknown.
        if (vendor == nullptr || vendor->continuation) {
            throw PacketError("Attribute " + definition.name + " cannot be sent");
        }
        const std::size_t limit = max_vendor_value_length(vendor->type_size, vendor->length_size);
        if (value.size() > limit) {
            throw PacketError("Value of " + definition.name + " is longer than " + number(limit) + " octets");
        }
        entry.type = VENDOR_SPECIFIC;
        entry.vendor_id = definition.vendor_id;
        entry.vendor_type = definition.code;
        entry.vendor_type_size = vendor->type_size;
        entry.vendor_length_size = vendor->length_size;
    }
    // Stored after all the checks, so a refused value leaves storage_ as it was.
    entry.offset = store(value);
    entry.length = static_cast<std::uint16_t>(value.size());
    return entry;
}

void Packet::insert_values(const AttributeDef& definition, const AttributeValue& value, std::size_t position) {
    Bytes encoded;
    encode_value(definition, value, encoded);
    std::vector<Entry> added;
    // Only a standard `concat` attribute is split: 600 octets become entries of 253, 253 and 94.
    // Any other long value reaches make_entry whole and is refused there. An empty value takes the
    // other branch and still makes one entry.
    if (definition.concat && definition.vendor_id == 0 && encoded.size() > MAX_VALUE_LENGTH) {
        for (std::size_t pos = 0; pos < encoded.size(); pos += MAX_VALUE_LENGTH) {
            const std::size_t size = std::min(MAX_VALUE_LENGTH, encoded.size() - pos);
            added.push_back(make_entry(definition, std::span<const std::uint8_t>(encoded).subspan(pos, size)));
        }
    } else {
        added.push_back(make_entry(definition, encoded));
    }
    // Inserted as one block, which keeps the pieces of a split value adjacent and in order.
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), added.begin(), added.end());
}

void Packet::add(std::string_view name, const AttributeValue& value) { add(require(name), value); }

void Packet::add(const AttributeDef& definition, const AttributeValue& value) {
    insert_values(definition, value, entries_.size());
}

void Packet::set(std::string_view name, const AttributeValue& value) { set(require(name), value); }

void Packet::set(const AttributeDef& definition, const AttributeValue& value) {
    const auto first = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& entry) { return matches(entry, definition); });
    // The place of the first match, or the end if there is none. The removal below does not shift
    // it, as nothing before it matches.
    const auto position = static_cast<std::size_t>(first - entries_.begin());
    // Encode before removing anything, so a bad value leaves the packet as it was.
    Packet scratch(code_, identifier_, authenticator_, dictionary_);
    scratch.insert_values(definition, value, 0);
    remove(definition);
    for (std::size_t i = 0; i < scratch.entries_.size(); ++i) {
        Entry entry = scratch.entries_[i];
        // The entry's offset points into the storage of `scratch`, so the value is copied over and
        // gets a new offset here.
        entry.offset = store({scratch.storage_.data() + entry.offset, entry.length});
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position + i), entry);
    }
}

std::size_t Packet::remove(std::string_view name) {
    const AttributeDef* definition = dictionary_->find(name);
    return definition == nullptr ? 0 : remove(*definition);
}

// Drops entries only. The octets stay in storage_, so the offsets of the remaining entries need no
// change.
std::size_t Packet::remove(const AttributeDef& definition) {
    return static_cast<std::size_t>(
        std::erase_if(entries_, [&](const Entry& entry) { return matches(entry, definition); }));
}

void Packet::add_message_authenticator() {
    static constexpr std::array<std::uint8_t, 16> PLACEHOLDER{};
    // The zeros hold the place. encode_into computes the real value when the rest of the packet is
    // laid out, on every call.
    add_raw(MESSAGE_AUTHENTICATOR, PLACEHOLDER);
}

void Packet::add_raw(std::uint8_t type, std::span<const std::uint8_t> value) {
    // 253 is the largest length, 255, less the type and length octets.
    if (value.size() > MAX_VALUE_LENGTH) {
        throw PacketError("Value of attribute " + number(type) + " is longer than 253 octets");
    }
    Entry entry;
    entry.type = type;
    entry.offset = store(value);
    entry.length = static_cast<std::uint16_t>(value.size());
    entries_.push_back(entry);
}

void Packet::add_vendor_raw(std::uint32_t vendor_id, std::uint32_t vendor_type, std::span<const std::uint8_t> value) {
    // A vendor unknown to the dictionary gets one octet each for type and length.
    std::uint8_t type_size = 1;
    std::uint8_t length_size = 1;
    if (const VendorDef* vendor = dictionary_->find_vendor(vendor_id)) {
        if (vendor->continuation) throw PacketError("Vendor " + vendor->name + " attributes cannot be sent");
        type_size = vendor->type_size;
        length_size = vendor->length_size;
    }
    const std::uint64_t type_limit = type_size == 4 ? 0xFFFFFFFFull : (1ull << (8 * type_size)) - 1;
    // A vendor_id of 0 would make the entry look like a standard attribute. The type has to fit
    // its field, or write_be would cut it: one octet allows up to 255, two up to 65535.
    if (vendor_id == 0 || vendor_id > MAX_VENDOR_ID || vendor_type > type_limit) {
        throw PacketError("Invalid vendor attribute " + number(vendor_id) + ":" + number(vendor_type));
    }
    if (value.size() > max_vendor_value_length(type_size, length_size)) {
        throw PacketError("Value of vendor attribute " + number(vendor_id) + ":" + number(vendor_type) +
                          " is too long");
    }
    Entry entry;
    entry.type = VENDOR_SPECIFIC;
    entry.vendor_id = vendor_id;
    entry.vendor_type = vendor_type;
    entry.vendor_type_size = type_size;
    entry.vendor_length_size = length_size;
    entry.offset = store(value);
    entry.length = static_cast<std::uint16_t>(value.size());
    entries_.push_back(entry);
}

void Packet::erase(std::size_t index) {
    // Erasing at an iterator past the end is undefined, so the index is checked first.
    if (index >= entries_.size()) throw std::out_of_range("RADIUS attribute index");
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::string Packet::password(std::string_view secret) const {
    for (const Entry& entry : entries_) {
        // Only the first password attribute is read. A packet without one gives an empty string,
        // not an error.
        if (entry.vendor_id == 0 && entry.type == USER_PASSWORD) {
            return unhide_password({storage_.data() + entry.offset, entry.length}, secret, authenticator_);
        }
    }
    return {};
}

void Packet::set_password(std::string_view password, std::string_view secret) {
    // Hidden before anything is removed, so an exception leaves the packet as it was. The result
    // is bound to authenticator_, which password() uses to undo it.
    const Bytes hidden = hide_password(password, secret, authenticator_);
    const auto is_password = [](const Entry& entry) { return entry.vendor_id == 0 && entry.type == USER_PASSWORD; };
    const auto first = std::find_if(entries_.begin(), entries_.end(), is_password);
    // The new entry takes the place of the first old one, or goes to the end.
    const auto position = static_cast<std::ptrdiff_t>(first - entries_.begin());
    std::erase_if(entries_, is_password);
    Entry entry;
    entry.type = USER_PASSWORD;
    entry.offset = store(hidden);
    entry.length = static_cast<std::uint16_t>(hidden.size());
    entries_.insert(entries_.begin() + position, entry);
}

MessageAuthenticatorCheck Packet::check_message_authenticator(std::string_view secret,
                                                              const Authenticator* request_authenticator) const {
    // received_length_ is set by decode only, so a packet built here fails this test.
    if (received_length_ == 0) throw std::logic_error("Only a received RADIUS packet can be checked");
    const Authenticator* header = nullptr;
    switch (authenticator_kind(code_)) {
        case AuthenticatorKind::Response:
            // The caller's authenticator goes before the stored one.
            header = request_authenticator != nullptr ? request_authenticator
                     : request_authenticator_         ? &*request_authenticator_
                                                      : nullptr;
            if (header == nullptr) throw std::logic_error("A reply is checked against its request's authenticator");
            break;
        case AuthenticatorKind::RequestDigest:
            // Has to agree with encode_into, which computes the Message-Authenticator of such a
            // request over a zero authenticator field.
            header = &ZEROS;
            break;
        case AuthenticatorKind::Random:
            break;
    }
    // The prefix is needed: inside the class the bare name would find this member and hide the
    // free function.
    return radius::check_message_authenticator(received_bytes(), secret, header);
}

bool Packet::verify_response_authenticator(const Authenticator& request_authenticator, std::string_view secret) const {
    if (received_length_ == 0) throw std::logic_error("Only a received RADIUS packet can be checked");
    return radius::verify_response_authenticator(received_bytes(), request_authenticator, secret);
}

Bytes Packet::encode(std::string_view secret) const {
    Bytes out;
    encode_into(out, secret);
    return out;
}

void Packet::encode_into(Bytes& out, std::string_view secret) const {
    const AuthenticatorKind kind = authenticator_kind(code_);
    // `header` is what fills the authenticator field while the digests are computed: the packet's
    // own for Random, zeros for RequestDigest, the request's for a response. Only Random sends it
    // unchanged.
    const Authenticator* header = &authenticator_;
    if (kind == AuthenticatorKind::RequestDigest) {
        header = &ZEROS;
    } else if (kind == AuthenticatorKind::Response) {
        if (!request_authenticator_) throw PacketError("A reply needs the authenticator of its request");
        header = &*request_authenticator_;
    }

    // Keeps the capacity, so a buffer can be reused from packet to packet. An exception after this
    // point leaves `out` cleared or partly written.
    out.clear();
    // Values plus at most 12 header octets each (vendor attributes) bound the size.
    out.reserve(HEADER_LENGTH + entries_.size() * 12 + storage_.size());
    out.push_back(code_);
    out.push_back(identifier_);
    // Two octets held for the length, which is known only after the attributes.
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), header->begin(), header->end());

    std::optional<std::size_t> ma_offset;
    for (const Entry& entry : entries_) {
        const std::uint8_t* value = storage_.data() + entry.offset;
        if (entry.vendor_id == 0) {
            if (entry.type == MESSAGE_AUTHENTICATOR) {
                // Only one place can be filled in afterwards, so a second one is refused.
                if (ma_offset) throw PacketError("Packet has more than one Message-Authenticator");
                out.push_back(MESSAGE_AUTHENTICATOR);
                out.push_back(2 + 16);
                ma_offset = out.size();
                // The code is computed with its own field at zero, so whatever value the entry
                // holds, such as one from a received packet, is not used.
                out.insert(out.end(), ZEROS.begin(), ZEROS.end());
                continue;
            }
            out.push_back(entry.type);
            out.push_back(static_cast<std::uint8_t>(2 + entry.length));
            out.insert(out.end(), value, value + entry.length);
        } else {
            const std::size_t header_size = entry.vendor_type_size + entry.vendor_length_size;
            out.push_back(VENDOR_SPECIFIC);
            // With one octet each for vendor type and length and a 6-octet value, header_size is
            // 2. This length is then 2 + 4 + 2 + 6 = 14 and the inner one below 2 + 6 = 8, without
            // the vendor id.
            out.push_back(static_cast<std::uint8_t>(2 + VENDOR_ID_LENGTH + header_size + entry.length));
            write_be(entry.vendor_id, VENDOR_ID_LENGTH, out);
            write_be(entry.vendor_type, entry.vendor_type_size, out);
            // Without a length field the value has to fill the rest of the attribute, which holds
            // because each entry gets an attribute 26 of its own.
            if (entry.vendor_length_size != 0) {
                write_be(static_cast<std::uint32_t>(header_size + entry.length), entry.vendor_length_size, out);
            }
            out.insert(out.end(), value, value + entry.length);
        }
        // Stops copying once the limit is passed; the test after the loop throws.
        if (out.size() > MAX_LENGTH) break;
    }
    if (out.size() > MAX_LENGTH) throw PacketError("Packet is longer than 4096 octets");
    // Written before the digests, as both cover it. 300 octets give 01 2C.
    out[2] = static_cast<std::uint8_t>(out.size() >> 8);
    out[3] = static_cast<std::uint8_t>(out.size() & 0xFF);

    // Has to come before the digest below, which covers the finished Message-Authenticator. At
    // this point the authenticator field still holds `*header`.
    if (ma_offset) {
        const std::array<std::span<const std::uint8_t>, 1> parts{std::span<const std::uint8_t>(out)};
        const Authenticator mac = hmac_md5(secret, parts);
        std::copy(mac.begin(), mac.end(), out.begin() + static_cast<std::ptrdiff_t>(*ma_offset));
    }
    if (kind != AuthenticatorKind::Random) {
        // Computed in full before it overwrites octets 4 to 19, which are part of its input.
        const Authenticator digest = compute_response_authenticator(out, *header, secret);
        std::copy(digest.begin(), digest.end(), out.begin() + 4);
    }
}

}  // namespace korvel::radius
