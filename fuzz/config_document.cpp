// Fuzzes the configuration as start-up reads it: any text, read as YAML (first
// octet even) or JSON (odd), then the top-level checks and every section's
// parser, as for a config.yaml or config.json. A bad configuration must end
// in one of the system's own errors (BaseError and its kinds), never a crash, a
// hang or another exception. RADIUS sources read the shipped dictionary.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "config/config_parser.hpp"
#include "config/config_validator.hpp"
#include "config/file_utils.hpp"
#include "exceptions/base_error.hpp"

#ifndef KORVEL_FUZZ_DATA_DIR
#error "KORVEL_FUZZ_DATA_DIR names the folder with the RADIUS dictionary"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvel;
    if (size == 0) return 0;
    const bool yaml = data[0] % 2 == 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        const ConfigValue document =
            yaml ? FileUtils::parse_yaml_text(text, "config.yaml") : FileUtils::parse_json_text(text, "config.json");
        validate_top_level_config_field_types(document);
        config_parser::parse(document, "/nonexistent/ca_certs", KORVEL_FUZZ_DATA_DIR);
    } catch (const BaseError&) {
    } catch (const std::exception& e) {
        // any other exception is a fault of the loader: its message is not
        // the operator text start-up prints
        std::fprintf(stderr, "not a configuration error: %s\n", e.what());
        std::abort();
    }
    return 0;
}
