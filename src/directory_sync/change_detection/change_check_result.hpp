#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

/// What one change-detection poll found.
struct ChangeCheckResult {
    bool changed = false;
    /// "host_changed", "baseline", "modify" or "delete"; absent when nothing changed.
    std::optional<std::string> reason;
    /// The directory's highestCommittedUSN when it was read.
    std::optional<std::int64_t> current_usn;
    /// The delete check could not be made (no rights on Deleted Objects, ...).
    bool delete_detection_unavailable = false;

    bool operator==(const ChangeCheckResult&) const = default;
};

}  // namespace korvel
