#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/append_mode.hpp"
#include "auth/handlers/abstract_authenticator.hpp"
#include "auth/handlers/abstract_replier.hpp"
#include "auth/user_gate.hpp"
#include "logging/abstract_logger.hpp"
#include "metrics/server_metrics.hpp"

namespace korvel {

/// The login flow of one proxy server: from a request that passed the front
/// end's checks to its answer, through the server's first-factor sources in
/// configured order and the second factor.
///
/// Handlers run on the event-loop thread. authenticate() never throws: every
/// failure ends in one answer through the replier or, where a rule says so,
/// in no answer at all.
class AbstractAuthHandler : public std::enable_shared_from_this<AbstractAuthHandler> {
public:
    /// Sources by name, in the order the proxy server lists them.
    using PrimaryAuthenticators = std::vector<std::pair<std::string, std::shared_ptr<AbstractAuthenticator>>>;
    using EmailDone = AbstractAuthenticator::EmailDone;
    using Done = AbstractAuthenticator::Done;

    explicit AbstractAuthHandler(LoggerPtr logger, PrimaryAuthenticators primary_authenticators = {});
    virtual ~AbstractAuthHandler() = default;
    AbstractAuthHandler(const AbstractAuthHandler&) = delete;
    AbstractAuthHandler& operator=(const AbstractAuthHandler&) = delete;

    /// Runs one login and answers through the replier, at once or later.
    virtual void authenticate(const ReplierPtr& replier) = 0;

    /// Checks the password with the sources in order, moving on only past a
    /// source that cannot be reached; completes with the e-mail address.
    void primary_auth(const std::string& username, const std::string& password, EmailDone done) const;
    /// The same fallback over the sources' first factor followed by the start
    /// of the second factor.
    void primary_auth_with_2fa(const ReplierPtr& replier, const AppendMode& append_mode, UserGate::Pass pass,
                               Done done) const;

    /// Counts first factors (duration, failures by kind, unreachable sources)
    /// in `metrics`; null: none. Set once, before the first login.
    void set_metrics(std::shared_ptr<ServerMetrics> metrics) { metrics_ = std::move(metrics); }

    /// The server logger.
    const LoggerPtr logger;
    const PrimaryAuthenticators primary_authenticators;

protected:
    /// What the front end does with an error that escapes a login: the error
    /// line "Unexpected error occurred during authentication. {kind}: {e})"
    /// and a reject.
    void reject_unexpected(const ReplierPtr& replier, const std::exception_ptr& error) const;
    /// The error line "Unexpected error during 1fa. {kind}{separator}{e}".
    void log_unexpected_first_factor(const std::exception_ptr& error, std::string_view separator) const;

    std::shared_ptr<ServerMetrics> metrics_;

    template <class Handler>
    std::shared_ptr<Handler> shared_as() {
        return std::static_pointer_cast<Handler>(shared_from_this());
    }
};

/// Whether `error` is a refusal of the first factor (PrimaryAuthException family).
bool is_primary_auth_error(const std::exception_ptr& error);
/// Whether `error` is a ConnectionFailure.
bool is_connection_failure(const std::exception_ptr& error);

}  // namespace korvel
