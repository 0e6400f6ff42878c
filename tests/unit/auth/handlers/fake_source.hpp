/*
 * Stands in for a real first-factor source in handler tests. Both entry points record the call,
 * then go through later(), which runs the rest at once or after the delay, and failure(), which
 * turns the fixed verdict into an error or null. On success one reports an e-mail address, the
 * other starts the second factor.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "auth/handlers/abstract_authenticator.hpp"
#include "auth/korvel_authenticator.hpp"
#include "exceptions/connection_failure.hpp"
#include "exceptions/primary_auth_exception.hpp"

namespace korvel::test {

/// A first-factor source with a fixed verdict, given after `delay` on the
/// loop. On success it hands the login to the KorvelAuthenticator, as the
/// real sources do.
class FakeSource : public AbstractAuthenticator {
public:
    enum class Verdict { ACCEPT, REFUSE, UNREACHABLE, UNEXPECTED };

    FakeSource(std::shared_ptr<KorvelAuthenticator> korvel, Verdict verdict,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : korvel_(std::move(korvel)), verdict_(verdict), delay_(delay) {}

    void authenticate(const std::string& username, const std::string& password, EmailDone done) override {
        // Recorded before the delay, so tests can see the attempt while the verdict is still
        // pending.
        ++calls;
        passwords.push_back(password);
        later([this, username, done = std::move(done)] {
            if (const auto error = failure()) {
                done(error, {});
                return;
            }
            done(nullptr, username + "@example.com");
        });
    }

    // A failure goes to done alone and the second factor is never started. On success
    // done(nullptr) follows as soon as korvel_->authenticate() returns, so it reports the first
    // factor and not the outcome of the login.
    void authenticate_with_2fa(const ReplierPtr& replier, const AppendMode& append_mode, UserGate::Pass pass,
                               Done done) override {
        ++calls;
        passwords.push_back(append_mode.password);
        later([this, replier, append_mode, pass, done = std::move(done)] {
            if (const auto error = failure()) {
                done(error);
                return;
            }
            korvel_->authenticate(replier->username() + "@example.com", replier, append_mode, std::nullopt,
                                  std::nullopt, pass);
            done(nullptr);
        });
    }

    int calls = 0;
    std::vector<std::string> passwords;

private:
    // Null means success, which lets callers test the result directly in an if.
    std::exception_ptr failure() const {
        switch (verdict_) {
            case Verdict::ACCEPT: return nullptr;
            case Verdict::REFUSE: return std::make_exception_ptr(InvalidCredentialsException());
            case Verdict::UNREACHABLE:
                return std::make_exception_ptr(ConnectionFailure("Radius: Connection failed due to exceeded timeout."));
            case Verdict::UNEXPECTED: return std::make_exception_ptr(TlsFailure("handshake failed"));
        }
        // The switch returns for all four enumerators; this covers any other value.
        return nullptr;
    }

    template <class Fn>
    void later(Fn fn) {
        if (delay_.count() == 0) {
            fn();  // completes inside the call, as a source may
            return;
        }
        // The handler holds the timer's own shared pointer, since destroying the timer would
        // cancel the wait.
        auto timer = std::make_shared<boost::asio::steady_timer>(korvel_->executor(), delay_);
        timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) mutable { fn(); });
    }

    std::shared_ptr<KorvelAuthenticator> korvel_;
    Verdict verdict_;
    std::chrono::milliseconds delay_;
};

}  // namespace korvel::test
