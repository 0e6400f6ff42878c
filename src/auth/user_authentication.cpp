/*
 * Holds one pending second factor and passes its answer to the replier; sending a response neither
 * cancels the timer nor releases the gate, which take calls of their own.
 */
#include "auth/user_authentication.hpp"

#include <utility>

namespace korvel {

// username is declared before replier, so the name is read before the parameter is moved from.
UserAuthentication::UserAuthentication(Clock::time_point started_at, std::string user_email, ReplierPtr replier,
                                       std::optional<std::string> tid,
                                       std::optional<std::vector<std::string>> init_methods,
                                       const boost::asio::any_io_executor& executor)
    : started_at(started_at),
      user_email(std::move(user_email)),
      username(replier->username()),
      replier(std::move(replier)),
      tid(std::move(tid)),
      init_methods(std::move(init_methods)),
      timeout_task(executor) {}

void UserAuthentication::send_accept_response(const std::optional<std::string>& message) {
    replier->send_accept_response(message);
}

void UserAuthentication::send_reject_response(const std::optional<std::string>& message) {
    replier->send_reject_response(message);
}

void UserAuthentication::cancel_timeout_task() { timeout_task.cancel(); }

void UserAuthentication::release_gate() {
    // Resetting the pass alone would not open the gate while another copy of it exists.
    if (gate_pass) {
        gate_pass->release();
        gate_pass.reset();
    }
}

}  // namespace korvel
