/*
 * Runs a login's first factor over the configured sources in order and hands the caller one
 * result. Both handler entry points wrap their source call in an attempt and start a run, which
 * keeps itself alive through the completions it gives to the sources. A completion either moves
 * the run to the next source, when the error is a connection failure and a source is left, or ends
 * it through a single finishing step that also feeds the metrics. The helpers at the end log
 * escaped errors and classify exceptions.
 */
#include "auth/handlers/abstract_auth_handler.hpp"

#include <chrono>
#include <functional>

#include "exceptions/connection_failure.hpp"
#include "exceptions/korvel_exception.hpp"
#include "exceptions/primary_auth_exception.hpp"

namespace korvel {
namespace {

/// One run of the ordered source fallback.
class SourceFallback : public std::enable_shared_from_this<SourceFallback> {
public:
    /// Starts the operation on one source; the source completes it.
    using Attempt = std::function<void(AbstractAuthenticator& source, AbstractAuthenticator::EmailDone done)>;

    SourceFallback(AbstractAuthHandler::PrimaryAuthenticators sources, LoggerPtr logger,
                   std::shared_ptr<ServerMetrics> metrics, Attempt attempt, AbstractAuthenticator::EmailDone done)
        : sources_(std::move(sources)),
          logger_(std::move(logger)),
          metrics_(std::move(metrics)),
          attempt_(std::move(attempt)),
          done_(std::move(done)) {}

    // Needs an object already owned by a shared_ptr, since try_current_() calls
    // shared_from_this(); a run on the stack would throw there.
    void start() {
        if (metrics_) started_at_ = std::chrono::steady_clock::now();
        if (sources_.empty()) {
            // An empty list ends through finish_() too, so it is timed and counted like other
            // failures.
            finish_(std::make_exception_ptr(UnexpectedStateException("No authentication source is configured.")),
                    {});
            return;
        }
        try_current_();
    }

private:
    void try_current_() {
        // The index is copied because a source may complete inside attempt_ and advance index_
        // before the call returns.
        const auto index = index_;
        const auto& [name, source] = sources_[index];
        if (index > 0) logger_->warning("Trying next authentication source: " + name);
        try {
            attempt_(*source, [self = shared_from_this(), index](std::exception_ptr error, std::string email) {
                self->completed_(index, std::move(error), std::move(email));
            });
        } catch (...) {
            // A throw counts as this source's completion, so a thrown ConnectionFailure also moves
            // on to the next source. If the source had already completed, the check in
            // completed_() drops the throw.
            completed_(index, std::current_exception(), {});
        }
    }

    void completed_(std::size_t index, std::exception_ptr error, std::string email) {
        // a source that completes twice, or late, is not heard again
        if (finished_ || index != index_) return;
        // A refusal skips this block and ends the run, so a wrong password is not tried elsewhere.
        // With two unreachable sources, index 0 gives 1 < 2 and moves on; index 1 gives 2 < 2,
        // false, and the second source's error reaches the caller.
        if (error && is_connection_failure(error)) {
            if (metrics_) metrics_->count_upstream_connection_failure(sources_[index].first);
            logger_->warning("Cannot connect to: " + sources_[index].first + ". " + error_message(error));
            if (index + 1 < sources_.size()) {
                // Advancing before the next attempt makes a repeated completion from the old
                // source fail the index check.
                ++index_;
                try_current_();
                return;
            }
        }
        finish_(std::move(error), std::move(email));
    }

    void finish_(std::exception_ptr error, std::string email) {
        // Set before done runs, so a completion arriving during that call is ignored.
        finished_ = true;
        if (metrics_) {
            // The duration spans the whole run, including sources that could not be reached.
            metrics_->first_factor_seconds.observe(std::chrono::steady_clock::now() - started_at_);
            if (error) metrics_->count_first_factor_failure(error_kind(error));
        }
        // the handler's completion may hold the user's gate: it goes with this call. The
        // attempt stays, since a source that completes inside it still uses what it captured.
        auto done = std::exchange(done_, nullptr);
        done(std::move(error), std::move(email));
    }

    AbstractAuthHandler::PrimaryAuthenticators sources_;
    LoggerPtr logger_;
    std::shared_ptr<ServerMetrics> metrics_;
    std::chrono::steady_clock::time_point started_at_{};
    Attempt attempt_;
    AbstractAuthenticator::EmailDone done_;
    std::size_t index_ = 0;
    bool finished_ = false;
};

}  // namespace

AbstractAuthHandler::AbstractAuthHandler(LoggerPtr logger, PrimaryAuthenticators primary_authenticators)
    : logger(std::move(logger)), primary_authenticators(std::move(primary_authenticators)) {}

void AbstractAuthHandler::primary_auth(const std::string& username, const std::string& password,
                                       EmailDone done) const {
    // The credentials are captured by value, as a later source may be tried after the caller's
    // references are gone.
    std::make_shared<SourceFallback>(
        primary_authenticators, logger, metrics_,
        [username, password](AbstractAuthenticator& source, EmailDone source_done) {
            source.authenticate(username, password, std::move(source_done));
        },
        std::move(done))
        ->start();
}

void AbstractAuthHandler::primary_auth_with_2fa(const ReplierPtr& replier, const AppendMode& append_mode,
                                                UserGate::Pass pass, Done done) const {
    std::make_shared<SourceFallback>(
        primary_authenticators, logger, metrics_,
        [replier, append_mode, pass](AbstractAuthenticator& source, EmailDone source_done) {
            source.authenticate_with_2fa(replier, append_mode, pass,
                                         [source_done = std::move(source_done)](std::exception_ptr error) {
                                             // This path has no e-mail address to report: an empty
                                             // one passes through the run and the outer completion
                                             // discards it.
                                             source_done(std::move(error), {});
                                         });
        },
        [done = std::move(done)](std::exception_ptr error, std::string) { done(std::move(error)); })
        ->start();
}

void AbstractAuthHandler::reject_unexpected(const ReplierPtr& replier, const std::exception_ptr& error) const {
    logger->error("Unexpected error occurred during authentication. " + error_kind(error) + ": " +
                  error_message(error) + ")");
    // Without a replier the error is only logged.
    if (replier) replier->send_reject_response();
}

void AbstractAuthHandler::log_unexpected_first_factor(const std::exception_ptr& error,
                                                      std::string_view separator) const {
    logger->error("Unexpected error during 1fa. " + error_kind(error) + std::string(separator) +
                  error_message(error));
}

bool is_primary_auth_error(const std::exception_ptr& error) {
    // std::rethrow_exception must not be given a null pointer, so success is answered first.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const PrimaryAuthException&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool is_connection_failure(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        // Rethrowing is how the type held by an exception_ptr is tested; catching by reference
        // matches derived classes too.
        std::rethrow_exception(error);
    } catch (const ConnectionFailure&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace korvel
