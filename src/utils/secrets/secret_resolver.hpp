#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "constants/enums.hpp"

namespace korvel {

/// Turns a secret reference into the secret, by the file's secret source:
/// plain (the reference itself), env (process environment, then the service
/// manager's definition), winvault (Windows Credential Manager). Throws
/// ConfigException with the operator message.
std::string resolve_secret(const std::optional<std::string>& reference, SecretSource source,
                           std::string_view field_name, std::string_view section_name);

}  // namespace korvel
