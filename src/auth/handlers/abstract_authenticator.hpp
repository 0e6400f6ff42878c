#pragma once

#include <exception>
#include <functional>
#include <string>

#include "auth/append_mode.hpp"
#include "auth/handlers/abstract_replier.hpp"
#include "auth/user_gate.hpp"

namespace korvel {

/// A first-factor source: checks a user's password against an upstream
/// RADIUS server, a directory or Entra ID. Each source holds its proxy
/// server's KorvelAuthenticator.
///
/// Both operations complete through their handler, at once or later, on the
/// event-loop thread. A refused password or user completes with a member of
/// the PrimaryAuthException family; a source that cannot be reached with a
/// ConnectionFailure (the handler then tries the next source).
class AbstractAuthenticator {
public:
    /// Completion of a password check: the user's e-mail address (may be empty).
    using EmailDone = std::function<void(std::exception_ptr error, std::string email)>;
    /// Completion of a first factor followed by the start of the second.
    using Done = std::function<void(std::exception_ptr error)>;

    virtual ~AbstractAuthenticator() = default;

    /// Checks the password only.
    virtual void authenticate(const std::string& username, const std::string& password, EmailDone done) = 0;

    /// Checks the append mode's password for the replier's user and, when it
    /// is right, calls `authenticate` of the KorvelAuthenticator with the
    /// e-mail address, the replier, the append mode and `pass`; or answers the
    /// client itself. `done` succeeds once that hand-over (or answer) is made.
    /// `pass` holds the user's gate while the first factor runs; a source
    /// whose check is genuinely asynchronous releases it when the check starts.
    virtual void authenticate_with_2fa(const ReplierPtr& replier, const AppendMode& append_mode,
                                       UserGate::Pass pass, Done done) = 0;
};

}  // namespace korvel
