/*
 * Turns dictionary text into vendors, attributes and named values, written straight into the
 * tables of the caller's `Dictionary`. Text is cut into lines and lines into fields, and
 * parse_line hands them to one handler per keyword. An $INCLUDE recurses into parse_file with a
 * fresh FileState, so the line count and an open vendor block belong to one file, while the stack
 * of open keys, the include count and the held-back VALUE lines are shared. A vendor must be
 * defined before a line names it, but a VALUE may precede its attribute and is settled at the end.
 * The first error throws and ends the reading.
 */
#include "proto/radius/dictionary_parser.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "proto/radius/text_case.hpp"

namespace korvel::radius {
namespace {

constexpr std::uint32_t MAX_VENDOR_ID = 0xFFFFFF;  // the Vendor-Id's top octet is 0

// Newline is absent because parse_file already cuts at it. '\r' is here so that files with CRLF
// line ends parse alike.
bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

/// The fields of one line, without its comment.
void split_fields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    // A '#' starts a comment anywhere, even inside a word: `foo#bar` yields the field `foo`. There
    // is no quoting.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && is_blank(line[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && !is_blank(line[pos])) ++pos;
        // The fields are views into the caller's text and hold only while it lives. Trailing
        // blanks leave pos == start, which must not add an empty field.
        if (pos > start) fields.push_back(line.substr(start, pos - start));
    }
}

/// A non-negative number written in decimal or as 0x hex.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept {
    unsigned base = 10;
    // A bare `0x` stays decimal and fails at the 'x'. A leading 0 does not mean octal: `010` is
    // 10.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // The largest 64-bit number, 18446744073709551615, has 20 digits. Longer text is refused even
    // if it only has leading zeros.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Checked before multiplying, as unsigned overflow wraps silently. After
        // 1844674407370955161, a decimal digit 5 still passes and a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// 4294967295 passes; 4294967296 is absent rather than cut to 0.
std::optional<std::uint32_t> parse_u32(std::string_view text) noexcept {
    const auto value = parse_unsigned(text);
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

/// The number of a VALUE line for an attribute of `type`, as stored: signed
/// numbers in two's complement. Absent when out of the type's range.
std::optional<std::uint64_t> parse_value_number(std::string_view text, AttributeType type) noexcept {
    // The sign is taken off here since parse_unsigned knows digits only. A lone `-` leaves an
    // empty magnitude and fails.
    const bool negative = !text.empty() && text[0] == '-';
    const auto magnitude = parse_unsigned(negative ? text.substr(1) : text);
    if (!magnitude) return std::nullopt;
    switch (type) {
        case AttributeType::Byte:
            if (negative || *magnitude > 0xFF) return std::nullopt;
            return magnitude;
        case AttributeType::Short:
            if (negative || *magnitude > 0xFFFF) return std::nullopt;
            return magnitude;
        case AttributeType::Integer:
            if (negative || *magnitude > 0xFFFFFFFFu) return std::nullopt;
            return magnitude;
        case AttributeType::Integer64:
            if (negative) return std::nullopt;
            return magnitude;
        case AttributeType::Signed:
            if (negative) {
                // The negative side reaches one further than the positive: -2147483648 is valid,
                // 2147483648 is not.
                if (*magnitude > 0x80000000u) return std::nullopt;
                // Negating as a 64-bit number extends the sign over all 64 bits: `-1` is stored as
                // 0xFFFFFFFFFFFFFFFF, not 0xFFFFFFFF.
                return static_cast<std::uint64_t>(-static_cast<std::int64_t>(*magnitude));
            }
            if (*magnitude > 0x7FFFFFFF) return std::nullopt;
            return magnitude;
        default:
            return std::nullopt;
    }
}

// Has to list the same types as the switch in parse_value_number. add_value asks here first, so
// that a wrong type gets its own message instead of "Invalid value number".
bool takes_values(AttributeType type) noexcept {
    return type == AttributeType::Integer || type == AttributeType::Byte ||
           type == AttributeType::Short || type == AttributeType::Signed ||
           type == AttributeType::Integer64;
}

std::string in_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

}  // namespace

// Both arguments are kept as references and must outlive the parser.
DictionaryParser::DictionaryParser(Dictionary& dictionary, const IncludeLoader& include_loader)
    : dictionary_(dictionary), include_loader_(include_loader) {}

// Pending VALUE lines wait until the top file and its includes are read, as any of them may define
// the attribute. An exception leaves what was already added in the dictionary.
void DictionaryParser::parse(std::string_view text, const std::string& name, const std::string& key) {
    parse_file(text, name, key, 0);
    resolve_pending_values();
}

// Never returns, so callers may use a checked optional right after the call.
void DictionaryParser::fail(const std::string& file, std::size_t line, std::string reason) {
    throw DictionaryError(file, line, std::move(reason));
}

void DictionaryParser::parse_file(std::string_view text, const std::string& name,
                                  const std::string& key, std::size_t depth) {
    // The key stays on the stack while this file and its includes are read: parse_include takes
    // the last key as the including file and searches all of them for a cycle.
    open_files_.push_back(key);
    FileState state{name, depth};
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The last line may lack a newline. Its end is then text.size(), and `pos` goes one past
        // that, which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        ++state.line;
        split_fields(text.substr(pos, end - pos), fields);
        if (!fields.empty()) parse_line(fields, state);
        pos = end + 1;
    }
    // A vendor block cannot extend past its file. The error gives the line of the BEGIN-VENDOR,
    // which is the one to look at.
    if (state.vendor_block != Dictionary::NONE) {
        fail(name, state.vendor_block_line,
             "BEGIN-VENDOR " + in_quotes(dictionary_.vendors_[state.vendor_block].name) +
                 " is not closed");
    }
    open_files_.pop_back();
}

void DictionaryParser::parse_line(const std::vector<std::string_view>& fields, FileState& state) {
    // Keywords match in any case, unlike the flags of an ATTRIBUTE line. fields[0] exists because
    // parse_file skips lines without fields.
    const std::string_view keyword = fields[0];
    if (equals_ignoring_case(keyword, "ATTRIBUTE")) {
        parse_attribute(fields, state);
    } else if (equals_ignoring_case(keyword, "VALUE")) {
        parse_value(fields, state);
    } else if (equals_ignoring_case(keyword, "VENDOR")) {
        parse_vendor(fields, state);
    } else if (equals_ignoring_case(keyword, "BEGIN-VENDOR")) {
        parse_begin_vendor(fields, state);
    } else if (equals_ignoring_case(keyword, "END-VENDOR")) {
        parse_end_vendor(fields, state);
    } else if (equals_ignoring_case(keyword, "$INCLUDE")) {
        parse_include(fields, state, false);
    } else if (equals_ignoring_case(keyword, "$INCLUDE-")) {
        parse_include(fields, state, true);
    } else {
        fail(state.name, state.line, "Unknown keyword " + in_quotes(keyword));
    }
}

void DictionaryParser::parse_attribute(const std::vector<std::string_view>& fields, FileState& state) {
    if (fields.size() < 4 || fields.size() > 5) fail(state.name, state.line, "Invalid ATTRIBUTE line");

    AttributeDef definition;
    definition.name = std::string(fields[1]);

    const auto type = parse_attribute_type(fields[3]);
    if (!type) fail(state.name, state.line, "Unknown attribute type " + in_quotes(fields[3]));
    definition.type = *type;

    const VendorDef* vendor = nullptr;
    if (state.vendor_block != Dictionary::NONE) vendor = &dictionary_.vendors_[state.vendor_block];

    if (fields.size() == 5) {
        const std::string_view flags = fields[4];
        // Text with ',' or '=' can only be flags. A single word is tried as a vendor first, so a
        // vendor named like a flag wins, and it also overrides an open BEGIN-VENDOR block.
        const VendorDef* old_style_vendor =
            flags.find_first_of(",=") == std::string_view::npos ? dictionary_.find_vendor(flags) : nullptr;
        if (old_style_vendor != nullptr) {
            // Old form: a vendor name in place of the flags.
            vendor = old_style_vendor;
        } else {
            std::size_t pos = 0;
            // `<=` makes the loop see the empty piece after a trailing comma, so `array,` is
            // refused as an invalid flag.
            while (pos <= flags.size()) {
                std::size_t end = flags.find(',', pos);
                if (end == std::string_view::npos) end = flags.size();
                const std::string_view flag = flags.substr(pos, end - pos);
                if (flag == "has_tag") {
                    definition.has_tag = true;
                } else if (flag == "concat") {
                    definition.concat = true;
                } else if (flag == "array") {
                    definition.array = true;
                } else if (flag == "virtual" || flag == "long" || flag == "internal" ||
                           flag == "secret") {
                    // Server-side properties without effect on the wire.
                } else if (flag.substr(0, 8) == "encrypt=") {
                    const auto method = parse_unsigned(flag.substr(8));
                    if (!method || *method > 3) fail(state.name, state.line, "Invalid flag " + in_quotes(flag));
                    definition.encrypt = static_cast<std::uint8_t>(*method);
                } else {
                    fail(state.name, state.line, "Invalid flag " + in_quotes(flag));
                }
                pos = end + 1;
            }
        }
    }

    // "241.1": a child of a TLV or extended attribute.
    std::string_view number = fields[2];
    // Each part after the dot must be a number, but only the part before it becomes the code:
    // `241.1` gives code 241 with `nested` set. The `<=` below also catches an empty last part, as
    // in `241.`.
    if (const auto dot = number.find('.'); dot != std::string_view::npos) {
        std::size_t pos = dot + 1;
        while (pos <= number.size()) {
            std::size_t end = number.find('.', pos);
            if (end == std::string_view::npos) end = number.size();
            if (!parse_u32(number.substr(pos, end - pos))) {
                fail(state.name, state.line, "Invalid attribute number " + in_quotes(fields[2]));
            }
            pos = end + 1;
        }
        definition.nested = true;
        number = number.substr(0, dot);
    }
    const auto code = parse_u32(number);
    if (!code) fail(state.name, state.line, "Invalid attribute number " + in_quotes(fields[2]));
    if (vendor != nullptr) {
        // The code must fit the vendor's type field: with one octet, 255 passes and 256 fails.
        const std::uint64_t limit = vendor->type_size == 1 ? 0xFF : vendor->type_size == 2 ? 0xFFFF : 0xFFFFFFFFu;
        if (*code > limit) fail(state.name, state.line, "Invalid attribute number " + in_quotes(fields[2]));
        definition.vendor_id = vendor->id;
    }
    definition.code = *code;
    add_attribute(std::move(definition), state);
}

void DictionaryParser::add_attribute(AttributeDef definition, const FileState& state) {
    // Names are unique across vendors, so the same name under another vendor is a duplicate.
    if (const AttributeDef* existing = dictionary_.find(definition.name)) {
        // FreeRADIUS accepts a repeated identical definition.
        if (existing->vendor_id == definition.vendor_id && existing->code == definition.code &&
            existing->type == definition.type && existing->nested == definition.nested) {
            return;
        }
        fail(state.name, state.line, "Duplicate ATTRIBUTE " + in_quotes(definition.name));
    }
    // The index is the place the push_back below will fill. The tables hold indexes, which stay
    // valid while attributes_ grows.
    const auto index = static_cast<std::uint32_t>(dictionary_.attributes_.size());
    dictionary_.attributes_by_name_.emplace(definition.name, index);
    // A nested definition carries its parent's code and would take the parent's place in these
    // tables, so it can be found by name only. Where two names share a code, the later one answers
    // lookups by code.
    if (!definition.nested) {
        if (definition.vendor_id == 0) {
            if (definition.code < dictionary_.standard_by_code_.size()) {
                dictionary_.standard_by_code_[definition.code] = index;
            }
        } else {
            dictionary_.vendor_attributes_by_code_[Dictionary::code_key(definition.vendor_id, definition.code)] = index;
        }
    }
    dictionary_.attributes_.push_back(std::move(definition));
}

void DictionaryParser::parse_value(const std::vector<std::string_view>& fields, FileState& state) {
    if (fields.size() != 4) fail(state.name, state.line, "Invalid VALUE line");
    const auto found = dictionary_.attributes_by_name_.find(fields[1]);
    // Everything is copied: the fields are views into text that, for an included file, is gone
    // before resolve_pending_values runs, and an error must still give this file and line.
    if (found == dictionary_.attributes_by_name_.end()) {
        // FreeRADIUS lets a VALUE come before its ATTRIBUTE.
        pending_values_.push_back({std::string(fields[1]), std::string(fields[2]),
                                   std::string(fields[3]), state.name, state.line});
        return;
    }
    add_value(dictionary_.attributes_[found->second], fields[2], fields[3], state.name, state.line);
}

void DictionaryParser::add_value(AttributeDef& attribute, std::string_view value_name,
                                 std::string_view number, const std::string& file, std::size_t line) {
    if (!takes_values(attribute.type)) {
        fail(file, line, "VALUE for attribute " + in_quotes(attribute.name) + " of type " +
                             std::string(attribute_type_name(attribute.type)));
    }
    const auto value = parse_value_number(number, attribute.type);
    if (!value) fail(file, line, "Invalid value number " + in_quotes(number));
    // Repeating a name with the same number is accepted, with another number it is an error.
    // Parsed numbers are compared, so `0x10` and `16` agree.
    const auto [position, inserted] = attribute.values_by_name.emplace(std::string(value_name), *value);
    if (!inserted && position->second != *value) {
        fail(file, line, "Duplicate VALUE " + in_quotes(value_name) + " of " + in_quotes(attribute.name));
    }
    // The first name given to a number is the one shown.
    attribute.names_by_value.emplace(*value, std::string(value_name));
}

void DictionaryParser::resolve_pending_values() {
    for (const PendingValue& pending : pending_values_) {
        const auto found = dictionary_.attributes_by_name_.find(pending.attribute);
        // No file is left that could define the attribute, so the VALUE line is reported at its
        // own place.
        if (found == dictionary_.attributes_by_name_.end()) {
            fail(pending.file, pending.line, "VALUE for unknown attribute " + in_quotes(pending.attribute));
        }
        add_value(dictionary_.attributes_[found->second], pending.value_name, pending.number,
                  pending.file, pending.line);
    }
    pending_values_.clear();
}

void DictionaryParser::parse_vendor(const std::vector<std::string_view>& fields, FileState& state) {
    if (fields.size() < 3 || fields.size() > 4) fail(state.name, state.line, "Invalid VENDOR line");
    VendorDef vendor;
    vendor.name = std::string(fields[1]);
    const auto id = parse_u32(fields[2]);
    // 0 is refused because a vendor_id of 0 marks a standard attribute.
    if (!id || *id == 0 || *id > MAX_VENDOR_ID) {
        fail(state.name, state.line, "Invalid vendor number " + in_quotes(fields[2]));
    }
    vendor.id = *id;
    // Without a format the sizes keep the defaults of VendorDef.
    if (fields.size() == 4) {
        // format=t,l or format=t,l,c
        const std::string_view format = fields[3];
        // The lengths are exact: `format=1,1` has 10 characters and `format=1,1,c` has 12, with
        // the digits at 7 and 9. Testing the size first keeps the indexing in range.
        const bool valid_shape = format.size() >= 10 && format.substr(0, 7) == "format=" &&
                                 format[8] == ',' &&
                                 (format.size() == 10 || (format.size() == 12 && format.substr(10) == ",c"));
        // A wrong shape gives '\0', which fails the digit test, so both errors share one message.
        const char t = valid_shape ? format[7] : '\0';
        const char l = valid_shape ? format[9] : '\0';
        if ((t != '1' && t != '2' && t != '4') || (l != '0' && l != '1' && l != '2')) {
            fail(state.name, state.line, "Invalid vendor format " + in_quotes(format));
        }
        vendor.type_size = static_cast<std::uint8_t>(t - '0');
        vendor.length_size = static_cast<std::uint8_t>(l - '0');
        vendor.continuation = format.size() == 12;
    }
    if (const VendorDef* existing = dictionary_.find_vendor(vendor.name)) {
        if (existing->id == vendor.id && existing->type_size == vendor.type_size &&
            existing->length_size == vendor.length_size && existing->continuation == vendor.continuation) {
            return;
        }
        fail(state.name, state.line, "Duplicate VENDOR " + in_quotes(vendor.name));
    }
    const auto index = static_cast<std::uint32_t>(dictionary_.vendors_.size());
    dictionary_.vendors_by_name_.emplace(vendor.name, index);
    // A second vendor name for the same number takes over lookups by number; both names stay
    // known.
    dictionary_.vendors_by_id_[vendor.id] = index;
    dictionary_.vendors_.push_back(std::move(vendor));
}

void DictionaryParser::parse_begin_vendor(const std::vector<std::string_view>& fields, FileState& state) {
    // A third field "format=..." (extended vendor space) changes nothing here.
    if (fields.size() < 2 || fields.size() > 3 || (fields.size() == 3 && fields[2].substr(0, 7) != "format=")) {
        fail(state.name, state.line, "Invalid BEGIN-VENDOR line");
    }
    if (state.vendor_block != Dictionary::NONE) {
        fail(state.name, state.line,
             "BEGIN-VENDOR " + in_quotes(fields[1]) + " inside BEGIN-VENDOR " +
                 in_quotes(dictionary_.vendors_[state.vendor_block].name));
    }
    const auto found = dictionary_.vendors_by_name_.find(fields[1]);
    if (found == dictionary_.vendors_by_name_.end()) fail(state.name, state.line, "Unknown vendor " + in_quotes(fields[1]));
    // An index rather than a pointer, as VENDOR lines inside the block may make vendors_ grow.
    state.vendor_block = found->second;
    state.vendor_block_line = state.line;
}

void DictionaryParser::parse_end_vendor(const std::vector<std::string_view>& fields, FileState& state) {
    if (fields.size() != 2) fail(state.name, state.line, "Invalid END-VENDOR line");
    if (state.vendor_block == Dictionary::NONE) {
        fail(state.name, state.line, "END-VENDOR " + in_quotes(fields[1]) + " without BEGIN-VENDOR");
    }
    const std::string& open = dictionary_.vendors_[state.vendor_block].name;
    if (!equals_ignoring_case(open, fields[1])) {
        fail(state.name, state.line,
             "END-VENDOR " + in_quotes(fields[1]) + " does not match BEGIN-VENDOR " + in_quotes(open));
    }
    state.vendor_block = Dictionary::NONE;
}

void DictionaryParser::parse_include(const std::vector<std::string_view>& fields, FileState& state,
                                     bool optional) {
    if (fields.size() != 2) fail(state.name, state.line, "Invalid $INCLUDE line");
    const std::string_view name = fields[1];
    // Tested before the loader is called, so a file nested too deep is not even loaded. The top
    // file has depth 0.
    if (state.depth + 1 > Dictionary::MAX_INCLUDE_DEPTH) {
        fail(state.name, state.line, "Too many nested $INCLUDE files");
    }
    std::optional<IncludedFile> included;
    // Without a loader nothing can be found: $INCLUDE fails and $INCLUDE- is skipped. The loader
    // gets the including file's key along with the name.
    if (include_loader_) included = include_loader_(open_files_.back(), name);
    if (!included) {
        if (optional) return;
        fail(state.name, state.line, "Cannot open included file " + in_quotes(name));
    }
    // Only files still open make a cycle, so one file may be included twice in a row. Keys are
    // compared because one file can be written under different names.
    if (std::find(open_files_.begin(), open_files_.end(), included->key) != open_files_.end()) {
        fail(state.name, state.line, "$INCLUDE cycle: " + in_quotes(name) + " is already being read");
    }
    // Counts the includes of the whole reading, not just the open ones. Depth alone would not
    // bound the work: ten includes per file over three levels make 1110.
    if (++included_files_ > Dictionary::MAX_INCLUDED_FILES) {
        fail(state.name, state.line, "Too many $INCLUDE files");
    }
    // `included` and the temporary name live until this call returns, as the views and the
    // FileState inside it need.
    parse_file(included->text, std::string(name), included->key, state.depth + 1);
}

}  // namespace korvel::radius
