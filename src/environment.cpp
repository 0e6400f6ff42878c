/*
 * Reads the switches from environment variables into one process-wide object, built on first
 * access and handed out by reference. Switches that default to on are turned off only by "false",
 * the others are turned on only by "true".
 */
#include "environment.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

namespace korvel {
namespace {

// Only the variable's value is lowered, so expected must be lower case. An unset variable matches
// nothing, and spaces are not trimmed.
bool env_equals(const char* name, std::string_view expected) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return false;
    std::string value(raw);
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value == expected;
}

EnvironmentSwitches& storage() {
    static EnvironmentSwitches switches = EnvironmentSwitches::from_process_environment();
    return switches;
}

}  // namespace

EnvironmentSwitches EnvironmentSwitches::from_process_environment() {
    EnvironmentSwitches s;
    s.show_stack_trace = env_equals("KORVEL_SHOW_STACK_TRACE", "true");
    s.verify_ssl = !env_equals("KORVEL_VERIFY_SSL", "false");
    s.dev_debug = env_equals("KORVEL_DEV_DEBUG", "true");
    s.mfa_keepalive = !env_equals("KORVEL_MFA_KEEPALIVE", "false");
    return s;
}

const EnvironmentSwitches& environment_switches() { return storage(); }

void override_environment_switches(const EnvironmentSwitches& switches) { storage() = switches; }

}  // namespace korvel
