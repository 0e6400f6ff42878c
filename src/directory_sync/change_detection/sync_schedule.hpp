#pragma once

#include <array>
#include <chrono>
#include <span>
#include <utility>

#include "directory_sync/change_detection/local_date_time.hpp"

namespace korvel {

/// Hours at which neither of the two daily runs may start (in pairs twelve
/// hours apart).
inline constexpr std::array<int, 4> EXCLUDED_HOURS{6, 18, 8, 20};
/// Time between the two daily runs.
inline constexpr std::chrono::seconds TIME_INTERVAL_IN_SECONDS{43200};
/// Minutes a drawn start time may have.
inline constexpr std::array<int, 4> SCHEDULE_START_MINUTES{0, 15, 30, 45};

/// A start time: the hour uniformly among 0 to 23 less `excluded_hours`,
/// the minute uniformly among 0, 15, 30 and 45.
std::pair<int, int> generate_random_hour_and_minute(std::span<const int> excluded_hours);

/// Time from `now` until the first of today's hour:minute, twelve hours
/// later, or twenty-four hours later that is not in the past.
std::chrono::duration<double> get_schedule_delay(int hour, int minute, LocalDateTime now);

}  // namespace korvel
