/*
 * Converts system clock moments to zoneless local date-times, and those to and from ISO text. Only
 * to_local consults the time zone, through the C library; formatting and parsing are plain
 * calendar arithmetic. parse_iso_local reads back what format_iso_local writes for four-digit
 * years.
 */
#include "directory_sync/change_detection/local_date_time.hpp"

#include <cstdio>
#include <ctime>

namespace korvel {
namespace {

using namespace std::chrono;

/// Reads exactly `count` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

LocalDateTime to_local(system_clock::time_point moment) {
    // floor rounds down even before 1970, so the remainder added below is never negative: -0.25 s
    // splits into -1 s and +0.75 s.
    const auto whole = floor<seconds>(moment);
    const std::time_t t = system_clock::to_time_t(whole);
    std::tm parts{};
    localtime_r(&t, &parts);
    // tm_year counts from 1900 and tm_mon from 0.
    const local_days day = local_days{year{parts.tm_year + 1900} / (parts.tm_mon + 1) / parts.tm_mday};
    return LocalDateTime{day.time_since_epoch() + hours{parts.tm_hour} + minutes{parts.tm_min} +
                         seconds{parts.tm_sec} + duration_cast<microseconds>(moment - whole)};
}

LocalDateTime local_now() { return to_local(system_clock::now()); }

std::string format_iso_local(LocalDateTime time) {
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<seconds>(time - day)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::optional<LocalDateTime> parse_iso_local(std::string_view text) {
    const auto y = digits(text, 0, 4);
    const auto mo = digits(text, 5, 2);
    const auto d = digits(text, 8, 2);
    // Once all three digit groups are found, the text has at least ten characters, so indexing the
    // separators stays in bounds. The later steps rely on the same order.
    if (!y || !mo || !d || text[4] != '-' || text[7] != '-') return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // Rejects days the month lacks, such as 30 February.
    if (!date.ok()) return std::nullopt;
    LocalDateTime result{local_days{date}.time_since_epoch()};
    if (text.size() == 10) return result;

    if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
    const auto h = digits(text, 11, 2);
    const auto mi = digits(text, 14, 2);
    if (!h || !mi || text[13] != ':' || *h > 23 || *mi > 59) return std::nullopt;
    result += hours{*h} + minutes{*mi};
    if (text.size() == 16) return result;

    const auto s = digits(text, 17, 2);
    if (text[16] != ':' || !s || *s > 59) return std::nullopt;
    result += seconds{*s};
    if (text.size() == 19) return result;

    if (text[19] != '.') return std::nullopt;
    const std::size_t fraction_digits = text.size() - 20;
    if (fraction_digits < 1 || fraction_digits > 6) return std::nullopt;
    const auto fraction = digits(text, 20, fraction_digits);
    if (!fraction) return std::nullopt;
    // Scales the fraction to microseconds: ".25" reads as 25 with two digits, the scale becomes
    // 10000, and the result is 250000.
    int scale = 1;
    for (std::size_t i = fraction_digits; i < 6; ++i) scale *= 10;
    result += microseconds{static_cast<long long>(*fraction) * scale};
    return result;
}

}  // namespace korvel
