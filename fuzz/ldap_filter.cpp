// Parses arbitrary text as an LDAP filter; whatever parses must print to text
// that parses back to the same filter.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "proto/ldap/filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    korvel::ldap::Filter filter;
    try {
        filter = korvel::ldap::parse_filter(text);
    } catch (const korvel::ldap::FilterSyntaxError&) {
        return 0;
    }

    const std::string printed = korvel::ldap::to_string(filter);
    try {
        if (korvel::ldap::parse_filter(printed) == filter) return 0;
        std::fprintf(stderr, "filter round trip mismatch; printed: %s\n", printed.c_str());
    } catch (const korvel::ldap::FilterSyntaxError& e) {
        std::fprintf(stderr, "printed filter does not parse: %s (%s)\n", printed.c_str(), e.what());
    }
    std::abort();
}
