#pragma once

#include <cstddef>
#include <string>

#include "config/config_value.hpp"

namespace korvel {

/// Reading configuration documents into one value model. YAML plain scalars
/// are typed by YAML 1.1 rules (yes/no/on/off/true/false, whole and
/// fractional numbers, ~/null/empty); quoted scalars stay text.
class FileUtils {
public:
    /// Largest configuration file read.
    static constexpr std::size_t MAX_FILE_SIZE = 16 * 1024 * 1024;
    /// Deepest nesting of lists and mappings.
    static constexpr int MAX_DEPTH = 128;
    /// Most values a YAML document may expand to (aliases repeat their anchor).
    static constexpr std::size_t MAX_NODES = 1000000;

    /// Throws ConfigException "File: {path} not found." for a missing path,
    /// ConfigException with the JSON message on a syntax error, ConfigTypeError
    /// for text that is not UTF-8 or a document beyond the limits.
    static ConfigValue read_json_file(const std::string& path);
    /// The same for YAML.
    static ConfigValue read_yaml_file(const std::string& path);

    /// The text parsers behind the readers; `file_name` appears in messages.
    static ConfigValue parse_json_text(const std::string& text, const std::string& file_name);
    static ConfigValue parse_yaml_text(const std::string& text, const std::string& file_name);
};

}  // namespace korvel
