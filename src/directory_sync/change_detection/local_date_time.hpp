#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

/// A local wall-clock date and time without a zone, as the directory sync
/// schedule and the state file see it.
using LocalDateTime = std::chrono::local_time<std::chrono::microseconds>;

/// The local wall-clock time now.
LocalDateTime local_now();

/// The local date-time of a moment of the system clock.
LocalDateTime to_local(std::chrono::system_clock::time_point moment);

/// "YYYY-MM-DDTHH:MM:SS", the fraction of the second dropped.
std::string format_iso_local(LocalDateTime time);

/// Reads an ISO 8601 local date-time: "YYYY-MM-DD", optionally followed by
/// "T" (or a space) and "HH:MM", "HH:MM:SS" or "HH:MM:SS.ffffff" (one to six
/// digits of fraction). Anything else, a zone offset included, or a date or
/// time out of range, gives nothing.
std::optional<LocalDateTime> parse_iso_local(std::string_view text);

}  // namespace korvel
