#pragma once

#include <chrono>

namespace korvel::test {

/// How long a test waits for something that must happen before calling it a
/// failure. Waits end as soon as their condition holds, so only a hang ever
/// reaches this; it is generous because a loaded machine or a sanitizer build
/// may not run a program for many seconds.
inline constexpr std::chrono::seconds WAIT_LIMIT{120};

}  // namespace korvel::test
