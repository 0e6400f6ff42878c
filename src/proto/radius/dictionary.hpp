#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proto/radius/attribute_type.hpp"
#include "proto/radius/text_case.hpp"

namespace korvel::radius {

/// A fault in a dictionary file; `what()` is "{file}[{line}]: {reason}"
/// ("{file}: {reason}" when no line applies).
class DictionaryError : public std::runtime_error {
public:
    DictionaryError(std::string file, std::size_t line, std::string reason);

    const std::string& file() const noexcept { return file_; }
    /// 1-based line number; 0 when the fault concerns the whole file.
    std::size_t line() const noexcept { return line_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string file_;
    std::size_t line_;
    std::string reason_;
};

/// A vendor of Vendor-Specific attributes (VENDOR line).
struct VendorDef {
    std::string name;
    std::uint32_t id = 0;
    std::uint8_t type_size = 1;    ///< octets of a sub-attribute's type: 1, 2 or 4
    std::uint8_t length_size = 1;  ///< octets of a sub-attribute's length: 0, 1 or 2
    /// "format=t,l,c": sub-attributes carry a continuation octet; the codec
    /// keeps such attributes raw.
    bool continuation = false;
};

/// An attribute definition (ATTRIBUTE line) with its named values.
struct AttributeDef {
    std::string name;
    std::uint32_t vendor_id = 0;  ///< 0 for the standard attribute space
    /// Attribute number, or the vendor type inside Vendor-Specific.
    std::uint32_t code = 0;
    AttributeType type = AttributeType::Octets;
    std::uint8_t encrypt = 0;  ///< "encrypt=N": 1 User-Password method, 2 Tunnel-Password, 3 Ascend
    bool has_tag = false;      ///< RFC 2868 tag octet
    bool concat = false;       ///< value split over several attributes
    bool array = false;
    /// Dotted number ("241.1"): a child of a TLV or extended attribute. Known
    /// by name only; never matched against packet attributes.
    bool nested = false;
    /// VALUE lines: value name -> number, and number -> first name given.
    std::map<std::string, std::uint64_t, CaseInsensitiveLess> values_by_name;
    std::map<std::uint64_t, std::string> names_by_value;

    /// The number of the VALUE called `value_name`, or absent.
    std::optional<std::uint64_t> value_number(std::string_view value_name) const;
    /// The VALUE name of `number`, or nullptr.
    const std::string* value_name(std::uint64_t number) const;
};

/// An included file handed to the parser: `key` identifies it (for cycle
/// detection and as the `from` of its own includes), `text` is its content.
struct IncludedFile {
    std::string key;
    std::string text;
};

/// Finds the file named `name` by a "$INCLUDE name" line of the file whose
/// key is `from`; absent when there is no such file.
using IncludeLoader =
    std::function<std::optional<IncludedFile>(std::string_view from, std::string_view name)>;

/// The attribute and vendor definitions of a FreeRADIUS-format dictionary.
/// Name look-ups ignore case, as FreeRADIUS does. Unknown attribute types are
/// rejected (as FreeRADIUS rejects them), so a file that FreeRADIUS accepts
/// reads the same here.
class Dictionary {
public:
    /// Deepest chain of $INCLUDE files below the top file.
    static constexpr std::size_t MAX_INCLUDE_DEPTH = 16;
    /// Most files one parse reads through $INCLUDE.
    static constexpr std::size_t MAX_INCLUDED_FILES = 256;

    Dictionary();

    /// Reads the file at `path`; $INCLUDE paths are relative to the folder of
    /// the file that names them. Errors name files by their file name for the
    /// top file and as written after $INCLUDE for included ones.
    static Dictionary load_file(const std::filesystem::path& path);

    /// Parses `text`, called `name` in errors, reading $INCLUDE files through
    /// `include_loader` (every $INCLUDE fails without one). Pure.
    static Dictionary parse_text(std::string_view text, const std::string& name,
                                 const IncludeLoader& include_loader = {});

    /// The attribute called `name`, or nullptr.
    const AttributeDef* find(std::string_view name) const;
    /// The attribute `code` of `vendor_id` (0: standard), or nullptr. The last
    /// definition of a number wins when several names share it.
    const AttributeDef* find(std::uint32_t vendor_id, std::uint32_t code) const;
    /// The vendor called `name` / numbered `id`, or nullptr.
    const VendorDef* find_vendor(std::string_view name) const;
    const VendorDef* find_vendor(std::uint32_t id) const;

    /// Every attribute in definition order.
    const std::vector<AttributeDef>& attributes() const noexcept { return attributes_; }
    /// Every vendor in definition order.
    const std::vector<VendorDef>& vendors() const noexcept { return vendors_; }

private:
    friend class DictionaryParser;

    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
    static std::uint64_t code_key(std::uint32_t vendor_id, std::uint32_t code) noexcept {
        return (static_cast<std::uint64_t>(vendor_id) << 32) | code;
    }

    std::vector<AttributeDef> attributes_;
    std::vector<VendorDef> vendors_;
    std::unordered_map<std::string, std::uint32_t, CaseInsensitiveHash, CaseInsensitiveEqual>
        attributes_by_name_;
    std::array<std::uint32_t, 256> standard_by_code_;
    std::unordered_map<std::uint64_t, std::uint32_t> vendor_attributes_by_code_;
    std::unordered_map<std::string, std::uint32_t, CaseInsensitiveHash, CaseInsensitiveEqual>
        vendors_by_name_;
    std::unordered_map<std::uint32_t, std::uint32_t> vendors_by_id_;
};

}  // namespace korvel::radius
