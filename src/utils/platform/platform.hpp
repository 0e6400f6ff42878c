#pragma once

#include <optional>
#include <string>

namespace korvel::platform {

/// Which operating system the program runs on.
constexpr bool is_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

constexpr bool is_linux() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

/// Seconds since the system booted, with a fraction; absent where unknown.
std::optional<double> system_uptime_seconds();

/// The one-line platform description: system name, release, version and
/// machine joined by hyphens.
std::string platform_description();

}  // namespace korvel::platform
