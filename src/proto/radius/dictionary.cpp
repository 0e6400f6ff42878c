/*
 * Loads a dictionary from a file or from text and answers look-ups in it. Both loading functions
 * create an empty `Dictionary` and let `DictionaryParser` fill it; they differ in how $INCLUDE
 * files are found. The look-up tables hold indexes into the attribute and vendor vectors, and the
 * `find` methods turn these into pointers. Such a pointer belongs to that one `Dictionary` object
 * and must not be used after it is gone.
 */
#include "proto/radius/dictionary.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "proto/radius/dictionary_parser.hpp"

namespace korvel::radius {
namespace {

std::string error_text(const std::string& file, std::size_t line, const std::string& reason) {
    if (line == 0) return file + ": " + reason;
    return file + "[" + std::to_string(line) + "]: " + reason;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::error_code ec;
    // Lets only regular files through, so a directory counts as unreadable. The `error_code`
    // overload makes a failed look-up return false where the other would throw.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
}

std::string file_key(const std::filesystem::path& path) {
    std::error_code ec;
    // Resolves links and dots so that one file reached by different spellings gets one key, which
    // cycle detection relies on. If that fails, the path is only made absolute and tidied as text.
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec) canonical = std::filesystem::absolute(path, ec).lexically_normal();
    return canonical.string();
}

}  // namespace

DictionaryError::DictionaryError(std::string file, std::size_t line, std::string reason)
    : std::runtime_error(error_text(file, line, reason)),
      file_(std::move(file)),
      line_(line),
      reason_(std::move(reason)) {}

std::optional<std::uint64_t> AttributeDef::value_number(std::string_view value_name) const {
    const auto found = values_by_name.find(value_name);
    // An optional is needed because 0 is a valid VALUE number and could not stand for "not found".
    if (found == values_by_name.end()) return std::nullopt;
    return found->second;
}

const std::string* AttributeDef::value_name(std::uint64_t number) const {
    const auto found = names_by_value.find(number);
    return found == names_by_value.end() ? nullptr : &found->second;
}

// Index 0 is a real attribute, so empty slots need the separate mark `NONE`.
Dictionary::Dictionary() { standard_by_code_.fill(NONE); }

Dictionary Dictionary::load_file(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto text = read_whole_file(path);
    if (!text) throw DictionaryError(name, 0, "Cannot read the file");

    const IncludeLoader loader = [](std::string_view from, std::string_view include) -> std::optional<IncludedFile> {
        std::filesystem::path target{std::string(include)};
        // `from` is the including file's key, a path from `file_key`, so its parent is the folder
        // to search: "/a/dict" naming "sub/x" gives "/a/sub/x". Absolute paths are used as
        // written.
        if (target.is_relative()) target = std::filesystem::path(std::string(from)).parent_path() / target;
        auto content = read_whole_file(target);
        if (!content) return std::nullopt;
        return IncludedFile{file_key(target), std::move(*content)};
    };
    Dictionary dictionary;
    // The short name is for error messages, the key for resolving includes. If the parser throws,
    // the half-filled dictionary is dropped with the stack frame.
    DictionaryParser(dictionary, loader).parse(*text, name, file_key(path));
    return dictionary;
}

Dictionary Dictionary::parse_text(std::string_view text, const std::string& name,
                                  const IncludeLoader& include_loader) {
    Dictionary dictionary;
    // With no path to go by, `name` also serves as the key, so `include_loader` is given it as
    // `from` for includes of the top text.
    DictionaryParser(dictionary, include_loader).parse(text, name, name);
    return dictionary;
}

const AttributeDef* Dictionary::find(std::string_view name) const {
    const auto found = attributes_by_name_.find(name);
    return found == attributes_by_name_.end() ? nullptr : &attributes_[found->second];
}

const AttributeDef* Dictionary::find(std::uint32_t vendor_id, std::uint32_t code) const {
    if (vendor_id == 0) {
        // Standard codes index a 256-entry array directly, so the bound must be checked first;
        // larger codes are simply not found.
        if (code >= standard_by_code_.size()) return nullptr;
        const std::uint32_t index = standard_by_code_[code];
        return index == NONE ? nullptr : &attributes_[index];
    }
    // Vendor and code share one 64-bit key, vendor in the upper half: vendor 9 with code 1 is
    // 0x0000000900000001, so equal codes of different vendors do not collide.
    const auto found = vendor_attributes_by_code_.find(code_key(vendor_id, code));
    return found == vendor_attributes_by_code_.end() ? nullptr : &attributes_[found->second];
}

const VendorDef* Dictionary::find_vendor(std::string_view name) const {
    const auto found = vendors_by_name_.find(name);
    return found == vendors_by_name_.end() ? nullptr : &vendors_[found->second];
}

const VendorDef* Dictionary::find_vendor(std::uint32_t id) const {
    const auto found = vendors_by_id_.find(id);
    return found == vendors_by_id_.end() ? nullptr : &vendors_[found->second];
}

}  // namespace korvel::radius
