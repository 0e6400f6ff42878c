#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "auth/handlers/abstract_replier.hpp"
#include "auth/user_gate.hpp"

namespace korvel {

/// One second factor waiting for its outcome: an entry of the in-flight table.
/// Lives on the event-loop thread only.
class UserAuthentication {
public:
    using Clock = std::chrono::steady_clock;

    /// Where the authentication stands until it is answered.
    enum class Phase {
        /// From the table entry until the method is started (or the code accepted).
        STARTING,
        /// The method is started; the outcome comes from the channel or the timeout.
        WAITING,
    };

    UserAuthentication(Clock::time_point started_at, std::string user_email, ReplierPtr replier,
                       std::optional<std::string> tid, std::optional<std::vector<std::string>> init_methods,
                       const boost::asio::any_io_executor& executor);
    UserAuthentication(const UserAuthentication&) = delete;
    UserAuthentication& operator=(const UserAuthentication&) = delete;

    /// When the entry was made.
    Clock::time_point started_at;
    /// The e-mail address from the first factor; empty when the mode has none.
    std::string user_email;
    /// The replier's user name: the key in the in-flight table.
    std::string username;
    /// The request to answer.
    ReplierPtr replier;
    /// Transaction id: absent until the transaction is opened, unless the caller gave it.
    std::optional<std::string> tid;
    /// Methods the service offered at init: absent until then, unless the caller gave them.
    std::optional<std::vector<std::string>> init_methods;
    /// The timeout timer.
    boost::asio::steady_timer timeout_task;

    Phase phase = Phase::STARTING;
    /// The timeout fell due while the start was still running; it is applied
    /// when the start's result comes back.
    bool timeout_due = false;
    /// The authentication relies on the open event channel (its connect has
    /// succeeded), so a closing channel ends it.
    bool on_channel = false;
    /// A confirmation is being turned into credentials; further events of the
    /// transaction find nothing to act on.
    bool confirming = false;
    /// The start's hold on the user's gate; released when the method is
    /// started or the authentication is answered.
    UserGate::Pass gate_pass;

    /// Passes the accept on to the replier.
    void send_accept_response(const std::optional<std::string>& message = std::nullopt);
    /// Passes the reject on to the replier.
    void send_reject_response(const std::optional<std::string>& message = std::nullopt);
    /// Cancels the timeout timer; one that has fired or been cancelled is left as it is.
    void cancel_timeout_task();
    /// Time since the entry was made.
    Clock::duration time_since_started_at(Clock::time_point now) const { return now - started_at; }
    /// Opens the user's gate for the next request, when this one still holds it.
    void release_gate();
};

}  // namespace korvel
