/*
 * Asks the Linux kernel for uptime and system name; a failed call gives an absent uptime or the
 * bare name "Linux".
 */
#include "utils/platform/platform.hpp"

#include <sys/utsname.h>
#include <time.h>

namespace korvel::platform {

std::optional<double> system_uptime_seconds() {
    timespec ts{};
    // CLOCK_BOOTTIME also counts time spent suspended, unlike CLOCK_MONOTONIC.
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string platform_description() {
    utsname u{};
    if (::uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + "-" + u.release + "-" + u.version + "-" + u.machine;
}

}  // namespace korvel::platform
