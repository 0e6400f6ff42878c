#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/handlers/abstract_radius_replier.hpp"

namespace korvel::test {

/// A RADIUS replier that records every answer it is asked to send (also a
/// second one, which a real replier would ignore), so that tests can check
/// that a request was answered exactly once and how.
class RecordingReplier : public AbstractRadiusReplier {
public:
    enum class Kind { ACCEPT, REJECT, CHALLENGE };

    struct Answer {
        Kind kind;
        std::optional<std::string> message;
        std::string state;  ///< for a challenge
    };

    explicit RecordingReplier(std::string username, std::string password = {},
                              std::optional<std::string> state = std::nullopt,
                              std::string client_ip = "10.0.0.1");

    static std::shared_ptr<RecordingReplier> make(std::string username, std::string password = {},
                                                  std::optional<std::string> state = std::nullopt) {
        return std::make_shared<RecordingReplier>(std::move(username), std::move(password), std::move(state));
    }

    void send_accept_response(const std::optional<std::string>& message = std::nullopt) override;
    void send_reject_response(const std::optional<std::string>& message = std::nullopt) override;
    void send_challenge_response(const std::optional<std::string>& message, const std::string& state) override;

    const std::string& username() const override { return username_; }
    const std::string& client_ip() const override { return client_ip_; }
    const std::string& password() const override { return password_; }
    const std::optional<std::string>& state() const override { return state_; }

    const std::vector<Answer>& answers() const { return answers_; }
    std::size_t answer_count() const { return answers_.size(); }
    bool answered() const { return !answers_.empty(); }
    /// Exactly one answer, an accept.
    bool accepted_once() const;
    /// Exactly one answer, a reject.
    bool rejected_once() const;
    /// The message of the only answer (absent when there is not exactly one).
    std::optional<std::string> only_message() const;

private:
    std::string username_;
    std::string password_;
    std::optional<std::string> state_;
    std::string client_ip_;
    std::vector<Answer> answers_;
};

}  // namespace korvel::test
