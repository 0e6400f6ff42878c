#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace korvel {

/// Keeps the requests of one user name of one proxy server in arrival order
/// while one of them is in a step that must not overlap with the next: the
/// first factor of a login, and the second-factor start from the blocker
/// check until the method is started. A request that arrives meanwhile is
/// parked and resumes, on the event loop, once the pass of the one before it
/// is released. So a retransmission meets the re-entry rule or the blocker
/// instead of a second password check.
///
/// Used on the event-loop thread only.
class UserGate {
public:
    class Token;
    /// Holding the gate of one user name. The gate opens for the next parked
    /// request when any copy calls release(), or when the last copy goes.
    using Pass = std::shared_ptr<Token>;
    /// What runs once the gate is held.
    using Continuation = std::function<void(Pass pass)>;

    explicit UserGate(boost::asio::any_io_executor executor);
    ~UserGate();
    UserGate(const UserGate&) = delete;
    UserGate& operator=(const UserGate&) = delete;

    /// Runs `continuation` at once when nobody holds the gate of `username`;
    /// otherwise parks it until the requests before it have released theirs.
    /// A parked continuation is posted to the executor, never run inside
    /// release().
    void enter(const std::string& username, Continuation continuation);

    /// Whether some request holds the gate of `username`.
    bool is_held(const std::string& username) const;
    /// How many requests of `username` are parked.
    std::size_t parked(const std::string& username) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// One request's hold on the gate of one user name.
class UserGate::Token {
public:
    Token(std::weak_ptr<State> state, std::string username);
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    /// Opens the gate for the next request; later calls do nothing.
    void release();
    bool released() const { return released_; }
    const std::string& username() const { return username_; }

private:
    std::weak_ptr<State> state_;
    std::string username_;
    bool released_ = false;
};

}  // namespace korvel
