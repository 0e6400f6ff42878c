/*
 * Runs second factors from the request to the answer. A start passes the user gate, takes a place
 * in the in-flight table, arms a timer, connects the event channel, subscribes to the transaction
 * and starts a method; an event, a failure or the timer then ends it through finish_, which sends
 * the answer. Completions arrive later and in no fixed order, so the table decides which one
 * counts: whoever takes the entry out answers, and later ones find it gone. A closing channel and
 * the shutdown take entries out in bulk by the same rule.
 */
#include "auth/korvel_authenticator.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "auth/start_error_table.hpp"
#include "exceptions/api_exceptions.hpp"
#include "exceptions/connection_failure.hpp"
#include "exceptions/korvel_exception.hpp"
#include "proto/socketio/json_text.hpp"

namespace korvel {
namespace {

using Json = KorvelClient::Json;

/// An answer of the MFA service that lacks what the next step needs.
KORVEL_DECLARE_ERROR(UnexpectedAnswerError, BaseError);

/// The {e} of a credentials answer that does not confirm the login.
constexpr std::string_view CREDENTIALS_NOT_CONFIRMED =
    "The Korvel API did not confirm the credentials (status is not OK)";

/// Whole seconds as an integer, anything else with its fraction.
std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    // std::to_string writes six decimals, so the trailing zeros are cut: 1500 ms becomes 1.500000
    // and then 1.5. Whole seconds have returned above, so a nonzero digit stops the loop before it
    // reaches the decimal point.
    std::string text = std::to_string(static_cast<double>(ms) / 1000.0);
    while (!text.empty() && text.back() == '0') text.pop_back();
    return text;
}

// Rethrowing is how the type behind an exception_ptr is learned. The pointer must not be null,
// since rethrowing a null one is undefined behaviour; the callers test the error first.
bool is_passcode_error(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const KorvelPasscodeException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// A connect error that matches here is rejected before the fail mode is asked, so widening this
// test takes logins away from the bypass. The error must not be null.
bool is_tls_failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TlsFailure&) {
        return true;
    } catch (...) {
        return false;
    }
}

/// The access token a "yotp" method answer carries in its result.
std::string yotp_token(const Json& answer) {
    if (answer.is_object()) {
        const auto result = answer.find("result");
        if (result != answer.end() && result->is_object()) {
            const auto token = result->find("token");
            if (token != result->end() && token->is_string()) return token->get<std::string>();
        }
    }
    // Thrown inside the guarded step that handles the method's answer, so it reaches start_failed_
    // and the error table like any other failure of the start.
    throw UnexpectedAnswerError("The answer of the yotp method carries no token.");
}

/// A channel name from the service, fit for one log line.
std::string printable(std::string_view text) {
    constexpr std::size_t LIMIT = 100;
    std::string out;
    for (const char c : text.substr(0, LIMIT)) {
        // Where char is signed, a byte such as 0xC3 would be negative, compare below 0x20 and be
        // replaced. The cast keeps bytes from 0x80 up unchanged, so that control bytes alone
        // become question marks.
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    // The limit counts bytes of the input: a name of 130 bytes comes out as its first 100 followed
    // by three dots.
    if (text.size() > LIMIT) out += "...";
    return out;
}

// The match is exact, case included. A lower-case ok, a status of another type, a missing status
// and an answer that is not an object all count as not confirmed, and the login is then rejected.
bool confirms_credentials(const Json& answer) {
    if (!answer.is_object()) return false;
    const auto status = answer.find("status");
    return status != answer.end() && status->is_string() && status->get_ref<const std::string&>() == "OK";
}

/// What a confirmation event carries: nothing usable (ignored), or an access
/// token that may be absent.
struct ConfirmationToken {
    bool well_formed = false;
    std::optional<std::string> token;
};

// Tells two cases apart that end differently. Missing, null or empty data, or an object without a
// token, is well formed but tokenless, and the caller rejects the login. A wrong type or
// unparsable text gives the default result, which the caller ignores, so the login goes on
// waiting. The data is JSON inside a string, hence the second parse: the text {"token":"abc"}
// yields abc.
ConfirmationToken token_of(const nlohmann::json& event) {
    // On a JSON value that is not an object, find returns end, so such an event is treated as one
    // without data.
    const auto data = event.find("data");
    if (data == event.end() || data->is_null()) return {true, std::nullopt};
    if (!data->is_string()) return {};
    const auto& text = data->get_ref<const std::string&>();
    if (text.empty()) return {true, std::nullopt};
    nlohmann::json decoded;
    try {
        decoded = socketio::parse_json_text(text);
    } catch (const socketio::FrameError&) {
        return {};
    }
    if (!decoded.is_object()) return {};
    const auto token = decoded.find("token");
    if (token == decoded.end() || token->is_null()) return {true, std::nullopt};
    if (!token->is_string()) return {};
    if (token->get_ref<const std::string&>().empty()) return {true, std::nullopt};
    return {true, token->get<std::string>()};
}

}  // namespace

// ---- in-flight table ----------------------------------------------------------

KorvelAuthenticator::EntryPtr KorvelAuthenticator::InFlightTable::find(const std::string& username) const {
    const auto it = index_.find(username);
    return it == index_.end() ? nullptr : *it->second;
}

KorvelAuthenticator::EntryPtr KorvelAuthenticator::InFlightTable::put(EntryPtr entry) {
    const auto it = index_.find(entry->username);
    // The list node stays and its pointer is swapped, so the stored iterator remains valid and the
    // new entry inherits the old position: with A, B and C in flight, a new B leaves the order A,
    // B, C.
    if (it != index_.end()) return std::exchange(*it->second, std::move(entry));
    // Refers into the UserAuthentication object and not into the pointer, so it stays valid after
    // the pointer has been moved into the list.
    const std::string& username = entry->username;
    order_.push_back(std::move(entry));
    index_.emplace(username, std::prev(order_.end()));
    return nullptr;
}

// Compares objects and not names. After a stale login was replaced its name is still found, but
// the old entry is no longer held, and that is how its late completions are recognised.
bool KorvelAuthenticator::InFlightTable::holds(const EntryPtr& entry) const {
    const auto it = index_.find(entry->username);
    return it != index_.end() && *it->second == entry;
}

bool KorvelAuthenticator::InFlightTable::remove_if_current(const EntryPtr& entry) {
    const auto it = index_.find(entry->username);
    if (it == index_.end() || *it->second != entry) return false;
    // Copied out first, because erasing the index node destroys the iterator stored in it.
    const auto position = it->second;
    index_.erase(it);
    order_.erase(position);
    return true;
}

// The index is keyed by user name, so a search by anything else, such as the transaction id, walks
// the list and takes longer the more logins are in flight.
KorvelAuthenticator::EntryPtr KorvelAuthenticator::InFlightTable::find_first(
    const std::function<bool(const UserAuthentication&)>& match) const {
    for (const auto& entry : order_) {
        if (match(*entry)) return entry;
    }
    return nullptr;
}

std::vector<KorvelAuthenticator::EntryPtr> KorvelAuthenticator::InFlightTable::take_all(
    const std::function<bool(const UserAuthentication&)>& match) {
    std::vector<EntryPtr> taken;
    for (auto it = order_.begin(); it != order_.end();) {
        if (match(**it)) {
            // The index goes first, while the entry can still name its key; after the move below,
            // the list slot holds null. The match function runs in the middle of this change and
            // must not touch the table.
            index_.erase((*it)->username);
            taken.push_back(std::move(*it));
            it = order_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// ---- construction --------------------------------------------------------------

std::shared_ptr<KorvelAuthenticator> KorvelAuthenticator::create(
    EventLoop& loop, std::string socket_url, std::shared_ptr<const KorvelClient> korvel_client,
    std::chrono::milliseconds auth_timeout, std::chrono::milliseconds socket_lifetime, FailMode fail_mode,
    std::vector<AuthMethod> auth_methods, LoggerPtr logger, bool debug, Options options) {
    auto authenticator = std::make_shared<KorvelAuthenticator>(
        Private{}, loop, std::move(socket_url), std::move(korvel_client), auth_timeout, socket_lifetime, fail_mode,
        std::move(auth_methods), std::move(logger), debug, std::move(options));
    // Called when the object is already owned by a shared_ptr; inside the constructor,
    // shared_from_this would still throw.
    authenticator->attach();
    return authenticator;
}

// The base class is initialised before the members, so options.connect_timeout is read before
// options_ takes the struct over by move.
KorvelAuthenticator::KorvelAuthenticator(Private, EventLoop& loop, std::string socket_url,
                                         std::shared_ptr<const KorvelClient> korvel_client,
                                         std::chrono::milliseconds auth_timeout,
                                         std::chrono::milliseconds socket_lifetime, FailMode fail_mode,
                                         std::vector<AuthMethod> auth_methods, LoggerPtr logger, bool debug,
                                         Options options)
    : KorvelEventsSubscriber(loop, std::move(socket_url), socket_lifetime, std::move(logger), debug,
                             options.connect_timeout),
      korvel_client(std::move(korvel_client)),
      auth_timeout(auth_timeout),
      bypass_on_fail(fail_mode == FailMode::BYPASS),
      auth_methods(std::move(auth_methods)),
      options_(std::move(options)),
      gate_(loop.context().get_executor()) {}

KorvelAuthenticator::~KorvelAuthenticator() = default;

// The start times, remaining times and blockers all use this reading, so a supplied clock moves
// them together. The timer armed in arm_timeout_ does not read it.
KorvelAuthenticator::Clock::time_point KorvelAuthenticator::now_() const {
    return options_.clock ? options_.clock() : Clock::now();
}

int KorvelAuthenticator::can_start_2fa_in(const std::string& username) const {
    const auto entry = users_authentications.find(username);
    if (!entry) return 0;
    const std::chrono::duration<double> left = auth_timeout - entry->time_since_started_at(now_());
    // With a limit of 60 seconds and 12.3 used, 47.7 are left, which rounds up to 48 and gives 50
    // with the margin. Past the limit the value falls on: at 61 seconds it is still 1, and at 62
    // it reaches 0, from where a new login may replace the old one.
    return static_cast<int>(std::ceil(left.count())) + static_cast<int>(AUTH_TIMEOUT_SAFETY_MARGIN.count());
}

// ---- the start -------------------------------------------------------------------

void KorvelAuthenticator::authenticate(std::string user_email, ReplierPtr replier, AppendMode append_mode,
                                       std::optional<std::string> tid,
                                       std::optional<std::vector<std::string>> init_methods, UserGate::Pass pass) {
    // The tables and flags here have no lock and rely on this thread. The check disappears in
    // builds with NDEBUG, so callers must keep to the rule themselves.
    assert(loop.running_in_this_thread());
    if (pass) {
        start_(std::move(pass), std::move(user_email), std::move(replier), std::move(append_mode), std::move(tid),
               std::move(init_methods));
        return;
    }
    try {
        const std::string username = replier->username();
        // The closure waiting in the gate holds the authenticator weakly, so a queued request does
        // not prolong its life; if it has gone by the time the gate opens, nothing is started.
        const std::weak_ptr<KorvelAuthenticator> weak =
            std::static_pointer_cast<KorvelAuthenticator>(shared_from_this());
        gate_.enter(username, [weak, user_email = std::move(user_email), replier, append_mode = std::move(append_mode),
                               tid = std::move(tid), init_methods = std::move(init_methods)](UserGate::Pass pass) {
            if (const auto self = weak.lock())
                self->start_(std::move(pass), user_email, replier, append_mode, tid, init_methods);
        });
    } catch (...) {
        const auto row = classify_start_error(std::current_exception(), replier->username());
        logger->log(row.level, row.line);
        replier->send_reject_response();
    }
}

void KorvelAuthenticator::start_(UserGate::Pass pass, std::string user_email, ReplierPtr replier,
                                 AppendMode append_mode, std::optional<std::string> tid,
                                 std::optional<std::vector<std::string>> init_methods) {
    EntryPtr entry;
    // a request that ends here lets the next one of the same user in at once
    const auto release = [&pass] {
        // Meant for exits before step 3, while the pass is still held here. Step 3 moves it into
        // the entry, and from then on the entry gives the gate back.
        if (pass) pass->release();
    };
    try {
        const std::string username = replier->username();
        // A request may have waited in the gate while before_shutdown ran. Without this test it
        // would enter the table after the last bulk reject and start a login on a closing service.
        if (stopping_) {
            replier->send_reject_response(std::string(CONNECTION_TERMINATED_MESSAGE));
            release();
            return;
        }
        const auto now = now_();

        // 1. an answer was sent moments ago
        if (const auto blocker = access_response_blockers.find(username); blocker != access_response_blockers.end()) {
            if (blocker->second.should_block(now, options_.access_response_delay)) {
                logger->info("Response has been sent to user: " + username +
                             ". The user has to wait 3 seconds before they can re-authenticate.");
                replier->send_reject_response();
                release();
                return;
            }
            // A blocker that no longer blocks is dropped on the way, which leaves the periodic
            // sweep in record_blocker_ with the users who do not come back.
            access_response_blockers.erase(blocker);
        }

        // 2. the user is already in flight
        if (users_authentications.find(username)) {
            // Asked here as well as in the RADIUS handler, because a call can also arrive without
            // a pass and time has gone by since that check. A positive value ends the request
            // without an answer; zero or less falls through to the replacement in step 3.
            const int time_to_wait = can_start_2fa_in(username);
            if (time_to_wait > 0) {
                logger->info("User " + username + " is currently undergoing authentication. They need to wait " +
                             std::to_string(time_to_wait) +
                             " seconds for their initial login to be rejected so that they can re-authenticate.");
                release();
                return;
            }
        }

        // 3. the entry (a stale one of the same user is replaced)
        entry = std::make_shared<UserAuthentication>(now, std::move(user_email), replier, std::move(tid),
                                                     std::move(init_methods), executor());
        // The entry is assigned before the pass is moved, so the catch below can tell from the
        // entry alone who holds the gate.
        entry->gate_pass = std::move(pass);
        // Such an old entry can be one whose timeout came due while it was still starting. Its
        // completions may still arrive; they find that the table no longer holds it and do no more
        // than release its gate.
        if (const auto replaced = users_authentications.put(entry)) {
            replaced->cancel_timeout_task();
            replaced->release_gate();
        }

        // 4. and 5.
        logger->debug("User " + username + " has " + seconds_text(auth_timeout) + " seconds left to finish 2FA.");
        // Armed before the connect, so the time spent on connecting and on opening the transaction
        // counts against the user's limit.
        arm_timeout_(entry);

        // 6. the event channel; 7. the second factor
        const std::weak_ptr<KorvelAuthenticator> weak =
            std::static_pointer_cast<KorvelAuthenticator>(shared_from_this());
        connect([weak, entry, client_ip = replier->client_ip(), append_mode](std::exception_ptr error) {
            const auto self = weak.lock();
            if (!self) return;
            // While the connect was running, the login may have been replaced by a newer one or
            // answered by the shutdown.
            if (!self->users_authentications.holds(entry)) {
                entry->release_gate();
                return;
            }
            if (error) {
                self->logger->error("Error occurred while connecting to the Korvel socket. " + render_error(error));
                // a certificate anybody on the path can present must not switch the second factor off
                if (is_tls_failure(error)) {
                    self->logger->warning("Denying access for user " + entry->username +
                                          ": the fail mode does not apply to a TLS failure.");
                    self->final_reject_(entry);
                    return;
                }
                self->_trigger_fail_mode(entry, "Connection error with the socket");
                return;
            }
            // Must be set before the transaction is opened: if the channel closes during that
            // call, _on_disconnect has to find this login among those it rejects.
            entry->on_channel = true;
            self->perform_2fa(entry, client_ip, append_mode);
        });
    } catch (...) {
        if (entry) {
            start_failed_(entry, std::current_exception());
        } else {
            // Without an entry the pass has not been moved, so this branch has to answer and free
            // the gate itself.
            const auto row = classify_start_error(std::current_exception(), replier->username());
            logger->log(row.level, row.line);
            replier->send_reject_response();
            release();
        }
    }
}

void KorvelAuthenticator::arm_timeout_(const EntryPtr& entry) {
    entry->timeout_task.expires_after(auth_timeout);
    const std::weak_ptr<KorvelAuthenticator> weak = std::static_pointer_cast<KorvelAuthenticator>(shared_from_this());
    // The timer is part of the entry, so a strong pointer in its own handler would keep a finished
    // login alive until the wait completed.
    const std::weak_ptr<UserAuthentication> weak_entry = entry;
    entry->timeout_task.async_wait([weak, weak_entry](const boost::system::error_code& ec) {
        // A cancelled wait arrives here with an error code. A cancel that comes after the expiry
        // was queued cannot recall it, which is why timeout_step_ looks at the table again.
        if (ec) return;
        const auto self = weak.lock();
        const auto entry = weak_entry.lock();
        if (self && entry) self->timeout_step_(entry);
    });
}

void KorvelAuthenticator::timeout_step_(const EntryPtr& entry) {
    if (!users_authentications.holds(entry)) return;
    // During the start the timeout is just noted. With a limit of 60 seconds and a method that
    // starts at 63, the reject goes out at 63, from method_started_; if the start fails first, the
    // error table picks the outcome instead.
    if (entry->phase == UserAuthentication::Phase::STARTING) {
        // applied when the start's result comes back
        entry->timeout_due = true;
        return;
    }
    logger->info("User " + entry->username + " did not manage to perform 2FA in time. Denying access.");
    final_reject_(entry, SecondFactorOutcome::TIMED_OUT);
}

// Turns a step into a completion handler for the client's calls. The variadic part lets one
// wrapper serve calls that return an error alone and those that add a value. What the step throws
// ends in start_failed_, which is why the steps simply rethrow the error they are given.
template <class Step>
auto KorvelAuthenticator::guarded_(const EntryPtr& entry, Step step) {
    const std::weak_ptr<KorvelAuthenticator> weak = std::static_pointer_cast<KorvelAuthenticator>(shared_from_this());
    return [weak, entry, step = std::move(step)](std::exception_ptr error, auto&&... value) mutable {
        const auto self = weak.lock();
        if (!self) return;
        if (!self->users_authentications.holds(entry)) {
            entry->release_gate();
            return;
        }
        try {
            step(*self, entry, std::move(error), std::forward<decltype(value)>(value)...);
        } catch (...) {
            self->start_failed_(entry, std::current_exception());
        }
    };
}

void KorvelAuthenticator::perform_2fa(const EntryPtr& entry, const std::string& client_ip,
                                      const AppendMode& append_mode) {
    try {
        logger->info("User: " + entry->username + " started 2fa.");
        // A caller that brings an open transaction skips the init call and must bring its methods
        // too; otherwise the answer to init fills in both before continue_2fa_ dereferences them.
        if (entry->tid) {
            continue_2fa_(entry, append_mode);
            return;
        }
        korvel_client->async_do_init(
            executor(), entry->user_email, entry->username, client_ip,
            guarded_(entry, [append_mode](KorvelAuthenticator& self, const EntryPtr& entry, std::exception_ptr error,
                                          TransactionInit init) {
                if (error) std::rethrow_exception(error);
                entry->tid = std::move(init.tid);
                entry->init_methods = std::move(init.methods);
                self.continue_2fa_(entry, append_mode);
            }));
    } catch (...) {
        // Catches what is thrown before an asynchronous call is under way; later errors arrive
        // through guarded_.
        start_failed_(entry, std::current_exception());
    }
}

void KorvelAuthenticator::continue_2fa_(const EntryPtr& entry, const AppendMode& append_mode) {
    logger->info("Transaction ID: " + *entry->tid);
    // Reached when a caller passed a transaction id without methods. The list is dereferenced
    // below, so the start ends here through the error table.
    if (!entry->init_methods)
        throw KorvelException("Init methods are not set. This is an unexpected state, please contact support.");
    // subscribed before any method starts, so that no event can be missed
    subscribe(*entry->tid);
    // A method chosen in the password replaces the configured list, so auth_methods is not tried
    // when that one method fails.
    if (append_mode.method) {
        logger->info("Append mode with method: " + std::string(enum_value(*append_mode.method)) + " detected.");
        korvel_client->async_do_methods_in_order(
            executor(), entry->username, *entry->tid, {*append_mode.method}, *entry->init_methods,
            guarded_(entry, [append_mode](KorvelAuthenticator& self, const EntryPtr& entry, std::exception_ptr error,
                                          Json answer) {
                if (error) std::rethrow_exception(error);
                self.method_answered_(entry, append_mode, answer);
            }));
        return;
    }
    korvel_client->async_do_methods_in_order(
        executor(), entry->username, *entry->tid, auth_methods, *entry->init_methods,
        guarded_(entry, [](KorvelAuthenticator& self, const EntryPtr& entry, std::exception_ptr error, Json) {
            // The answer itself is not needed on this path: the result of the login comes later as
            // an event on the subscribed channel.
            if (error) std::rethrow_exception(error);
            self.method_started_(entry);
        }));
}

void KorvelAuthenticator::method_answered_(const EntryPtr& entry, const AppendMode& append_mode,
                                           const Json& answer) {
    // A missing code becomes an empty text that is still sent, so the verdict on it is left to the
    // service. The method itself must be set, as the switch dereferences it untested.
    const std::string code = append_mode.code.value_or("");
    switch (*append_mode.method) {
        case AuthMethod::TOTP:
            korvel_client->async_confirm_code(
                executor(), *entry->tid, code,
                guarded_(entry, [](KorvelAuthenticator& self, const EntryPtr& entry, std::exception_ptr error) {
                    // A wrong code is a result of the login and not a fault of the service. It is
                    // denied here and kept away from the error table, where a row may lead to the
                    // fail mode and so to a bypass.
                    if (error && is_passcode_error(error)) {
                        self.logger->info("User " + entry->username + " provided an incorrect Mobile Passcode.");
                        self.final_reject_(entry, SecondFactorOutcome::DENIED);
                        return;
                    }
                    if (error) std::rethrow_exception(error);
                    // An accepted code does not let the user in yet; the login now waits for the
                    // confirmation event and its token.
                    self.method_started_(entry);
                }));
            return;
        case AuthMethod::YOTP:
            // This call is tied to the login by the access token from the method's answer, where
            // the TOTP call uses the transaction id.
            korvel_client->async_confirm_yotp(
                executor(), yotp_token(answer), code,
                guarded_(entry, [](KorvelAuthenticator& self, const EntryPtr& entry, std::exception_ptr error) {
                    if (error && is_passcode_error(error)) {
                        self.logger->info("User " + entry->username + " provided an incorrect Yubikey OTP.");
                        self.final_reject_(entry, SecondFactorOutcome::DENIED);
                        return;
                    }
                    if (error) std::rethrow_exception(error);
                    self.method_started_(entry);
                }));
            return;
        // The remaining methods have no code to hand over, so one that was appended is not used.
        default:
            method_started_(entry);
            return;
    }
}

// Ends the start. The gate can open now because the in-flight table holds back further attempts of
// the same user from here on.
void KorvelAuthenticator::method_started_(const EntryPtr& entry) {
    entry->phase = UserAuthentication::Phase::WAITING;
    entry->release_gate();
    // The phase has to change first. In STARTING, timeout_step_ would note the timeout once more
    // and return, and the login would stay open with its timer already spent.
    if (entry->timeout_due) timeout_step_(entry);
}

void KorvelAuthenticator::start_failed_(const EntryPtr& entry, const std::exception_ptr& error) {
    if (!users_authentications.holds(entry)) {
        entry->release_gate();
        return;
    }
    const auto row = classify_start_error(error, entry->username);
    logger->log(row.level, row.line);
    // ACCEPT lets the user in without a second factor whatever the fail mode is, and is counted
    // apart from a fail mode bypass. REJECT uses the default outcome, ERROR.
    switch (row.outcome) {
        case StartOutcome::ACCEPT: final_accept_(entry, SecondFactorOutcome::BYPASSED); break;
        case StartOutcome::REJECT: final_reject_(entry); break;
        case StartOutcome::FAIL_MODE: _trigger_fail_mode(entry, row.fail_reason); break;
    }
}

void KorvelAuthenticator::_trigger_fail_mode(const EntryPtr& entry, const std::string& reason) {
    // finish_ makes the same test, but without this one the warning would be logged for a login
    // that has already been answered.
    if (!users_authentications.holds(entry)) return;
    if (bypass_on_fail) {
        logger->warning("Fail mode triggered. Bypassing user " + entry->username + ". Reason: " + reason);
        final_accept_(entry, SecondFactorOutcome::FAIL_MODE_BYPASS);
    } else {
        logger->warning("Fail mode triggered. Denying access for user " + entry->username + ". Reason: " + reason);
        final_reject_(entry, SecondFactorOutcome::FAIL_MODE_DENY);
    }
}

// ---- answers -----------------------------------------------------------------------

void KorvelAuthenticator::final_accept_(const EntryPtr& entry, SecondFactorOutcome outcome) {
    finish_(entry, true, outcome);
}

void KorvelAuthenticator::final_reject_(const EntryPtr& entry, SecondFactorOutcome outcome) {
    finish_(entry, false, outcome);
}

// Uses the metrics pointer untested; both callers check it for null first.
void KorvelAuthenticator::count_outcome_(const UserAuthentication& entry, SecondFactorOutcome outcome) {
    options_.metrics->count_second_factor(outcome);
    options_.metrics->second_factor_seconds.observe(entry.time_since_started_at(now_()));
}

bool KorvelAuthenticator::finish_(const EntryPtr& entry, bool accept, SecondFactorOutcome outcome) {
    // Taking the entry out is what earns the right to answer. When a denial and the timeout come
    // close together, the second finds the entry gone and sends nothing, so the client gets one
    // answer and the metrics one count.
    if (!users_authentications.remove_if_current(entry)) return false;
    if (options_.metrics) count_outcome_(*entry, outcome);
    entry->cancel_timeout_task();
    entry->release_gate();
    // Recorded before the answer goes out, so that a retry prompted by the answer already meets
    // the blocker.
    record_blocker_(entry->username, accept);
    if (accept) {
        entry->send_accept_response();
    } else {
        entry->send_reject_response();
    }
    return true;
}

void KorvelAuthenticator::record_blocker_(const std::string& username, bool success) {
    const auto now = now_();
    access_response_blockers.insert_or_assign(username, AccessResponseBlocker(success, now));
    // The map keeps one entry per user name, and outside the sweep an entry leaves when its user
    // tries again; names that do not return would otherwise pile up.
    if (access_response_blockers.size() < blockers_sweep_at_) return;
    // entries past the delay have no effect any more
    std::erase_if(access_response_blockers, [&](const auto& item) {
        return !item.second.should_block(now, options_.access_response_delay);
    });
    // If 700 entries remain, the next sweep waits for 1400; if 300 remain, it waits for 1024.
    // Doubling keeps a map full of live entries from being scanned on every answer.
    blockers_sweep_at_ = std::max<std::size_t>(1024, 2 * access_response_blockers.size());
}

void KorvelAuthenticator::reject_all_(const std::function<bool(const UserAuthentication&)>& match) {
    // The matching entries have left the table before the first reject is sent, so nothing set off
    // by an answer can find them. Unlike finish_, this records no blocker, and the users can try
    // again at once.
    for (const auto& entry : users_authentications.take_all(match)) {
        if (options_.metrics) count_outcome_(*entry, SecondFactorOutcome::CHANNEL_CLOSED);
        entry->cancel_timeout_task();
        entry->release_gate();
        entry->send_reject_response(std::string(CONNECTION_TERMINATED_MESSAGE));
    }
}

KorvelAuthenticator::EntryPtr KorvelAuthenticator::find_by_tid_(const std::string& tid) const {
    return users_authentications.find_first([&](const UserAuthentication& entry) {
        // Skipping confirming entries keeps a repeated confirmation from asking for the
        // credentials twice, and a late denial or expiry from ending a login whose token is being
        // checked. The test for an empty id keeps two empty ids from counting as a match.
        return !entry.confirming && entry.tid && !entry.tid->empty() && *entry.tid == tid;
    });
}

// ---- hooks ---------------------------------------------------------------------------

void KorvelAuthenticator::_on_transaction_confirmed(const std::string& channel, const nlohmann::json& event) {
    const auto tid = _parse_tid(channel);
    const auto token = token_of(event);
    // A malformed event leaves the login and its timer as they are, so a proper event can still
    // complete it.
    if (!tid || !token.well_formed) {
        logger->debug("Ignored a malformed transactionConfirmed event on channel " + printable(channel) + ".");
        return;
    }
    const auto entry = find_by_tid_(*tid);
    if (!entry) {
        logger->info("Detected a user accepting 2FA after authentication timeout. Ignoring the request.");
        return;
    }
    if (!token.token) {
        logger->error("Received no access token for transaction with id: " + *tid +
                      ". This is an unexpected state, please contact support. Access denied.");
        final_reject_(entry);
        return;
    }
    entry->cancel_timeout_task();
    // Set together with the stopped timer: the user has acted in time, and from here the
    // credentials answer decides, unless the channel closes or the service stops first.
    entry->confirming = true;
    const std::weak_ptr<KorvelAuthenticator> weak = std::static_pointer_cast<KorvelAuthenticator>(shared_from_this());
    korvel_client->async_credentials(executor(), *token.token, [weak, entry](std::exception_ptr error, Json answer) {
        const auto self = weak.lock();
        // the entry may have been answered meanwhile (the channel closed, the service stopped)
        if (!self || !self->users_authentications.holds(entry)) return;
        // The event alone grants nothing. The token it carried must be taken to the service and
        // come back with a confirming status; an error and any other answer both reject.
        if (!error && confirms_credentials(answer)) {
            self->logger->info("User: " + entry->username +
                               " has confirmed their identity using 2FA. Access granted.");
            self->final_accept_(entry);
            return;
        }
        const std::string reason = error ? error_message(error) : std::string(CREDENTIALS_NOT_CONFIRMED);
        self->logger->error("Cannot finalize transaction for user: " + entry->username + ". Error was: " + reason +
                            ".");
        self->final_reject_(entry);
    });
}

void KorvelAuthenticator::_on_transaction_denied(const std::string& channel, const nlohmann::json&) {
    const auto tid = _parse_tid(channel);
    if (!tid) {
        logger->debug("Ignored a malformed transactionDenied event on channel " + printable(channel) + ".");
        return;
    }
    const auto entry = find_by_tid_(*tid);
    // The transaction may have been answered, replaced or already be in confirmation; the log text
    // names just the timeout.
    if (!entry) {
        logger->info("Detected a user denying 2FA after authentication timeout. Ignoring the request.");
        return;
    }
    entry->cancel_timeout_task();
    logger->info("User " + entry->username + " denied 2FA. Access denied.");
    final_reject_(entry, SecondFactorOutcome::DENIED);
}

void KorvelAuthenticator::_on_transaction_expired(const std::string& channel, const nlohmann::json&) {
    const auto tid = _parse_tid(channel);
    if (!tid) {
        logger->debug("Ignored a malformed transactionExpired event on channel " + printable(channel) + ".");
        return;
    }
    const auto entry = find_by_tid_(*tid);
    // Returns without a log line, unlike the other two hooks.
    if (!entry) return;
    entry->cancel_timeout_task();
    logger->info("Transaction expired for user  " + entry->username + ", ending reject response back to the user.");
    // Counted with the same outcome as the local timeout, so the metrics do not tell the two
    // apart.
    final_reject_(entry, SecondFactorOutcome::TIMED_OUT);
}

void KorvelAuthenticator::_on_disconnect() {
    KorvelEventsSubscriber::_on_disconnect();
    // authentications still waiting for a new connect are not affected by this one closing
    reject_all_([](const UserAuthentication& entry) { return entry.on_channel; });
}

void KorvelAuthenticator::before_shutdown() {
    // Set first, so that requests still waiting in the gate are refused. The bulk reject comes
    // last and takes every entry, including those still connecting, which _on_disconnect leaves in
    // the table.
    stopping_ = true;
    close_channel();
    reject_all_([](const UserAuthentication&) { return true; });
}

}  // namespace korvel
