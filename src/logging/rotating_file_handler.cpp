/*
 * Appends log lines to one file and moves that file to a dated name once its UTC day is over. emit
 * drives this: it compares the clock with rollover_at_, lets rotate_ close, rename, reopen and
 * prune, then writes the line through fd_. rollover_at_ comes from the file's last write at
 * construction and from the current time at a rotation; fd_ is -1 while no file is open. Rotation
 * problems travel back as text, so that emit can write the line first and throw afterwards.
 */
#include "logging/rotating_file_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace korvel {
namespace {

using std::chrono::system_clock;

// Checks the shape only, not the calendar: "2024-99-99" passes, "2024-3-05" fails on its length.
bool is_date_suffix(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    // The cast is needed because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

std::system_error os_error(int code, const std::string& what) {
    return std::system_error(code, std::generic_category(), what);
}

// Adds the content of `from` to the end of `to`.
bool append_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::app);
    if (!in || !out) return false;
    out << in.rdbuf();
    // Brings delayed write errors into the stream state, on which the caller relies before it
    // removes the source file.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

// A negative kept_count becomes 0, which turns deletion off; this also keeps the later casts to
// size_t from wrapping to a huge number.
RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, int kept_count, LogClock clock)
    : path_(std::move(path)), kept_count_(std::max(kept_count, 0)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return system_clock::now(); };

    struct stat info {};
    // Has to run before open_file_, whose O_CREAT would make a new file look like an existing one.
    const bool existed = ::stat(path_.c_str(), &info) == 0;
    open_file_();
    system_clock::time_point last_written = clock_();
    if (existed) {
        last_written = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    }
    // A file last written on 2024-03-05 at 14:00 is due at 2024-03-06 00:00, so a restart days
    // later still rotates it on the first line.
    rollover_at_ = next_midnight_utc(last_written);
}

RotatingFileHandler::~RotatingFileHandler() { close_file_(); }

system_clock::time_point RotatingFileHandler::next_midnight_utc(system_clock::time_point t) {
    // The result is strictly after t: exactly midnight gives the midnight 24 hours later.
    return system_clock::time_point(std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1));
}

std::string RotatingFileHandler::utc_date(system_clock::time_point t) {
    const std::chrono::year_month_day day(std::chrono::floor<std::chrono::days>(t));
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return text;
}

void RotatingFileHandler::open_file_() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw os_error(errno, "Unable to open the log file '" + path_.string() + "'");
    fd_ = fd;
}

void RotatingFileHandler::close_file_() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void RotatingFileHandler::do_close() noexcept { close_file_(); }

void RotatingFileHandler::emit(const LogRecord& record) {
    const auto now = clock_();
    std::string rotation_failure;
    if (now >= rollover_at_) rotation_failure = rotate_(now);
    // after a failed open (at a rotation or a previous line) try again
    if (fd_ < 0) open_file_();

    std::string line = format_log_line(record);
    line.push_back('\n');
    const char* data = line.data();
    std::size_t left = line.size();
    // write may take only part of the line; the loop sends the rest from where it stopped.
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno, "Unable to write to the log file '" + path_.string() + "'");
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (!rotation_failure.empty()) throw std::runtime_error(rotation_failure);
}

std::string RotatingFileHandler::rotate_(system_clock::time_point now) {
    std::string failure;
    // A descriptor follows its file through a rename, and open_file_ below overwrites fd_, so the
    // old one has to be closed first.
    close_file_();

    // the file covers the day that ends at the due rotation moment
    std::filesystem::path dated = path_;
    // Named after the day that was due, not after now: a due moment of 2024-03-06 00:00 gives
    // ".2024-03-05" even when the next line comes on 2024-03-08.
    dated += "." + utc_date(rollover_at_ - std::chrono::days(1));
    std::error_code ec;
    if (std::filesystem::exists(path_, ec)) {
        // A POSIX rename silently replaces an existing target, hence the check.
        if (!std::filesystem::exists(dated, ec)) {
            std::filesystem::rename(path_, dated, ec);
            if (ec) failure = "Unable to rotate the log file '" + path_.string() + "': " + ec.message();
        } else if (append_file(path_, dated)) {
            // A file of that day is already there (the clock went back, or a
            // copy was put in place): keep its lines and add ours after them
            // rather than replacing it.
            std::filesystem::remove(path_, ec);
        } else {
            failure = "Unable to rotate the log file '" + path_.string() + "' into '" + dated.string() + "'";
        }
    }

    // Moves on even when the rename failed, so that the next line does not try again at once.
    // Counting from now skips idle days instead of rotating once for each.
    rollover_at_ = next_midnight_utc(now);
    try {
        open_file_();
    } catch (const std::exception& e) {
        if (!failure.empty()) failure += "; ";
        failure += e.what();
    }

    if (kept_count_ > 0) {
        const std::string deletion_failure = delete_old_files_();
        if (!deletion_failure.empty()) {
            if (!failure.empty()) failure += "; ";
            failure += deletion_failure;
        }
    }
    return failure;
}

std::string RotatingFileHandler::delete_old_files_() {
    const std::string prefix = path_.filename().string() + ".";
    std::filesystem::path directory = path_.parent_path();
    // A bare file name has an empty parent path, which cannot be listed.
    if (directory.empty()) directory = ".";

    std::vector<std::filesystem::path> dated;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // For "proxy.log", "proxy.log.2024-03-05" matches, while "proxy.log.1" and
        // "proxy.log.2024-03-05.gz" are left alone.
        if (name.size() == prefix.size() + 10 && name.compare(0, prefix.size(), prefix) == 0 &&
            is_date_suffix(std::string_view(name).substr(prefix.size()))) {
            dated.push_back(it->path());
        }
    }
    if (ec) return "Unable to list the log directory '" + directory.string() + "': " + ec.message();
    if (dated.size() <= static_cast<std::size_t>(kept_count_)) return {};

    // "YYYY-MM-DD" sorts by date
    std::sort(dated.begin(), dated.end());
    std::string failure;
    // Five dated files with kept_count_ 3 give 2, so the two oldest, sorted to the front, are
    // removed.
    const std::size_t excess = dated.size() - static_cast<std::size_t>(kept_count_);
    for (std::size_t i = 0; i < excess; ++i) {
        // A failed deletion does not stop the others; the last failure is the one returned.
        std::filesystem::remove(dated[i], ec);
        if (ec) failure = "Unable to delete the old log file '" + dated[i].string() + "': " + ec.message();
    }
    return failure;
}

}  // namespace korvel
