/*
 * Turns a configured reference into a secret according to its source, and throws ConfigException
 * when no usable value comes out. A missing or empty reference is refused before the source is
 * looked at, so the branches can dereference it without a test of their own.
 */
#include "utils/secrets/secret_resolver.hpp"

#include <cstdlib>

#include "exceptions/config_exception.hpp"
#include "utils/platform/platform.hpp"
#include "utils/secrets/service_environment.hpp"

namespace korvel {

std::string resolve_secret(const std::optional<std::string>& reference, SecretSource source,
                           std::string_view field_name, std::string_view section_name) {
    if (!reference || reference->empty()) {
        throw ConfigException("Field `" + std::string(field_name) + "` is missing in the " +
                              std::string(section_name) + " section!");
    }
    switch (source) {
        case SecretSource::PLAIN:
            return *reference;
        case SecretSource::ENV: {
            // The process environment wins over the service definition. A variable that is set but
            // empty counts as not set and falls through to the second lookup.
            if (const char* value = std::getenv(reference->c_str()); value != nullptr && *value != '\0') {
                return value;
            }
            // An empty assignment in the service definition is also treated as not set.
            if (auto value = get_service_environment_variable(*reference); value && !value->empty()) {
                return *value;
            }
            throw ConfigException("Environment variable '" + *reference + "' not set for secret.");
        }
        case SecretSource::WINVAULT:
            if (!platform::is_windows()) {
                throw ConfigException("Secret source: winvault is available only in Windows system!");
            }
            throw ConfigException(
                "The Windows credential store library cannot be loaded. Secret source: winvault is unavailable. "
                "Please switch to a different secret source or contact support for assistance.");
    }
    // Reached when the source matches none of the cases above.
    throw ConfigException("Unknown secret source.");
}

}  // namespace korvel
