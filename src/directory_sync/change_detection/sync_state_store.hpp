#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "directory_sync/change_detection/directory_sync_state.hpp"
#include "logging/abstract_logger.hpp"

namespace korvel {

/// Draws a start time (hour, minute) whose hour is none of the given hours.
using ScheduleTimeGenerator = std::function<std::pair<int, int>(std::span<const int> excluded_hours)>;

/// Keeps the directory sync state in "directory_sync_state.json" of the
/// program data directory, and migrates the schedule that earlier releases
/// kept in "internal.pkl" beside it. Neither loading nor saving ever fails:
/// problems are logged as warnings and the service carries on.
///
/// The file is one JSON object, two-space indented:
///   {"schedule": {"start_hour": int|null, "start_minute": int|null},
///    "change_detection": {"ldap_host": text|null, "highest_committed_usn": int|null,
///                         "last_sync_at": text|null, "sync_pending": bool}}
///
/// Used on the event-loop thread only.
class SyncStateStore {
public:
    static constexpr std::string_view STATE_FILE_NAME = "directory_sync_state.json";
    static constexpr std::string_view LEGACY_FILE_NAME = "internal.pkl";

    /// A store for the files in `directory` (the program data directory).
    SyncStateStore(const std::filesystem::path& directory, LoggerPtr logger);

    /// The state from the state file. Members of the wrong type or out of
    /// range (an hour outside 0 to 23, a minute outside 0 to 59, a negative
    /// watermark, a boolean where a number belongs) are taken as absent,
    /// with one warning that lists them. When the file is missing or cannot
    /// be read as a JSON object, the legacy schedule is migrated (and saved)
    /// if there is one; otherwise the state is empty.
    DirectorySyncState load();

    /// Writes `state` to a temporary file in the same directory and renames
    /// it over the state file, so that the file is always either the old or
    /// the new content. A state file that exists but cannot be written is
    /// left alone. Failures are logged.
    void save(const DirectorySyncState& state);

    /// The schedule's (hour, minute). When either is missing, a new pair is
    /// drawn from `generate` with `excluded_hours` and stored in `state`;
    /// the caller saves.
    static std::pair<int, int> get_or_create_schedule_time(DirectorySyncState& state,
                                                           const ScheduleTimeGenerator& generate,
                                                           std::span<const int> excluded_hours);

    const std::filesystem::path& state_path() const { return state_path_; }
    const std::filesystem::path& legacy_path() const { return legacy_path_; }

private:
    std::optional<DirectorySyncState> read_state_file_();
    std::optional<DirectorySyncState> migrate_legacy_();
    void write_state_file_(const DirectorySyncState& state) const;

    std::filesystem::path state_path_;
    std::filesystem::path legacy_path_;
    LoggerPtr logger_;
};

}  // namespace korvel
