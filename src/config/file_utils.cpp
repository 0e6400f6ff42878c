/*
 * Turns JSON or YAML configuration text into one ConfigValue tree, with limits on file size,
 * nesting and YAML expansion. The file readers pass the text from read_text to the matching text
 * parser, which can also be called directly. JSON is built by the nlohmann reader under a depth
 * callback. YAML is loaded by yaml-cpp, then YamlConverter walks the nodes and types unquoted
 * scalars through the resolve functions. Syntax errors become ConfigException, while exceeded
 * limits become ConfigTypeError.
 */
#include "config/file_utils.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "exceptions/config_exception.hpp"
#include "exceptions/config_type_error.hpp"
#include "text/utf8.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The filesystem calls report through an error code instead of throwing, so a path whose existence
// cannot be determined is also reported as not found.
std::string read_text(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw ConfigException("File: " + path + " not found.");
    const auto size = fs::file_size(path, ec);
    // Refuses a large file before the buffer is allocated; when the size cannot be determined, the
    // bounded read below still enforces the limit.
    if (!ec && size > FileUtils::MAX_FILE_SIZE) {
        throw ConfigTypeError("Configuration file " + path + " is too large (" + std::to_string(size) +
                              " bytes; at most " + std::to_string(FileUtils::MAX_FILE_SIZE) + " bytes are read).");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigTypeError("Cannot open the configuration file " + path + ".");
    std::string text;
    // The one extra byte tells a file of exactly MAX_FILE_SIZE, which is accepted, from a longer
    // one, even if it grew after the size check.
    text.resize(FileUtils::MAX_FILE_SIZE + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > FileUtils::MAX_FILE_SIZE) {
        throw ConfigTypeError("Configuration file " + path + " is too large (at most " +
                              std::to_string(FileUtils::MAX_FILE_SIZE) + " bytes are read).");
    }
    // Runs before the byte order mark is removed, so the reported offset counts from the start of
    // the file.
    if (auto bad = find_invalid_utf8(text)) {
        throw ConfigTypeError("Configuration file " + path + " is not valid UTF-8 text (invalid byte at offset " +
                              std::to_string(*bad) + ").");
    }
    // a byte order mark is not part of the document
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

// Parser messages name only the last path component, such as config.yaml; the errors of read_text
// give the path as passed.
std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// ---- YAML 1.1 scalar resolution -------------------------------------------

const std::regex& yaml_bool() {
    // Single letters such as "y" and mixed forms such as "yEs" are not listed and stay text.
    static const std::regex re("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
    return re;
}
const std::regex& yaml_int() {
    // The alternatives are binary, octal, decimal, hexadecimal and base 60. "08" matches none of
    // them, since 8 is not an octal digit, and stays text.
    static const std::regex re(
        "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
    return re;
}
const std::regex& yaml_float() {
    // Every form needs a dot, and an exponent needs a sign: "1.5e+3" is 1500, while "1e5" and
    // "1.5e3" stay text.
    static const std::regex re(
        "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|"
        "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
    return re;
}

bool is_yaml_null(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Expects text that yaml_int has matched whole, since digits are not checked again. 1_000 gives
// 1000, 0x1F gives 31 and 010 gives 8.
ConfigValue resolve_int(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    bool negative = false;
    // The sign comes off first so that the prefix tests see the digits and so that it covers all
    // base 60 parts: -1:30 is -(1 * 60 + 30) = -90.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.erase(0, 1);
    }
    long double value = 0;
    if (s.find(':') != std::string::npos) {  // base 60
        std::stringstream parts(s);
        std::string part;
        while (std::getline(parts, part, ':')) value = value * 60 + std::stoll(part);
    } else if (s.starts_with("0b")) {
        for (char c : s.substr(2)) value = value * 2 + (c - '0');
    } else if (s.starts_with("0x")) {
        for (char c : s.substr(2)) value = value * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    } else if (s.size() > 1 && s[0] == '0') {
        // Octal is tried after 0b and 0x, which also begin with a zero; 017 gives 1 * 8 + 7 = 15.
        for (char c : s.substr(1)) value = value * 8 + (c - '0');
    } else {
        for (char c : s) value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    // A whole number outside the 64-bit range, such as 20000000000000000000, becomes a double, so
    // it no longer has an integer type.
    if (value >= static_cast<long double>(std::numeric_limits<std::int64_t>::min()) &&
        value <= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(value);
    }
    return static_cast<double>(value);
}

ConfigValue resolve_float(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    std::string lowered = s;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lowered.find("nan") != std::string::npos) return std::numeric_limits<double>::quiet_NaN();
    if (lowered.find("inf") != std::string::npos) {
        return lowered[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (s.find(':') != std::string::npos) {
        bool negative = s[0] == '-';
        // Without removing the sign here, -1:30.5 would add up to -60 + 30.5 = -29.5 instead of
        // -90.5.
        if (s[0] == '-' || s[0] == '+') s.erase(0, 1);
        double value = 0;
        std::stringstream parts(s);
        std::string part;
        while (std::getline(parts, part, ':')) value = value * 60 + std::stod(part);
        return negative ? -value : value;
    }
    return std::stod(s);
}

/// A plain scalar typed by YAML 1.1 resolution.
ConfigValue resolve_plain(const std::string& s) {
    if (is_yaml_null(s)) return nullptr;
    // No boolean or number is this long; the length check also keeps the
    // (recursive) regular expressions away from long texts.
    if (s.size() > 64) return s;
    if (std::regex_match(s, yaml_bool())) {
        const char c = s[0];
        // The first letter settles yes, no, true and false; "on" and "off" share theirs, so the
        // spellings of "on" are compared in full.
        return c == 'y' || c == 'Y' || c == 't' || c == 'T' || s == "on" || s == "On" || s == "ON";
    }
    if (std::regex_match(s, yaml_int())) return resolve_int(s);
    if (std::regex_match(s, yaml_float())) return resolve_float(s);
    return s;
}

constexpr std::string_view STD_TAG = "tag:yaml.org,2002:";

/// A scalar with an explicit standard tag.
ConfigValue resolve_tagged(const std::string& tag, const std::string& s) {
    // The caller must have checked that the tag starts with STD_TAG; what follows the prefix is
    // the type name, "int" for "!!int".
    const std::string kind = tag.substr(STD_TAG.size());
    if (kind == "str" || kind == "timestamp") return s;
    if (kind == "null") return nullptr;
    // No spelling in yaml_bool is a null word, so resolve_plain can only return a boolean here.
    if (kind == "bool" && s.size() <= 64 && std::regex_match(s, yaml_bool())) return resolve_plain(s);
    if (kind == "int" && s.size() <= 64 && std::regex_match(s, yaml_int())) return resolve_int(s);
    if (kind == "float" && s.size() <= 64) {
        if (std::regex_match(s, yaml_float())) return resolve_float(s);
        // "!!float 3" has to give a fractional 3.0, so the whole number is converted to double.
        if (std::regex_match(s, yaml_int())) return resolve_int(s).get<double>();
    }
    // Reached when the text does not fit its tag, as in "!!int abc", and for other standard tags
    // on a scalar, such as "!!binary".
    throw ConfigTypeError("The value tagged " + tag + " cannot be read.");
}

// Use a new converter for each document: nodes_ adds up over the whole recursive walk and is never
// reset.
class YamlConverter {
public:
    ConfigValue convert(const YAML::Node& node, int depth) {
        // An aliased node is visited again at each place that uses it, so this counts the expanded
        // size and stops a short text with nested aliases from growing into a huge tree.
        if (++nodes_ > FileUtils::MAX_NODES) {
            throw ConfigTypeError("The YAML document expands to more than " + std::to_string(FileUtils::MAX_NODES) +
                                  " values.");
        }
        // The root has depth 0 and scalars count as a level: 128 nested lists may hold a scalar,
        // at depth 128, but 129 may not.
        if (depth > FileUtils::MAX_DEPTH) {
            throw ConfigTypeError("The configuration document is nested more than " +
                                  std::to_string(FileUtils::MAX_DEPTH) + " levels deep.");
        }
        const std::string& tag = node.Tag();
        // yaml-cpp marks untagged plain nodes with "?" and quoted scalars with "!"; a tag such as
        // "!include" is refused.
        const bool custom_tag = !tag.empty() && tag != "?" && tag != "!" && !tag.starts_with(STD_TAG);
        if (custom_tag) {
            throw ConfigTypeError("could not determine a constructor for the tag '" + tag + "'");
        }
        switch (node.Type()) {
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null:
                return nullptr;
            case YAML::NodeType::Scalar: {
                const std::string& text = node.Scalar();
                if (tag == "!") return text;  // quoted: always text
                if (tag.starts_with(STD_TAG)) return resolve_tagged(tag, text);
                return resolve_plain(text);
            }
            case YAML::NodeType::Sequence: {
                ConfigValue list = ConfigValue::array();
                for (const auto& item : node) list.push_back(convert(item, depth + 1));
                return list;
            }
            case YAML::NodeType::Map: {
                ConfigValue map = ConfigValue::object();
                for (const auto& item : node) {
                    const YAML::Node& key = item.first;
                    // Keys are not typed like values: on and 8080 stay the texts "on" and "8080",
                    // and a null key becomes empty text.
                    std::string key_text = key.IsScalar() ? key.Scalar() : std::string();
                    if (!key.IsScalar() && !key.IsNull()) {
                        throw ConfigTypeError("A mapping key must be a plain value.");
                    }
                    // When two keys have the same text, the later value replaces the earlier one.
                    map[key_text] = convert(item.second, depth + 1);
                }
                return map;
            }
        }
        return nullptr;
    }

private:
    std::size_t nodes_ = 0;
};

}  // namespace

ConfigValue FileUtils::read_json_file(const std::string& path) { return parse_json_text(read_text(path), file_name_of(path)); }

ConfigValue FileUtils::read_yaml_file(const std::string& path) { return parse_yaml_text(read_text(path), file_name_of(path)); }

ConfigValue FileUtils::parse_json_text(const std::string& text, const std::string& file_name) {
    // Text from read_text has already passed this check; it is repeated for callers that hand in
    // text directly.
    if (auto bad = find_invalid_utf8(text)) {
        throw ConfigTypeError(file_name + " is not valid UTF-8 text (invalid byte at offset " + std::to_string(*bad) + ").");
    }
    bool too_deep = false;
    auto limit_depth = [&too_deep](int depth, ConfigValue::parse_event_t, ConfigValue&) {
        // The flag stays set, so the callback rejects everything after the first value that is too
        // deep and the tree stops growing.
        if (depth > MAX_DEPTH) too_deep = true;
        return !too_deep;
    };
    try {
        ConfigValue value = ConfigValue::parse(text, limit_depth);
        if (too_deep) {
            throw ConfigTypeError("The configuration document is nested more than " + std::to_string(MAX_DEPTH) +
                                  " levels deep.");
        }
        return value;
    } catch (const ConfigValue::parse_error& e) {
        // A syntax error can follow the point where the limit was passed; the depth error then
        // takes precedence.
        if (too_deep) {
            throw ConfigTypeError("The configuration document is nested more than " + std::to_string(MAX_DEPTH) +
                                  " levels deep.");
        }
        // the reader's position is the 1-based byte at which it stopped
        const std::size_t stop = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(stop), '\n');
        throw ConfigException("Cannot decode " + file_name + " file. Make sure it is in proper JSON format. Error occurred in line: " +
                              std::to_string(line) + ".");
    } catch (const ConfigValue::out_of_range&) {
        // a number too large for any value: the reader names no position
        throw ConfigException("Cannot decode " + file_name +
                              " file. Make sure it is in proper JSON format. A number in it is out of range.");
    }
}

ConfigValue FileUtils::parse_yaml_text(const std::string& text, const std::string& file_name) {
    if (auto bad = find_invalid_utf8(text)) {
        throw ConfigTypeError(file_name + " is not valid UTF-8 text (invalid byte at offset " + std::to_string(*bad) + ").");
    }
    YAML::Node root;
    try {
        // Load reads only the first document of the text; empty text gives a null root, which
        // converts to a null value.
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        // The reader's description and its position; never the offending text,
        // which may hold a secret.
        std::string description = e.msg.empty() ? "invalid YAML" : e.msg;
        // Marks count lines and columns from zero, hence the added ones.
        if (!e.mark.is_null()) {
            description += ", in \"" + file_name + "\", line " + std::to_string(e.mark.line + 1) + ", column " +
                           std::to_string(e.mark.column + 1);
        }
        throw ConfigException("Cannot decode " + file_name + " file. Make sure it is in proper YAML format. \nError: " +
                              description);
    }
    YamlConverter converter;
    return converter.convert(root, 0);
}

}  // namespace korvel
