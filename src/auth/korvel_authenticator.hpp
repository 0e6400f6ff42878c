#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "auth/access_response_blocker.hpp"
#include "auth/append_mode.hpp"
#include "auth/clients/korvel_client.hpp"
#include "auth/handlers/abstract_replier.hpp"
#include "auth/korvel_events_subscriber.hpp"
#include "auth/user_authentication.hpp"
#include "auth/user_gate.hpp"
#include "constants/enums.hpp"
#include "metrics/server_metrics.hpp"

namespace korvel {

/// Settings of a KorvelAuthenticator that operators do not configure; tests
/// shorten them.
struct KorvelAuthenticatorOptions {
    using Clock = std::chrono::steady_clock;

    /// After an answer, new attempts of the same user are rejected for this long.
    std::chrono::milliseconds access_response_delay = AccessResponseBlocker::ACCESS_RESPONSE_DELAY;
    /// Limit of one connect of the event channel.
    std::chrono::milliseconds connect_timeout = KorvelEventsSubscriber::CONNECT_TIMEOUT;
    /// Where elapsed times are read; the steady clock when empty.
    std::function<Clock::time_point()> clock;
    /// The proxy server's metrics: outcomes and durations of second factors (null: none).
    std::shared_ptr<ServerMetrics> metrics;
};

/// The second factor of one proxy server. It opens a transaction with the MFA
/// service, subscribes to its events, starts the method and answers the
/// client when the outcome is known: from the event channel, from a failure
/// while starting, or from its own timeout. One authentication per user name
/// is in flight at a time; a new attempt within a few seconds after an
/// answer is rejected at once; the fail mode decides when the service cannot
/// be used, but a TLS failure of the event channel always rejects.
///
/// Everything runs on the event-loop thread; the steps that wait for the
/// service are asynchronous, and each completion acts only on the
/// authentication it belongs to, if that one is still in the table.
class KorvelAuthenticator : public KorvelEventsSubscriber {
    struct Private {};

public:
    using Clock = std::chrono::steady_clock;
    using Options = KorvelAuthenticatorOptions;

    /// Added to the remaining time reported to a user who tries again while
    /// an authentication is in flight.
    static constexpr std::chrono::seconds AUTH_TIMEOUT_SAFETY_MARGIN{2};
    /// The reject message of every authentication ended by a closing channel.
    static constexpr std::string_view CONNECTION_TERMINATED_MESSAGE =
        "Connection with Korvel was terminated. Try again later.";

    /// Builds the authenticator and registers the closing of its channel
    /// (and the reject of every waiting login) before `loop` shuts down.
    static std::shared_ptr<KorvelAuthenticator> create(EventLoop& loop, std::string socket_url,
                                                       std::shared_ptr<const KorvelClient> korvel_client,
                                                       std::chrono::milliseconds auth_timeout,
                                                       std::chrono::milliseconds socket_lifetime, FailMode fail_mode,
                                                       std::vector<AuthMethod> auth_methods, LoggerPtr logger,
                                                       bool debug, Options options = {});

    KorvelAuthenticator(Private, EventLoop& loop, std::string socket_url,
                        std::shared_ptr<const KorvelClient> korvel_client, std::chrono::milliseconds auth_timeout,
                        std::chrono::milliseconds socket_lifetime, FailMode fail_mode,
                        std::vector<AuthMethod> auth_methods, LoggerPtr logger, bool debug, Options options);
    ~KorvelAuthenticator() override;

    /// The client of the proxy server's Korvel section (shared).
    const std::shared_ptr<const KorvelClient> korvel_client;
    /// Time the user has to finish the second factor.
    const std::chrono::milliseconds auth_timeout;
    /// Whether the fail mode lets the user in.
    const bool bypass_on_fail;
    /// Methods tried in order when the user chose none.
    const std::vector<AuthMethod> auth_methods;

    /// Starts the second factor for the replier's user, answers at once, or
    /// ignores the request (re-entry). Never throws; the answer may come
    /// later. `tid` and `init_methods` are given when the transaction is
    /// already open (challenge mode). `pass` is the caller's hold on the
    /// user's gate when it has one; otherwise the call enters the gate itself.
    void authenticate(std::string user_email, ReplierPtr replier, AppendMode append_mode,
                      std::optional<std::string> tid = std::nullopt,
                      std::optional<std::vector<std::string>> init_methods = std::nullopt,
                      UserGate::Pass pass = nullptr);

    /// Seconds until a new authentication of `username` may start: 0 when
    /// none is in flight, otherwise the ceiling of the time left plus
    /// AUTH_TIMEOUT_SAFETY_MARGIN. 0 or less means it may start now.
    int can_start_2fa_in(const std::string& username) const;

    /// The gate of this proxy server's user names, shared with its handlers.
    UserGate& gate() { return gate_; }
    /// The event loop's executor.
    boost::asio::any_io_executor executor() { return loop.context().get_executor(); }
    /// Number of authentications in flight.
    std::size_t in_flight_count() const { return users_authentications.size(); }

protected:
    void _on_disconnect() override;
    void _on_transaction_confirmed(const std::string& channel, const nlohmann::json& event) override;
    void _on_transaction_denied(const std::string& channel, const nlohmann::json& event) override;
    void _on_transaction_expired(const std::string& channel, const nlohmann::json& event) override;
    void before_shutdown() override;

private:
    using EntryPtr = std::shared_ptr<UserAuthentication>;

    /// Insertion-ordered in-flight table: a list in order and an index by user name.
    class InFlightTable {
    public:
        EntryPtr find(const std::string& username) const;
        /// Puts `entry` under its user name; a replaced entry keeps its place
        /// and is returned.
        EntryPtr put(EntryPtr entry);
        /// Removes `entry` when the table holds that very object.
        bool remove_if_current(const EntryPtr& entry);
        bool holds(const EntryPtr& entry) const;
        /// The first entry, in insertion order, that matches.
        EntryPtr find_first(const std::function<bool(const UserAuthentication&)>& match) const;
        /// Takes out the entries that match, in insertion order.
        std::vector<EntryPtr> take_all(const std::function<bool(const UserAuthentication&)>& match);
        std::size_t size() const { return index_.size(); }

    private:
        std::list<EntryPtr> order_;
        std::unordered_map<std::string, std::list<EntryPtr>::iterator> index_;
    };

    Clock::time_point now_() const;
    void start_(UserGate::Pass pass, std::string user_email, ReplierPtr replier, AppendMode append_mode,
                std::optional<std::string> tid, std::optional<std::vector<std::string>> init_methods);
    void arm_timeout_(const EntryPtr& entry);
    void timeout_step_(const EntryPtr& entry);
    void perform_2fa(const EntryPtr& entry, const std::string& client_ip, const AppendMode& append_mode);
    void continue_2fa_(const EntryPtr& entry, const AppendMode& append_mode);
    void method_answered_(const EntryPtr& entry, const AppendMode& append_mode, const nlohmann::json& answer);
    void method_started_(const EntryPtr& entry);
    void start_failed_(const EntryPtr& entry, const std::exception_ptr& error);
    void _trigger_fail_mode(const EntryPtr& entry, const std::string& reason);
    void final_accept_(const EntryPtr& entry, SecondFactorOutcome outcome = SecondFactorOutcome::APPROVED);
    void final_reject_(const EntryPtr& entry, SecondFactorOutcome outcome = SecondFactorOutcome::ERROR);
    /// Answers `entry` and ends it; false, and nothing sent, when the table
    /// no longer holds it.
    bool finish_(const EntryPtr& entry, bool accept, SecondFactorOutcome outcome);
    /// Counts how a second factor ended, and its duration.
    void count_outcome_(const UserAuthentication& entry, SecondFactorOutcome outcome);
    void record_blocker_(const std::string& username, bool success);
    /// Rejects, with the channel message, the entries that match.
    void reject_all_(const std::function<bool(const UserAuthentication&)>& match);
    EntryPtr find_by_tid_(const std::string& tid) const;
    /// Runs `step` for `entry` when the authenticator and the entry are
    /// still current; an error of the step goes through the error table.
    template <class Step>
    auto guarded_(const EntryPtr& entry, Step step);

    Options options_;
    UserGate gate_;
    /// The in-flight table.
    InFlightTable users_authentications;
    /// The blocker table.
    std::unordered_map<std::string, AccessResponseBlocker> access_response_blockers;
    std::size_t blockers_sweep_at_ = 1024;
    bool stopping_ = false;
};

}  // namespace korvel
