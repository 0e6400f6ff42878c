// Fuzzes the packet codec with the shipped dictionary (read from the build
// tree's program data directory, or from $KORVEL_RADIUS_DICTIONARY) plus
// vendors of every sub-attribute layout. Whatever decodes must unhide,
// check, dump and encode again without fault, and decode again to the same
// attributes; every typed value must encode back to its octets.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "proto/radius/attribute_dump.hpp"
#include "proto/radius/packet.hpp"
#include "proto/radius/password.hpp"

namespace {

using namespace korvel::radius;

constexpr std::string_view SECRET = "fuzz-secret";

// Each format gives the octets used for a sub-attribute's type and length, with c adding WiMAX's
// continuation octet. Wide-Attr 300 needs the two-octet type of 2,2; Bare (4,0) and Short (1,0)
// carry no length field at all. The attributes also bring in value types such as prefixes, signed,
// ether and combo-ip.
constexpr std::string_view EXTRA_VENDORS =
    "VENDOR Wide 4242 format=2,2\n"
    "BEGIN-VENDOR Wide\n"
    "ATTRIBUTE Wide-Attr 300 string\n"
    "ATTRIBUTE Wide-Address 1 ipv6prefix\n"
    "END-VENDOR Wide\n"
    "VENDOR Bare 5000 format=4,0\n"
    "BEGIN-VENDOR Bare\n"
    "ATTRIBUTE Bare-Attr 1 ipv4prefix\n"
    "END-VENDOR Bare\n"
    "VENDOR Short 6000 format=1,0\n"
    "BEGIN-VENDOR Short\n"
    "ATTRIBUTE Short-Signed 1 signed\n"
    "ATTRIBUTE Short-Ether 2 ether\n"
    "ATTRIBUTE Short-Combo 3 combo-ip\n"
    "ATTRIBUTE Short-Int64 4 integer64\n"
    "ATTRIBUTE Short-Byte 5 byte\n"
    "ATTRIBUTE Short-Short 6 short\n"
    "END-VENDOR Short\n"
    "VENDOR WiMAX 24757 format=1,1,c\n";

// A path from the environment is returned without checking that it exists. Otherwise the first
// match in directory order wins, and an empty path means nothing was found, which load_dictionary
// notices when the stream fails to open.
std::filesystem::path dictionary_path() {
    if (const char* configured = std::getenv("KORVEL_RADIUS_DICTIONARY")) return configured;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // <build>/fuzz/fuzz_radius_packet -> <build>/bin/<data dir>/radius_dictionary
    for (std::filesystem::directory_iterator it(exe.parent_path().parent_path() / "bin", ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto candidate = it->path() / "radius_dictionary";
        // A failed probe may set ec, but increment resets it before the loop condition reads it,
        // so the search goes on to the next directory.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return {};
}

std::shared_ptr<const Dictionary> load_dictionary() {
    const auto path = dictionary_path();
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "fuzz_radius_packet: no radius_dictionary (set KORVEL_RADIUS_DICTIONARY)\n");
        std::abort();
    }
    std::ostringstream shipped;
    shipped << in.rdbuf();
    const std::string text = "$INCLUDE radius_dictionary\n" + std::string(EXTRA_VENDORS);
    // The requested name is ignored: every $INCLUDE gets the shipped text. The extra vendors
    // follow the include in the same source, so both end up in one dictionary.
    const IncludeLoader loader = [&](std::string_view, std::string_view) -> std::optional<IncludedFile> {
        return IncludedFile{"radius_dictionary", shipped.str()};
    };
    return std::make_shared<const Dictionary>(Dictionary::parse_text(text, "fuzz", loader));
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Loaded on the first input only, then shared by the packets of all later runs.
    static const auto dictionary = load_dictionary();

    std::optional<Packet> decoded;
    try {
        decoded.emplace(Packet::decode({data, size}, dictionary));
    } catch (const PacketError&) {
        return 0;
    }
    Packet& packet = *decoded;

    try {
        (void)packet.password(SECRET);
    } catch (const PasswordError&) {
    }
    // The packet's own authenticator plays the part of the request's, whatever the packet's code.
    // The same value is set before encoding and used in the final checks, which could not succeed
    // with a different one.
    const Authenticator request_authenticator = packet.authenticator();
    (void)packet.check_message_authenticator(SECRET, &request_authenticator);
    (void)packet.verify_response_authenticator(request_authenticator, SECRET);
    (void)attribute_dump(packet);

    // Typed values encode back to their octets.
    for (std::size_t i = 0; i < packet.attribute_count(); ++i) {
        const AttributeDef* definition = packet.definition(i);
        if (definition == nullptr) continue;
        const AttributeValue value = packet.value(i);
        Bytes encoded;
        encode_value(*definition, value, encoded);
        // Values are compared, not octets: an encoding that differs from what was received still
        // passes if it decodes to an equal value.
        check(decode_value(definition, encoded) == value);
    }

    // Encoding again gives a packet with the same attributes.
    packet.set_request_authenticator(request_authenticator);
    Bytes wire;
    try {
        wire = packet.encode(SECRET);
    } catch (const PacketError& e) {
        // Vendor sub-attributes each get their own attribute 26, which may
        // outgrow the packet; a second Message-Authenticator is refused.
        const std::string reason = e.what();
        // The reasons are matched by their exact text, so rewording either message in the codec
        // makes this check trap. Any other refusal to encode a decoded packet is a finding.
        check(reason == "Packet is longer than 4096 octets" ||
              reason == "Packet has more than one Message-Authenticator");
        return 0;
    }
    // Outside any try block, so a PacketError here ends the run as a finding.
    const Packet again = Packet::decode(wire, dictionary);
    check(again.code() == packet.code() && again.identifier() == packet.identifier());
    // Must come before the loop, which uses this count to index both packets.
    check(again.attribute_count() == packet.attribute_count());
    for (std::size_t i = 0; i < packet.attribute_count(); ++i) {
        const AttributeView before = packet.attribute(i);
        const AttributeView after = again.attribute(i);
        check(before.type == after.type && before.vendor_id == after.vendor_id &&
              before.vendor_type == after.vendor_type);
        // Encoding computes this value afresh, so only its length is compared: 16 octets, the size
        // of an HMAC-MD5. The vendor test keeps a vendor's attribute with the same number under
        // the full comparison below.
        if (before.type == MESSAGE_AUTHENTICATOR && before.vendor_id == 0) {
            check(after.value.size() == 16);
        } else {
            // The sizes are compared first because std::equal takes no end for the second range
            // and would read past a shorter one.
            check(before.value.size() == after.value.size() &&
                  std::equal(before.value.begin(), before.value.end(), after.value.begin()));
        }
    }
    const bool has_ma = packet.has("Message-Authenticator");
    const MessageAuthenticatorCheck ma = again.check_message_authenticator(SECRET, &request_authenticator);
    // A packet that had the attribute must now verify even if the received value was wrong, since
    // encoding signed it with SECRET.
    check(ma == (has_ma ? MessageAuthenticatorCheck::Valid : MessageAuthenticatorCheck::Missing));
    if (authenticator_kind(packet.code()) == AuthenticatorKind::Response) {
        check(again.verify_response_authenticator(request_authenticator, SECRET));
    }
    return 0;
}
