#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

/// The service manager's environment definition for this service: on Linux
/// the systemd drop-ins of the unit, elsewhere absent.
std::optional<std::string> get_service_environment_variable(std::string_view name);

/// Windows registry lookup; absent on a system without a registry.
std::optional<std::string> get_service_environment_variable_windows(std::string_view name,
                                                                    std::string_view service_name = "KorvelAuthProxy");

/// The first assignment of `name` in "Environment=" lines of the unit's
/// drop-in files "{systemd_dir}/{unit}.service.d/*.conf", in path order. Any
/// read error ends the search with absent.
std::optional<std::string> get_service_environment_variable_linux(
    std::string_view name, std::string_view unit_name = "korvel",
    const std::filesystem::path& systemd_dir = "/etc/systemd/system");

/// Splits `text` into words by POSIX shell quoting (no expansion, no
/// comments); absent when the quoting does not balance.
std::optional<std::vector<std::string>> split_shell_words(std::string_view text);

}  // namespace korvel
