#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "directory_sync/change_detection/local_date_time.hpp"

namespace korvel {

/// What change detection remembers of the last successful full sync.
struct ChangeDetectionState {
    /// The directory host of the last successful full sync.
    std::optional<std::string> ldap_host;
    /// The directory's highestCommittedUSN read just before that sync.
    std::optional<std::int64_t> highest_committed_usn;
    /// Local date-time of that sync as ISO text ("2024-05-01T14:30:00").
    std::optional<std::string> last_sync_at;
    /// A sync was requested during the cooldown and has not run yet.
    bool sync_pending = false;

    /// The last sync time; nothing when the text is absent, empty or not an
    /// ISO date-time.
    std::optional<LocalDateTime> last_sync_time() const;
    /// Stores the time as ISO text with whole seconds, or null.
    void set_last_sync_time(std::optional<LocalDateTime> time);

    bool operator==(const ChangeDetectionState&) const = default;
};

}  // namespace korvel
