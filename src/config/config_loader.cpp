/*
 * Loads the configuration from a directory or a named file; both ways read a document, refuse an
 * empty one, check its top-level field types and then parse it. The file's directory travels along
 * because the ca_certs path is built from it.
 */
#include "config/config_loader.hpp"

#include <filesystem>

#include "config/config_parser.hpp"
#include "config/config_validator.hpp"
#include "config/file_utils.hpp"
#include "exceptions/config_exception.hpp"
#include "paths.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// {}, [] and "" count as empty, while 0 or false is content and goes on to the type check.
bool is_empty_document(const ConfigValue& doc) {
    if (doc.is_null()) return true;
    if (doc.is_object() || doc.is_array()) return doc.empty();
    if (doc.is_string()) return doc.get_ref<const std::string&>().empty();
    return false;
}

Config parse_document(const ConfigValue& doc, const fs::path& base_dir) {
    if (is_empty_document(doc)) throw ConfigException("Configuration file is empty.");
    validate_top_level_config_field_types(doc);
    return config_parser::parse(doc, (base_dir / "ca_certs").string(), installation_paths().data_dir);
}

}  // namespace

Config load_config_from_dir(const std::string& directory) {
    const fs::path dir(directory);
    std::error_code ec;
    ConfigValue doc;
    // YAML wins when both files exist. With ec, a failing lookup yields false instead of throwing,
    // so it ends like a missing file.
    if (fs::exists(dir / "config.yaml", ec)) {
        doc = FileUtils::read_yaml_file((dir / "config.yaml").string());
    } else if (fs::exists(dir / "config.json", ec)) {
        doc = FileUtils::read_json_file((dir / "config.json").string());
    } else {
        throw ConfigException("Both config.json and config.yaml files are missing in config/ directory (" + directory + ").");
    }
    return parse_document(doc, dir);
}

Config load_config_from_file(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw ConfigException("Config file does not exist under path: " + path);
    const fs::path p(path);
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    // "a.b.yaml" gives ".yaml"; a name without a dot gives an empty extension and is refused. The
    // comparison is case-sensitive, so ".JSON" is refused too.
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    ConfigValue doc;
    if (extension == ".json") {
        doc = FileUtils::read_json_file(path);
    } else if (extension == ".yaml" || extension == ".yml") {
        doc = FileUtils::read_yaml_file(path);
    } else {
        throw ConfigException("Unsupported file extension: " + extension +
                              " for config file. Please use: .json, .yaml or .yml extension.");
    }
    // For a bare file name the parent path is empty, which makes the certificate path "ca_certs",
    // relative to the working directory.
    return parse_document(doc, p.parent_path());
}

}  // namespace korvel
