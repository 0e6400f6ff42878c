#pragma once

// A fixture for the second factor against the real MFA service emulator:
// an event loop driven by the test, a recording logger, a KorvelClient and
// KorvelAuthenticators with short, injected durations.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/append_mode.hpp"
#include "auth/clients/korvel_client.hpp"
#include "auth/korvel_authenticator.hpp"
#include "net/event_loop.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/capturing_logger.hpp"
#include "support/recording_replier.hpp"
#include "support/wait_limit.hpp"

namespace korvel::test {

using namespace std::chrono_literals;

/// One emulator per test process.
inline MfaEmulatorRunner& shared_emulator() {
    static MfaEmulatorRunner emulator;
    return emulator;
}

/// An address where nothing listens.
inline std::string closed_url() { return "http://127.0.0.1:" + std::to_string(free_tcp_port()); }

struct AuthenticatorSettings {
    std::chrono::milliseconds auth_timeout = 10s;
    std::chrono::milliseconds socket_lifetime = 60s;
    FailMode fail_mode = FailMode::BYPASS;
    std::vector<AuthMethod> auth_methods = {AuthMethod::PUSH};
    /// Defaults to the emulator.
    std::string socket_url;
    /// Address of the REST API; defaults to the emulator.
    std::string api_url;
    /// Where outcomes are counted; none when null.
    std::shared_ptr<ServerMetrics> metrics;
};

class SecondFactorTest : public ::testing::Test {
protected:
    void SetUp() override {
        emulator().reset();
        // users decide quickly unless a test says otherwise
        emulator().set_defaults({{"outcomeDelayMs", 50}});
    }

    static MfaEmulatorRunner& emulator() { return shared_emulator(); }

    std::shared_ptr<KorvelAuthenticator> make_authenticator(AuthenticatorSettings settings = {}) {
        const std::string api = settings.api_url.empty() ? emulator().url() : settings.api_url;
        const std::string socket = settings.socket_url.empty() ? emulator().url() : settings.socket_url;
        auto client = std::make_shared<KorvelClient>(api, MfaEmulatorRunner::TOKEN, MfaEmulatorRunner::SECRET, logger);
        KorvelAuthenticatorOptions options;
        options.connect_timeout = 5s;
        options.clock = [start = clock_start, offset = clock_offset] { return start + *offset; };
        options.metrics = settings.metrics;
        return KorvelAuthenticator::create(loop, socket, client, settings.auth_timeout, settings.socket_lifetime,
                                           settings.fail_mode, settings.auth_methods, logger, true, options);
    }

    /// Moves the authenticators' clock forward. It stands still otherwise, so that
    /// elapsed times and blockers do not depend on how fast the test runs;
    /// timers run on real time.
    void advance_clock(std::chrono::milliseconds by) { *clock_offset += by; }

    /// Runs `fn` on the loop thread and returns once it has run.
    void on_loop(const std::function<void()>& fn) {
        bool done = false;
        loop.post([&] {
            fn();
            done = true;
        });
        run_until([&] { return done; });
    }

    /// Starts the second factor of `username` with the password field read as
    /// the method choice (as the no-credentials mode does).
    std::shared_ptr<RecordingReplier> start(KorvelAuthenticator& authenticator, const std::string& username,
                                            const std::string& typed = "") {
        auto replier = RecordingReplier::make(username, typed);
        on_loop([&] {
            authenticator.authenticate(username + "@example.com", replier, AppendMode::from_method_str(typed));
        });
        return replier;
    }

    /// Drives the loop until `predicate` holds or `limit` passes.
    bool run_until(const std::function<bool()>& predicate, std::chrono::milliseconds limit = WAIT_LIMIT) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            loop.context().run_one_for(20ms);
        }
        return true;
    }

    void run_for(std::chrono::milliseconds duration) { loop.context().run_for(duration); }

    /// Until the emulator has started a method for the user's newest transaction.
    bool run_until_method_started(const std::string& username, std::chrono::milliseconds limit = WAIT_LIMIT) {
        return run_until(
            [&] {
                const auto transactions = emulator().transactions(username);
                return !transactions.empty() && transactions.back().value("method", nlohmann::json()).is_string();
            },
            limit);
    }

    bool has(LogLevel level, const std::string& line) const { return logger->has(level, line); }

    const std::chrono::steady_clock::time_point clock_start = std::chrono::steady_clock::now();
    std::shared_ptr<std::chrono::milliseconds> clock_offset = std::make_shared<std::chrono::milliseconds>(0);
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    // declared before whatever lives on it, so that it goes last
    EventLoop loop;
};

}  // namespace korvel::test
