#pragma once

#include <memory>
#include <mutex>

#include "logging/log_record.hpp"

namespace korvel {

/// A destination of log lines. `handle` serialises the writes of all
/// threads, so one line never interleaves with another and nothing (such as
/// a file rotation) happens in the middle of a line.
class LogHandler {
public:
    LogHandler() = default;
    virtual ~LogHandler() = default;
    LogHandler(const LogHandler&) = delete;
    LogHandler& operator=(const LogHandler&) = delete;

    /// Writes `record` under the handler's lock. A failure of the
    /// destination never reaches the caller: it is reported on stderr.
    void handle(const LogRecord& record) noexcept;

    /// Releases the destination; lines handled afterwards are dropped.
    void close() noexcept;

protected:
    /// Writes one record; called with the lock held.
    virtual void emit(const LogRecord& record) = 0;
    /// Releases the destination; called once, with the lock held.
    virtual void do_close() noexcept {}

private:
    std::mutex mutex_;
    bool closed_ = false;
};

using LogHandlerPtr = std::shared_ptr<LogHandler>;

}  // namespace korvel
