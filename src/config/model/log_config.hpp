#pragma once

#include <cstdint>

namespace korvel {

/// The "log" section.
struct LogConfig {
    bool debug = false;                ///< debug-level logging
    std::int64_t log_files_count = 7;  ///< rotated log files kept ("remove_logs_older_than")
    bool syslog_enabled = false;       ///< also send lines to the local syslog (Linux)
};

}  // namespace korvel
