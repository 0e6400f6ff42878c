// Parses arbitrary text as a DN; whatever parses must print to text that
// parses back to the same DN.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "proto/ldap/dn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<korvel::ldap::Dn> dn = korvel::ldap::try_parse_dn(text);
    if (!dn) return 0;

    const std::string printed = dn->to_string();
    const std::optional<korvel::ldap::Dn> reparsed = korvel::ldap::try_parse_dn(printed);
    if (!reparsed || *reparsed != *dn) {
        std::fprintf(stderr, "DN round trip mismatch; printed: %s\n", printed.c_str());
        std::abort();
    }
    if (!korvel::ldap::dn_equal_ignore_case(*dn, *reparsed)) std::abort();
    (void)korvel::ldap::first_rdn_value(*dn);
    return 0;
}
