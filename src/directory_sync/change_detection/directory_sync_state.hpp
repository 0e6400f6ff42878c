#pragma once

#include <optional>

#include "directory_sync/change_detection/change_detection_state.hpp"

namespace korvel {

/// Everything the service keeps across restarts for its directory sync: the
/// time of day of the twice-daily run and what change detection last saw.
struct DirectorySyncState {
    /// 0 to 23.
    std::optional<int> schedule_start_hour;
    /// 0 to 59 (0, 15, 30 or 45 when drawn by the service).
    std::optional<int> schedule_start_minute;
    ChangeDetectionState change_detection;

    bool operator==(const DirectorySyncState&) const = default;
};

}  // namespace korvel
