// Feeds arbitrary octets to the LDAP frame reader in chunks whose sizes come
// from the input, and decodes every frame; whatever decodes must encode to
// octets that decode to the same message and encode to the same octets again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "proto/ldap/ldap_frame_reader.hpp"
#include "proto/ldap/ldap_message.hpp"
#include "proto/ldap/paged_results_control.hpp"

namespace {

void check_round_trip(std::span<const std::uint8_t> frame) {
    using namespace korvel::ldap;
    LdapMessage message;
    try {
        message = decode(frame);
    } catch (const BerError&) {
        return;
    }
    const Bytes encoded = encode(message);
    try {
        const LdapMessage again = decode(encoded);
        if (!(again == message)) {
            std::fprintf(stderr, "re-encoded message decodes differently\n");
            std::abort();
        }
        if (encode(again) != encoded) {
            std::fprintf(stderr, "encoding is not stable\n");
            std::abort();
        }
    } catch (const BerError& error) {
        std::fprintf(stderr, "re-encoded message does not decode: %s\n", error.what());
        std::abort();
    }
    if (const Control* paged = message.find_control(PAGED_RESULTS_OID); paged && paged->control_value) {
        try {
            const PagedResultsControl value = PagedResultsControl::decode(*paged->control_value);
            if (!(PagedResultsControl::decode(value.encode()) == value)) std::abort();
        } catch (const BerError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check_round_trip(input);

    if (size == 0) return 0;
    // The first octet picks the chunk size, so the reader is exercised on
    // frames split at every possible point.
    const std::size_t chunk = static_cast<std::size_t>(input[0] % 16) + 1;
    const std::span<const std::uint8_t> stream = input.subspan(1);
    korvel::ldap::LdapFrameReader reader;
    try {
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            reader.feed(stream.subspan(at, std::min(chunk, stream.size() - at)));
            while (const auto frame = reader.next()) check_round_trip(*frame);
        }
    } catch (const korvel::ldap::BerError&) {
    }
    return 0;
}
