/*
 * Decides which dropped datagrams get a log line and counts the rest for a later summary. admit()
 * opens a one-second window per kind and source and counts the repeats; next_summary_at() tells
 * when a count falls due, and expire() hands the counts out and removes ended windows. Until
 * expire() is called, a window holding repeats does not reopen, and its source stays unlogged.
 */
#include "radius_proxy/drop_log_limiter.hpp"

namespace korvel {
namespace {

const char* kind_text(DropLogLimiter::Kind kind) {
    switch (kind) {
        case DropLogLimiter::Kind::InvalidPacket: return "invalid packet";
        case DropLogLimiter::Kind::NotAccessRequest: return "non-AccessRequest packet";
        case DropLogLimiter::Kind::MissingMessageAuthenticator: return "request without Message-Authenticator";
        case DropLogLimiter::Kind::InvalidMessageAuthenticator: return "request with invalid Message-Authenticator";
        case DropLogLimiter::Kind::NotWhitelisted: return "host not in the hosts whitelist";
    }
    return "dropped packet";
}

bool window_open(const std::chrono::steady_clock::time_point started, const std::chrono::steady_clock::time_point now) {
    // Strictly less: a window started at 0 ms is already over at 1000 ms, the time
    // next_summary_at() gives, so an expire() at that moment collects it.
    return now - started < DropLogLimiter::WINDOW;
}

}  // namespace

bool DropLogLimiter::admit(Kind kind, const std::string& source, Clock::time_point now) {
    // The values of Kind index `kinds_`, so KIND_COUNT must grow with the enumerators.
    PerKind& per_kind = kinds_[static_cast<std::size_t>(kind)];
    auto found = per_kind.sources.find(source);
    if (found == per_kind.sources.end()) {
        if (per_kind.sources.size() >= MAX_SOURCES) {
            // windows without repeats are forgotten here, those with repeats by expire()
            std::erase_if(per_kind.sources, [now](const auto& item) {
                return item.second.suppressed == 0 && !window_open(item.second.started, now);
            });
        }
        if (per_kind.sources.size() < MAX_SOURCES) {
            per_kind.sources.emplace(source, Window{now, 0});
            return true;
        }
        // too many addresses at once: they share one window
        if (per_kind.others && window_open(per_kind.others->started, now)) {
            ++per_kind.others->suppressed;
            return false;
        }
        // an ended window with repeats is reported by expire() first
        if (per_kind.others && per_kind.others->suppressed > 0) {
            ++per_kind.others->suppressed;
            return false;
        }
        per_kind.others = Window{now, 0};
        return true;
    }
    Window& window = found->second;
    // Drops at 0, 300 and 900 ms log the first and count 2. One at 1200 ms, before expire() has
    // run, makes that 3, since starting a new window would lose the unreported count.
    if (window_open(window.started, now) || window.suppressed > 0) {
        ++window.suppressed;
        return false;
    }
    window = Window{now, 0};
    return true;
}

std::vector<DropLogLimiter::Summary> DropLogLimiter::expire(Clock::time_point now) {
    std::vector<Summary> summaries;
    for (std::size_t k = 0; k < KIND_COUNT; ++k) {
        const auto kind = static_cast<Kind>(k);
        PerKind& per_kind = kinds_[k];
        for (auto it = per_kind.sources.begin(); it != per_kind.sources.end();) {
            if (window_open(it->second.started, now)) {
                ++it;
                continue;
            }
            if (it->second.suppressed > 0) summaries.push_back({kind, it->first, it->second.suppressed});
            // erase() returns the next element, which keeps the loop valid; the source must be put
            // in the summary before its entry goes.
            it = per_kind.sources.erase(it);
        }
        if (per_kind.others && !window_open(per_kind.others->started, now)) {
            if (per_kind.others->suppressed > 0) summaries.push_back({kind, OTHER_SOURCES, per_kind.others->suppressed});
            per_kind.others.reset();
        }
    }
    return summaries;
}

std::optional<DropLogLimiter::Clock::time_point> DropLogLimiter::next_summary_at() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&next](const Window& window) {
        // A window without repeats has nothing to report, so it needs no wake-up.
        if (window.suppressed == 0) return;
        // This may lie in the past when expire() is late; the summary is then due at once.
        const auto end = window.started + WINDOW;
        if (!next || end < *next) next = end;
    };
    for (const PerKind& per_kind : kinds_) {
        for (const auto& [source, window] : per_kind.sources) consider(window);
        if (per_kind.others) consider(*per_kind.others);
    }
    return next;
}

std::string DropLogLimiter::summary_text(const Summary& summary) {
    return "Suppressed " + std::to_string(summary.suppressed) + " similar log lines (" + kind_text(summary.kind) +
           " from " + summary.source + ") in the last second.";
}

}  // namespace korvel
