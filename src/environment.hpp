#pragma once

namespace korvel {

/// The environment switches, read once when the process starts.
struct EnvironmentSwitches {
    bool show_stack_trace = false;  ///< KORVEL_SHOW_STACK_TRACE is "true"
    bool verify_ssl = true;         ///< KORVEL_VERIFY_SSL is not "false"
    bool dev_debug = false;         ///< KORVEL_DEV_DEBUG is "true"
    bool mfa_keepalive = true;      ///< KORVEL_MFA_KEEPALIVE is not "false"

    /// The switches as the process environment gives them now.
    static EnvironmentSwitches from_process_environment();
};

/// The process's switches: read on first use, constant afterwards.
const EnvironmentSwitches& environment_switches();

/// Replaces the process's switches; for tests only.
void override_environment_switches(const EnvironmentSwitches& switches);

}  // namespace korvel
