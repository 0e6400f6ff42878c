#pragma once

#include <cstdint>

namespace korvel {

/// Change detection between scheduled directory sync runs; read from keys of
/// the "directory_sync" section itself.
struct ChangeDetectionConfig {
    /// "change_detection".
    bool enabled = false;
    bool detect_deletes = true;
    /// At least 60.
    std::int64_t poll_interval_seconds = 60;
    /// At least 300.
    std::int64_t min_sync_interval_seconds = 600;
};

}  // namespace korvel
