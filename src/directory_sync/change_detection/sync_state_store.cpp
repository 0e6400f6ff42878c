/*
 * Keeps the directory sync state in a JSON file and takes over the schedule from the legacy pickle
 * when that file yields nothing. load tries the JSON file, then the legacy one, and saves a
 * migrated schedule at once so that the next load finds it as JSON. Reading is lenient for each
 * member, while writing replaces the whole file through a temporary one. Standard exceptions from
 * reading, migrating or saving become warnings in the log. get_or_create_schedule_time changes
 * only the state object it is given, so the caller has to save it.
 */
#include "directory_sync/change_detection/sync_state_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "directory_sync/change_detection/legacy_schedule_reader.hpp"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Reports errno as it stands on entry, so it belongs directly after the failed operation.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

/// Reads at most `limit` bytes of `path`.
std::string read_bytes(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_errno("Cannot open " + path.string());
    std::string bytes(limit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(limit));
    // Reaching the end before `limit` sets the eof and fail bits but not bad, so a short file is
    // no error; the buffer is then cut to the bytes really read.
    if (in.bad()) throw_errno("Cannot read " + path.string());
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

/// Checks the members one by one; those of the wrong type or range are
/// noted and taken as absent.
class StateReader {
public:
    DirectorySyncState read(const Json& top) {
        DirectorySyncState state;
        const Json& schedule = section(top, "schedule");
        state.schedule_start_hour = bounded_integer(schedule, "schedule", "start_hour", 0, 23);
        state.schedule_start_minute = bounded_integer(schedule, "schedule", "start_minute", 0, 59);
        const Json& change = section(top, "change_detection");
        auto& detection = state.change_detection;
        detection.ldap_host = text(change, "change_detection", "ldap_host");
        if (auto usn = bounded_integer(change, "change_detection", "highest_committed_usn", 0,
                                       std::numeric_limits<std::int64_t>::max())) {
            detection.highest_committed_usn = *usn;
        }
        detection.last_sync_at = text(change, "change_detection", "last_sync_at");
        const Json* pending = member(change, "sync_pending");
        // When the member is absent or of another type, sync_pending keeps its default.
        if (pending && pending->is_boolean()) {
            detection.sync_pending = pending->get<bool>();
        } else if (pending) {
            note("change_detection.sync_pending", *pending);
        }
        return state;
    }

    const std::vector<std::string>& invalid() const { return invalid_; }

private:
    // Gives an empty object for a section that is absent, null or not an object, so that read can
    // look up members without further checks. The empty object is static because a reference to it
    // is returned; otherwise the reference points into `top`.
    const Json& section(const Json& top, const char* name) {
        static const Json empty = Json::object();
        const auto found = top.find(name);
        if (found == top.end() || found->is_null()) return empty;
        if (!found->is_object()) {
            note(name, *found);
            return empty;
        }
        return *found;
    }

    // Null counts as absent and is not noted, since render_state writes null for each unset
    // optional. The pointer is valid only as long as `object`.
    static const Json* member(const Json& object, const char* name) {
        const auto found = object.find(name);
        if (found == object.end() || found->is_null()) return nullptr;
        return &*found;
    }

    // The parser stores non-negative integers as unsigned and negative ones as signed, and
    // is_number_integer is true for both, hence the two branches. The unsigned branch compares
    // with `high` alone, which is enough while `low` is 0, as in each call here. A start_hour of
    // 24 takes that branch, exceeds 23 and is noted as "schedule.start_hour = 24".
    std::optional<std::int64_t> bounded_integer(const Json& object, const char* section_name, const char* name,
                                                std::int64_t low, std::int64_t high) {
        const Json* value = member(object, name);
        if (!value) return std::nullopt;
        // JSON true and 7.0 are not integers; a number beyond int64 is unsigned here
        if (value->is_number_integer() && !value->is_number_unsigned()) {
            const auto number = value->get<std::int64_t>();
            if (number >= low && number <= high) return number;
        } else if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(high)) {
            return static_cast<std::int64_t>(value->get<std::uint64_t>());
        }
        note(std::string(section_name) + "." + name, *value);
        return std::nullopt;
    }

    std::optional<std::string> text(const Json& object, const char* section_name, const char* name) {
        const Json* value = member(object, name);
        if (!value) return std::nullopt;
        if (value->is_string()) return value->get<std::string>();
        note(std::string(section_name) + "." + name, *value);
        return std::nullopt;
    }

    void note(const std::string& name, const Json& value) {
        invalid_.push_back(name + " = " + value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }

    std::vector<std::string> invalid_;
};

// ordered_json keeps the members in the order they are set here, where plain Json would sort them
// by name.
std::string render_state(const DirectorySyncState& state) {
    // The return type is spelled out because the two returns have different types.
    auto optional = [](const auto& value) -> nlohmann::ordered_json {
        if (value) return *value;
        return nullptr;
    };
    nlohmann::ordered_json schedule = nlohmann::ordered_json::object();
    schedule["start_hour"] = optional(state.schedule_start_hour);
    schedule["start_minute"] = optional(state.schedule_start_minute);
    const auto& detection = state.change_detection;
    nlohmann::ordered_json change = nlohmann::ordered_json::object();
    change["ldap_host"] = optional(detection.ldap_host);
    change["highest_committed_usn"] = optional(detection.highest_committed_usn);
    change["last_sync_at"] = optional(detection.last_sync_at);
    change["sync_pending"] = detection.sync_pending;
    nlohmann::ordered_json top = nlohmann::ordered_json::object();
    top["schedule"] = std::move(schedule);
    top["change_detection"] = std::move(change);
    // Bytes that are not valid UTF-8 are replaced; with the default handler dump would throw and
    // the state would not be saved.
    return top.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

SyncStateStore::SyncStateStore(const std::filesystem::path& directory, LoggerPtr logger)
    : state_path_(directory / STATE_FILE_NAME), legacy_path_(directory / LEGACY_FILE_NAME), logger_(std::move(logger)) {}

DirectorySyncState SyncStateStore::load() {
    if (auto state = read_state_file_()) return *state;
    if (auto migrated = migrate_legacy_()) {
        // save does not throw when the write fails, so the migrated schedule is still used for
        // this run. The legacy file stays in place, and the next load can migrate it again.
        save(*migrated);
        return *migrated;
    }
    return {};
}

std::optional<DirectorySyncState> SyncStateStore::read_state_file_() {
    std::error_code ec;
    // With an error code, exists returns false instead of throwing, so a path that cannot be
    // examined counts as missing.
    if (!std::filesystem::exists(state_path_, ec)) return std::nullopt;
    try {
        // a state file is a few hundred bytes; a much larger one is not ours
        constexpr std::size_t LIMIT = 1 << 20;
        // The one extra byte tells a file of exactly the limit, which passes, from a larger one.
        const std::string text = read_bytes(state_path_, LIMIT + 1);
        if (text.size() > LIMIT) throw std::runtime_error("the file is larger than 1 MiB");
        const Json top = Json::parse(text);
        if (!top.is_object()) throw std::runtime_error("the top level is not a JSON object");
        StateReader reader;
        DirectorySyncState state = reader.read(top);
        // Bad members are gathered into one warning, and the valid ones are still used.
        if (!reader.invalid().empty()) {
            std::string list;
            for (const auto& item : reader.invalid()) list += (list.empty() ? "" : ", ") + item;
            logger_->warning("Ignoring invalid values in directory sync state file " + state_path_.string() + ": " +
                             list + ". They are treated as absent.");
        }
        return state;
    } catch (const std::exception& e) {
        logger_->warning("Failed to load directory sync state from " + state_path_.string() + ": " + e.what() +
                         ". Starting with empty state.");
        return std::nullopt;
    }
}

std::optional<DirectorySyncState> SyncStateStore::migrate_legacy_() {
    std::error_code ec;
    if (!std::filesystem::exists(legacy_path_, ec)) return std::nullopt;
    try {
        // Reading one byte past the maximum lets read_legacy_schedule see and reject an oversized
        // file instead of decoding a truncated one.
        const auto pair = read_legacy_schedule(read_bytes(legacy_path_, MAX_LEGACY_SCHEDULE_SIZE + 1));
        // A well-formed value that is not a pair is passed over without a log entry.
        if (!pair) return std::nullopt;
        logger_->info("Migrating legacy AD sync schedule from " + legacy_path_.string() + " to " +
                      state_path_.string() + ".");
        DirectorySyncState state;
        state.schedule_start_hour = pair->first;
        state.schedule_start_minute = pair->second;
        return state;
    } catch (const std::exception& e) {
        logger_->warning("Failed to migrate legacy schedule file " + legacy_path_.string() + ": " + e.what());
        return std::nullopt;
    }
}

// The caller gets no sign of a failed write other than the warning in the log.
void SyncStateStore::save(const DirectorySyncState& state) {
    try {
        write_state_file_(state);
    } catch (const std::exception& e) {
        logger_->warning("Failed to save directory sync state to " + state_path_.string() + ": " + e.what());
    }
}

void SyncStateStore::write_state_file_(const DirectorySyncState& state) const {
    const std::string text = render_state(state);
    // A state file the service may not write stays as it is, although the
    // rename below would replace it.
    const int existing = ::open(state_path_.c_str(), O_WRONLY | O_CLOEXEC);
    // The open neither creates nor truncates, so it only probes for write permission. ENOENT is
    // accepted because the first save has no file to replace.
    if (existing >= 0) {
        ::close(existing);
    } else if (errno != ENOENT) {
        throw_errno("Cannot write " + state_path_.string());
    }

    // The temporary file lies in the same directory because rename cannot cross file systems.
    std::string temp = state_path_.string() + ".tmp-XXXXXX";
    // mkstemp puts the real name into `temp`, which the later steps use. It creates the file for
    // the owner alone, so the mode is widened next.
    int fd = ::mkstemp(temp.data());
    if (fd < 0) throw_errno("Cannot create a temporary file beside " + state_path_.string());
    try {
        ::fchmod(fd, 0644);
        std::size_t written = 0;
        // write may accept only part of the text or be interrupted by a signal, so the loop goes
        // on from what has been written.
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_errno("Cannot write " + temp);
            written += static_cast<std::size_t>(n);
        }
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on an incomplete file.
        if (::fsync(fd) != 0) throw_errno("Cannot flush " + temp);
        // fd becomes -1 before the close, so that the handler below does not close the same
        // descriptor again if close reports an error.
        const int closing = std::exchange(fd, -1);
        if (::close(closing) != 0) throw_errno("Cannot close " + temp);
        if (::rename(temp.c_str(), state_path_.c_str()) != 0) throw_errno("Cannot replace " + state_path_.string());
    } catch (...) {
        // The exception already carries its error code, so the cleanup may overwrite errno. The
        // previous state file is untouched when a step before the rename fails.
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
}

std::pair<int, int> SyncStateStore::get_or_create_schedule_time(DirectorySyncState& state,
                                                                const ScheduleTimeGenerator& generate,
                                                                std::span<const int> excluded_hours) {
    // Both parts must be present. If just one is, for example because a start_minute of 75 was
    // dropped on reading, hour and minute are both drawn anew.
    if (state.schedule_start_hour && state.schedule_start_minute) {
        return {*state.schedule_start_hour, *state.schedule_start_minute};
    }
    const auto [hour, minute] = generate(excluded_hours);
    state.schedule_start_hour = hour;
    state.schedule_start_minute = minute;
    return {hour, minute};
}

}  // namespace korvel
