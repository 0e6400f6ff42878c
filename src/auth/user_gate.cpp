/*
 * Lets one request per user name run at a time: enter() runs the first continuation at once and
 * queues later ones, and a release frees the name or hands it to the oldest in the queue. Tokens
 * hold the shared table weakly, so one that outlives the gate releases nothing.
 */
#include "auth/user_gate.hpp"

#include <deque>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>

namespace korvel {

struct UserGate::State {
    boost::asio::any_io_executor executor;
    /// A user name is present while a request holds its gate; the value is
    /// the queue of requests parked behind it, oldest first.
    std::unordered_map<std::string, std::deque<Continuation>> held;
};

UserGate::UserGate(boost::asio::any_io_executor executor) : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
}

UserGate::~UserGate() = default;

void UserGate::enter(const std::string& username, Continuation continuation) {
    const auto [it, inserted] = state_->held.try_emplace(username);
    if (!inserted) {
        it->second.push_back(std::move(continuation));
        return;
    }
    continuation(std::make_shared<Token>(state_, username));
}

bool UserGate::is_held(const std::string& username) const { return state_->held.contains(username); }

std::size_t UserGate::parked(const std::string& username) const {
    const auto it = state_->held.find(username);
    return it == state_->held.end() ? 0 : it->second.size();
}

UserGate::Token::Token(std::weak_ptr<State> state, std::string username)
    : state_(std::move(state)), username_(std::move(username)) {}

UserGate::Token::~Token() { release(); }

void UserGate::Token::release() {
    if (released_) return;
    // Set before anything else, so the destructor after an explicit release() cannot free a hold
    // that has since passed to another request.
    released_ = true;
    const auto state = state_.lock();
    if (!state) return;
    const auto it = state->held.find(username_);
    if (it == state->held.end()) return;
    if (it->second.empty()) {
        state->held.erase(it);
        return;
    }
    // the gate passes straight to the oldest parked request
    auto next = std::move(it->second.front());
    // The map entry stays, so a newcomer still parks before the posted continuation runs. With B
    // and C parked behind A, A's release posts B and parked() falls from 2 to 1.
    it->second.pop_front();
    auto pass = std::make_shared<Token>(state_, username_);
    boost::asio::post(state->executor,
                      [next = std::move(next), pass = std::move(pass)]() mutable { next(std::move(pass)); });
}

}  // namespace korvel
