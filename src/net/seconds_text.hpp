#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace korvel {

/// `duration` in seconds as error texts show it: "5 s", "0.25 s".
inline std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms) / 1000.0);
    return text;
}

}  // namespace korvel
