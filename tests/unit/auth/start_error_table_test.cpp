/*
 * Checks how classify_start_error turns an exception into a log line with its level, a
 * StartOutcome and a fail reason. One table pairs thrown values, held as exception_ptr, with the
 * expected results, and a single loop runs it for the user amy. Only the two FAIL_MODE rows, a 503
 * answer and a connection failure, expect a reason.
 */
#include "auth/start_error_table.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "exceptions/connection_failure.hpp"
#include "exceptions/api_exceptions.hpp"
#include "exceptions/connection_failure.hpp"
#include "exceptions/korvel_exception.hpp"

namespace korvel {
namespace {

TEST(StartErrorTable, EachErrorHasItsLineAndAnswer) {
    struct Row {
        std::exception_ptr error;
        LogLevel level;
        std::string line;
        StartOutcome outcome;
        std::string reason;
    };
    // The argument keeps its own static type, so the stored exception is not sliced to a base
    // class and the class name can show up in the line. It also lets a plain int through, which is
    // no exception class at all.
    const auto e = [](auto error) { return std::make_exception_ptr(error); };
    // In the fallback rows the class name stands without its namespace: out_of_range("key") gives
    // "out_of_range: key". The int 42 has no message, so its line ends right after "UnknownError:
    // ", trailing blank included.
    const std::vector<Row> rows = {
        {e(KorvelUserBypassedException("User bypassed.")), LogLevel::INFO, "User amy bypassed.", StartOutcome::ACCEPT,
         ""},
        {e(KorvelUserDeniedException("Access denied.")), LogLevel::INFO, "Access denied for user: amy",
         StartOutcome::REJECT, ""},
        {e(KorvelApiServerError(503, "Korvel responded with 503 status code. Error message: down")), LogLevel::WARNING,
         "Received a 503 status code from the Korvel API.", StartOutcome::FAIL_MODE, "503 status code."},
        {e(KorvelTransactionExpiredException("Transaction expired.")), LogLevel::ERROR,
         "KorvelTransactionExpiredException('Transaction expired.')", StartOutcome::REJECT, ""},
        {e(KorvelPasscodeException("Invalid passcode.")), LogLevel::ERROR,
         "KorvelPasscodeException('Invalid passcode.')", StartOutcome::REJECT, ""},
        {e(KorvelException("Empty transaction ID. Cannot proceed with MFA")), LogLevel::ERROR,
         "KorvelException('Empty transaction ID. Cannot proceed with MFA')", StartOutcome::REJECT, ""},
        {e(ConnectionFailure("Korvel request timed out.")), LogLevel::ERROR,
         "Connection error occurred while connecting to Korvel API: Korvel request timed out.",
         StartOutcome::FAIL_MODE, "Connection error"},
        {e(TlsFailure("SSL error occurred.")), LogLevel::ERROR,
         "Unexpected error during Korvel 2fa. TlsFailure: SSL error occurred.", StartOutcome::REJECT, ""},
        {e(HttpFailure("truncated answer")), LogLevel::ERROR,
         "Unexpected error during Korvel 2fa. HttpFailure: truncated answer", StartOutcome::REJECT, ""},
        {e(std::out_of_range("key")), LogLevel::ERROR, "Unexpected error during Korvel 2fa. out_of_range: key",
         StartOutcome::REJECT, ""},
        {e(42), LogLevel::ERROR, "Unexpected error during Korvel 2fa. UnknownError: ", StartOutcome::REJECT, ""},
    };
    for (const auto& row : rows) {
        const auto result = classify_start_error(row.error, "amy");
        EXPECT_EQ(result.line, row.line);
        // An exception_ptr has no readable form, so the expected line labels the row in a failure.
        EXPECT_EQ(result.level, row.level) << row.line;
        EXPECT_EQ(result.outcome, row.outcome) << row.line;
        EXPECT_EQ(result.fail_reason, row.reason) << row.line;
    }
}

}  // namespace
}  // namespace korvel
