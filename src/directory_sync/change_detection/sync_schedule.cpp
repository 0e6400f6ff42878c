/*
 * Draws a random start time outside the excluded hours and computes the wait until the next of two
 * daily runs.
 */
#include "directory_sync/change_detection/sync_schedule.hpp"

#include <algorithm>
#include <random>

namespace korvel {

std::pair<int, int> generate_random_hour_and_minute(std::span<const int> excluded_hours) {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> hours(0, 23);
    int hour = hours(generator);
    // all 24 hours excluded cannot happen with the service's list; stop anyway
    for (int tries = 0; std::ranges::find(excluded_hours, hour) != excluded_hours.end() && tries < 10000; ++tries) {
        hour = hours(generator);
    }
    std::uniform_int_distribution<std::size_t> minutes(0, SCHEDULE_START_MINUTES.size() - 1);
    return {hour, SCHEDULE_START_MINUTES[minutes(generator)]};
}

std::chrono::duration<double> get_schedule_delay(int hour, int minute, LocalDateTime now) {
    using namespace std::chrono;
    LocalDateTime start = floor<days>(now) + hours{hour} + minutes{minute};
    // With a start of 7:30 and now at 20:00, the first step gives 19:30, still past, and the
    // second 7:30 tomorrow: a wait of 11.5 hours. A start equal to now gives zero.
    if (now > start) start += hours{12};
    if (now > start) start += hours{12};
    return start - now;
}

}  // namespace korvel
