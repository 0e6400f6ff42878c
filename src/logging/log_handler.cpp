#include "logging/log_handler.hpp"

#include <cstdio>
#include <exception>

namespace korvel {
namespace {

// The log itself may be what failed, so the report goes straight to stderr.
void report_failure(const char* what) noexcept {
    std::fprintf(stderr, "--- Logging error ---\n%s\n", what);
    std::fflush(stderr);
}

}  // namespace

void LogHandler::handle(const LogRecord& record) noexcept {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    try {
        emit(record);
    } catch (const std::exception& e) {
        report_failure(e.what());
    } catch (...) {
        report_failure("unknown error");
    }
}

void LogHandler::close() noexcept {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    do_close();
}

}  // namespace korvel
