/*
 * Converts the last sync time between its stored ISO text and LocalDateTime.
 */
#include "directory_sync/change_detection/change_detection_state.hpp"

namespace korvel {

std::optional<LocalDateTime> ChangeDetectionState::last_sync_time() const {
    // Empty text counts as absent and is not handed to the parser.
    if (!last_sync_at || last_sync_at->empty()) return std::nullopt;
    return parse_iso_local(*last_sync_at);
}

void ChangeDetectionState::set_last_sync_time(std::optional<LocalDateTime> time) {
    if (time) {
        last_sync_at = format_iso_local(*time);
    } else {
        last_sync_at.reset();
    }
}

}  // namespace korvel
