/*
 * Turns the exception of a failed second-factor start into a log level, a log line, an outcome and
 * a fail-mode reason. It rethrows the stored exception and takes the first matching catch clause,
 * so a derived type must stand above its base.
 */
#include "auth/start_error_table.hpp"

#include "exceptions/api_exceptions.hpp"
#include "exceptions/connection_failure.hpp"
#include "exceptions/korvel_exception.hpp"

namespace korvel {

StartErrorRow classify_start_error(const std::exception_ptr& error, const std::string& username) {
    // Rethrowing a null exception_ptr is undefined, so null is answered first, with the same row
    // as an unknown type.
    if (!error) return {LogLevel::ERROR, "Unexpected error during Korvel 2fa. UnknownError: ", StartOutcome::REJECT, {}};
    try {
        std::rethrow_exception(error);
    } catch (const KorvelUserBypassedException&) {
        return {LogLevel::INFO, "User " + username + " bypassed.", StartOutcome::ACCEPT, {}};
    } catch (const KorvelUserDeniedException&) {
        return {LogLevel::INFO, "Access denied for user: " + username, StartOutcome::REJECT, {}};
    } catch (const KorvelApiServerError& e) {
        // Status 503 gives the reason "503 status code." for the fail mode.
        const std::string status = std::to_string(e.status_code());
        return {LogLevel::WARNING, "Received a " + status + " status code from the Korvel API.",
                StartOutcome::FAIL_MODE, status + " status code."};
    } catch (const KorvelException& e) {
        return {LogLevel::ERROR, render_error(e), StartOutcome::REJECT, {}};
    } catch (const ConnectionFailure& e) {
        return {LogLevel::ERROR, std::string("Connection error occurred while connecting to Korvel API: ") + e.what(),
                StartOutcome::FAIL_MODE, "Connection error"};
    } catch (const std::exception& e) {
        return {LogLevel::ERROR, "Unexpected error during Korvel 2fa. " + error_kind(e) + ": " + e.what(),
                StartOutcome::REJECT, {}};
    } catch (...) {
        // Something thrown that is not a std::exception has no what() to append.
        return {LogLevel::ERROR, "Unexpected error during Korvel 2fa. UnknownError: ", StartOutcome::REJECT, {}};
    }
}

}  // namespace korvel
