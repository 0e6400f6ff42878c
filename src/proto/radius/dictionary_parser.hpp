#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/radius/dictionary.hpp"

namespace korvel::radius {

/// Reads dictionary text into a `Dictionary`, one file at a time, following
/// $INCLUDE lines through an `IncludeLoader`. Used by `Dictionary` only.
class DictionaryParser {
public:
    DictionaryParser(Dictionary& dictionary, const IncludeLoader& include_loader);

    /// Reads the top file: `name` is shown in errors, `key` identifies it to
    /// the include loader. Throws `DictionaryError`.
    void parse(std::string_view text, const std::string& name, const std::string& key);

private:
    /// Where the parser stands in one file.
    struct FileState {
        const std::string& name;
        std::size_t depth;
        std::size_t line = 0;
        std::uint32_t vendor_block = Dictionary::NONE;  ///< index of the BEGIN-VENDOR vendor
        std::size_t vendor_block_line = 0;
    };

    /// A VALUE line naming an attribute not defined (yet).
    struct PendingValue {
        std::string attribute;
        std::string value_name;
        std::string number;
        std::string file;
        std::size_t line;
    };

    void parse_file(std::string_view text, const std::string& name, const std::string& key,
                    std::size_t depth);
    void parse_line(const std::vector<std::string_view>& fields, FileState& state);
    void parse_attribute(const std::vector<std::string_view>& fields, FileState& state);
    void parse_value(const std::vector<std::string_view>& fields, FileState& state);
    void parse_vendor(const std::vector<std::string_view>& fields, FileState& state);
    void parse_begin_vendor(const std::vector<std::string_view>& fields, FileState& state);
    void parse_end_vendor(const std::vector<std::string_view>& fields, FileState& state);
    void parse_include(const std::vector<std::string_view>& fields, FileState& state,
                       bool optional);

    void add_attribute(AttributeDef definition, const FileState& state);
    void add_value(AttributeDef& attribute, std::string_view value_name, std::string_view number,
                   const std::string& file, std::size_t line);
    void resolve_pending_values();

    [[noreturn]] static void fail(const std::string& file, std::size_t line, std::string reason);

    Dictionary& dictionary_;
    const IncludeLoader& include_loader_;
    std::vector<std::string> open_files_;  ///< keys of the files being read, outermost first
    std::size_t included_files_ = 0;
    std::vector<PendingValue> pending_values_;
};

}  // namespace korvel::radius
