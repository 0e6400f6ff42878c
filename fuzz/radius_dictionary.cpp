// Fuzzes the dictionary reader: any text, with $INCLUDE served from a fixed
// second file (and "self" serving the input again, which the cycle check
// must stop). A parsed dictionary must answer its own look-ups.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/radius/dictionary.hpp"

namespace {

// Format 2,1 means two octets for the attribute number and one for the length, so number 300, too
// big for one octet, fits. Second-Standard comes after END-VENDOR and therefore belongs to no
// vendor.
constexpr std::string_view SECOND_FILE =
    "VENDOR Second 77 format=2,1\n"
    "BEGIN-VENDOR Second\n"
    "ATTRIBUTE Second-Attr 300 integer\n"
    "VALUE Second-Attr One 1\n"
    "END-VENDOR Second\n"
    "ATTRIBUTE Second-Standard 99 string\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvel::radius;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const IncludeLoader loader = [&](std::string_view, std::string_view name) -> std::optional<IncludedFile> {
        // Stands for an include that cannot be found; names other than this one and "self" get
        // SECOND_FILE.
        if (name == "missing") return std::nullopt;
        if (name == "self") return IncludedFile{"self", std::string(text)};
        return IncludedFile{std::string(name), std::string(SECOND_FILE)};
    };
    try {
        const Dictionary dictionary = Dictionary::parse_text(text, "fuzz", loader);
        for (const AttributeDef& attribute : dictionary.attributes()) {
            if (dictionary.find(attribute.name) == nullptr) __builtin_trap();
            // Without a vendor, only codes below 256 must be found by number: a standard attribute
            // 300 is skipped, while Second-Attr 300 under vendor 77 is checked. Finding some
            // definition is enough, so two names may share one number.
            if (!attribute.nested && (attribute.vendor_id != 0 || attribute.code < 256) &&
                dictionary.find(attribute.vendor_id, attribute.code) == nullptr) {
                __builtin_trap();
            }
            // The name found for the number is not compared, so several names may stand for one
            // value.
            for (const auto& [name, number] : attribute.values_by_name) {
                if (attribute.value_name(number) == nullptr) __builtin_trap();
            }
        }
        for (const VendorDef& vendor : dictionary.vendors()) {
            if (dictionary.find_vendor(vendor.name) == nullptr || dictionary.find_vendor(vendor.id) == nullptr) {
                __builtin_trap();
            }
        }
    } catch (const DictionaryError&) {
    }
    return 0;
}
