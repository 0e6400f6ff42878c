#pragma once

#include <exception>
#include <string>

#include "logging/abstract_logger.hpp"

namespace korvel {

/// How a second-factor start that failed is answered.
enum class StartOutcome { ACCEPT, REJECT, FAIL_MODE };

/// One row of the start's error table, filled in for one error.
struct StartErrorRow {
    LogLevel level = LogLevel::ERROR;
    /// The line written before the answer.
    std::string line;
    StartOutcome outcome = StartOutcome::REJECT;
    /// The reason given to the fail mode (FAIL_MODE only).
    std::string fail_reason;
};

/// The row for an error raised while a second factor of `username` was being
/// started: opening the transaction, starting the method, confirming a code.
/// Only an unreachable service and a 5xx answer with a JSON body reach the
/// fail mode; every other failure is answered with an accept (the user is
/// bypassed) or a reject.
StartErrorRow classify_start_error(const std::exception_ptr& error, const std::string& username);

}  // namespace korvel
