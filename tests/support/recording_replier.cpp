/*
 * Keeps the answers in a list, in the order they were given, instead of sending them anywhere. The
 * send methods append, and the checks look at the whole list, so a second answer, even of the same
 * kind, makes accepted_once and rejected_once false and only_message absent.
 */
#include "support/recording_replier.hpp"

#include <utility>

namespace korvel::test {

RecordingReplier::RecordingReplier(std::string username, std::string password, std::optional<std::string> state,
                                   std::string client_ip)
    : username_(std::move(username)),
      password_(std::move(password)),
      state_(std::move(state)),
      client_ip_(std::move(client_ip)) {}

void RecordingReplier::send_accept_response(const std::optional<std::string>& message) {
    answers_.push_back({Kind::ACCEPT, message, {}});
}

void RecordingReplier::send_reject_response(const std::optional<std::string>& message) {
    answers_.push_back({Kind::REJECT, message, {}});
}

void RecordingReplier::send_challenge_response(const std::optional<std::string>& message, const std::string& state) {
    answers_.push_back({Kind::CHALLENGE, message, state});
}

bool RecordingReplier::accepted_once() const { return answers_.size() == 1 && answers_[0].kind == Kind::ACCEPT; }

bool RecordingReplier::rejected_once() const { return answers_.size() == 1 && answers_[0].kind == Kind::REJECT; }

std::optional<std::string> RecordingReplier::only_message() const {
    // An only answer that carried no message gives absent too, so absence alone does not prove a
    // wrong count.
    if (answers_.size() != 1) return std::nullopt;
    return answers_[0].message;
}

}  // namespace korvel::test
