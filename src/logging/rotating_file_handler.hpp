#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "logging/log_handler.hpp"

namespace korvel {

/// The wall clock that decides when a log file rotates; injectable so that
/// rotation can be driven without waiting for midnight.
using LogClock = std::function<std::chrono::system_clock::time_point()>;

/// Writes formatted lines to a UTF-8 file opened for append, and rotates it
/// at every midnight UTC.
///
/// The first rotation is due at the first midnight UTC after the file's last
/// modification (after construction when the file is new), so a file last
/// written on an earlier day is rotated by the first line of a later day. At
/// a rotation the file is renamed to "{file}.YYYY-MM-DD", the UTC day it
/// covers, and a new file is opened; then, when `kept_count` is greater than
/// 0, the dated files of the same name beyond the newest `kept_count` are
/// deleted, oldest date first.
class RotatingFileHandler : public LogHandler {
public:
    /// Opens (creating when missing) `path`; throws std::system_error with
    /// the platform's error text when it cannot be opened.
    RotatingFileHandler(std::filesystem::path path, int kept_count, LogClock clock = {});
    ~RotatingFileHandler() override;

    const std::filesystem::path& path() const noexcept { return path_; }

    /// The midnight UTC after `t`.
    static std::chrono::system_clock::time_point next_midnight_utc(std::chrono::system_clock::time_point t);
    /// "YYYY-MM-DD" of the UTC day that holds `t`.
    static std::string utc_date(std::chrono::system_clock::time_point t);

protected:
    void emit(const LogRecord& record) override;
    void do_close() noexcept override;

private:
    void open_file_();
    void close_file_() noexcept;
    /// Returns a description of what went wrong, or an empty text.
    std::string rotate_(std::chrono::system_clock::time_point now);
    std::string delete_old_files_();

    std::filesystem::path path_;
    int kept_count_;
    LogClock clock_;
    int fd_ = -1;
    std::chrono::system_clock::time_point rollover_at_;
};

}  // namespace korvel
