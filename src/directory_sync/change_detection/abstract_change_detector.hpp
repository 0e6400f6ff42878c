#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "directory_sync/change_detection/change_check_result.hpp"

namespace korvel {

/// Tells whether the directory changed since the last successful full sync.
/// Called from worker threads: a poll and a watermark read may run at once.
class AbstractChangeDetector {
public:
    virtual ~AbstractChangeDetector() = default;

    /// Compares the directory with the stored watermark and host. Throws
    /// when the directory cannot be reached, refuses the bind, or answers a
    /// search of the poll with an error.
    virtual ChangeCheckResult check_for_changes(std::optional<std::int64_t> stored_usn,
                                                const std::optional<std::string>& stored_host) = 0;

    /// The directory's highestCommittedUSN, or nothing when it gives none.
    /// Throws as check_for_changes does.
    virtual std::optional<std::int64_t> read_highest_committed_usn() = 0;
};

}  // namespace korvel
