#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvel {

/// Bounds the log lines that dropped datagrams cost. Anyone who can reach a
/// RADIUS port can send bad datagrams without knowing the secret, so one
/// line per datagram would let them fill the log disk.
///
/// Per kind of drop and source address, the first drop is logged; repeats
/// within the next second are counted, and once that second is over one
/// summary says how many were left out. A kind tracks at most
/// `MAX_SOURCES` addresses at a time; drops from further addresses share one
/// window, so a flood from many (spoofed) addresses is bounded as well.
///
/// Loop thread only; the caller passes the time.
class DropLogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    enum class Kind : std::uint8_t {
        InvalidPacket,
        NotAccessRequest,
        MissingMessageAuthenticator,
        InvalidMessageAuthenticator,
        NotWhitelisted,
    };
    static constexpr std::size_t KIND_COUNT = 5;

    static constexpr std::chrono::seconds WINDOW{1};
    static constexpr std::size_t MAX_SOURCES = 64;
    /// The address shown for drops from addresses beyond `MAX_SOURCES`.
    static constexpr const char* OTHER_SOURCES = "other addresses";

    /// Repeats that a summary reports.
    struct Summary {
        Kind kind;
        std::string source;
        std::uint64_t suppressed;
    };

    /// Whether the drop of `kind` from `source` at `now` is logged; when not,
    /// it is counted for the summary.
    bool admit(Kind kind, const std::string& source, Clock::time_point now);

    /// The summaries of every window that has ended by `now` with repeats in
    /// it; ended windows are forgotten.
    std::vector<Summary> expire(Clock::time_point now);

    /// When the next window with repeats ends, if any does.
    std::optional<Clock::time_point> next_summary_at() const;

    /// The summary line, "Suppressed {n} similar log lines ({kind} from
    /// {source}) in the last second.".
    static std::string summary_text(const Summary& summary);

private:
    struct Window {
        Clock::time_point started;
        std::uint64_t suppressed = 0;
    };
    struct PerKind {
        std::unordered_map<std::string, Window> sources;
        std::optional<Window> others;
    };

    std::array<PerKind, KIND_COUNT> kinds_;
};

}  // namespace korvel
