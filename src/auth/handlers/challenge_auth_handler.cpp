/*
 * Runs a RADIUS login that takes two requests. A request without a State enters the user's gate,
 * has its password checked, opens a transaction at the service, stores it under a random id and
 * sends that id out with the challenge. A request with a State finds the stored transaction,
 * removes it and passes it to the KorvelAuthenticator for the second factor. Both steps and the
 * expiry timers use the same table of states, which has no lock, so they must not run at the same
 * time.
 */
#include "auth/handlers/challenge_auth_handler.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "auth/handlers/radius_replier_cast.hpp"
#include "exceptions/api_exceptions.hpp"

namespace korvel {
namespace {

// Has to stay a multiple of 3, because base64() below handles whole groups only: 15 bytes give 5
// groups and 20 characters, whereas with 16 the last byte would be silently dropped.
constexpr std::size_t STATE_BYTES = 15;

/// Fills `bytes` from the operating system's cryptographic random source.
void fill_random(std::span<unsigned char> bytes) {
    std::size_t done = 0;
    // getrandom may return fewer bytes than asked for, so each round continues after the part
    // already filled.
    while (done < bytes.size()) {
        const auto n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            // A signal that interrupts the call is no failure, so the read is repeated. Any other
            // error throws, so an id is never made from a partly filled buffer.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "Cannot read the system's random source");
        }
        done += static_cast<std::size_t>(n);
    }
}

/// Base64 with the standard alphabet; `bytes` is a multiple of 3 long, so no padding.
std::string base64(std::span<const unsigned char> bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes.size() / 3 * 4);
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes. For example 0x4d
        // 0x61 0x6e gives 0x4d616e, the indexes 19, 22, 5 and 46, and the text "TWFu".
        const unsigned value = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
        out += ALPHABET[(value >> 18) & 0x3f];
        out += ALPHABET[(value >> 12) & 0x3f];
        out += ALPHABET[(value >> 6) & 0x3f];
        out += ALPHABET[value & 0x3f];
    }
    return out;
}

// An exception_ptr can only be examined by rethrowing it. The pointer must not be null, which the
// caller tests first.
bool is_bypassed(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const KorvelUserBypassedException&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

ChallengeAuthHandler::ChallengeAuthHandler(LoggerPtr logger, PrimaryAuthenticators primary_authenticators,
                                           std::shared_ptr<KorvelAuthenticator> korvel_authenticator,
                                           std::optional<std::string> challenge_message,
                                           std::chrono::milliseconds state_lifetime)
    : AbstractAuthHandler(std::move(logger), std::move(primary_authenticators)),
      korvel_authenticator(std::move(korvel_authenticator)),
      challenge_message(std::move(challenge_message)),
      state_lifetime(state_lifetime) {}

std::string ChallengeAuthHandler::make_state_id() {
    std::array<unsigned char, STATE_BYTES> bytes{};
    fill_random(bytes);
    return base64(bytes);
}

void ChallengeAuthHandler::authenticate(const ReplierPtr& replier) {
    try {
        auto radius = require_radius_replier(replier);
        // The presence of a State alone tells the two steps apart. The second step does not enter
        // the gate here.
        if (const auto& state = radius->state()) {
            answer_challenge_(radius, *state);
            return;
        }
        // the first step holds the user's gate until the challenge (or the answer) is sent
        korvel_authenticator->gate().enter(
            radius->username(), [self = shared_as<ChallengeAuthHandler>(), radius](UserGate::Pass pass) {
                self->issue_challenge_(radius, std::move(pass));
            });
    } catch (...) {
        // Uses the original replier, because a request of the wrong kind has thrown before
        // `radius` was set.
        reject_unexpected(replier, std::current_exception());
    }
}

// The pass is captured by both callbacks, which keeps the user's gate held across the password
// check and the init call. Every path through the callbacks answers first and releases afterwards,
// so the user's next login cannot enter in between.
void ChallengeAuthHandler::issue_challenge_(const RadiusReplierPtr& replier, UserGate::Pass pass) {
    try {
        primary_auth(
            replier->username(), replier->password(),
            [self = shared_as<ChallengeAuthHandler>(), replier, pass](std::exception_ptr error, std::string email) {
                if (error) {
                    // A refused password and an unreachable source are expected results and are
                    // not logged here; other errors are. The client gets the same rejection in
                    // each case.
                    if (!is_primary_auth_error(error) && !is_connection_failure(error))
                        self->log_unexpected_first_factor(error, ": ");
                    replier->send_reject_response();
                    pass->release();
                    return;
                }
                // This needs its own try block: once the callback runs later, the outer one has
                // already been left and cannot catch what is thrown here.
                try {
                    const auto& client = self->korvel_authenticator->korvel_client;
                    client->async_do_init(
                        self->korvel_authenticator->executor(), email, replier->username(), replier->client_ip(),
                        [self, replier, email, pass](std::exception_ptr init_error, TransactionInit init) {
                            self->challenge_after_init_(replier, email, init_error, std::move(init));
                            pass->release();
                        });
                } catch (...) {
                    self->reject_unexpected(replier, std::current_exception());
                    pass->release();
                }
            });
    } catch (...) {
        log_unexpected_first_factor(std::current_exception(), ": ");
        replier->send_reject_response();
    }
}

void ChallengeAuthHandler::challenge_after_init_(const RadiusReplierPtr& replier, const std::string& email,
                                                 const std::exception_ptr& error, TransactionInit init) {
    const std::string& username = replier->username();
    if (error) {
        // The password was accepted before init was called, so a bypassed user can be let in at
        // once. No state is stored for such a login.
        if (is_bypassed(error)) {
            logger->info("User " + username + " bypassed. Sending accept response without challenge.");
            replier->send_accept_response();
        } else {
            // the fail mode does not apply to this step
            reject_unexpected(replier, error);
        }
        return;
    }
    try {
        // The state is stored before the challenge goes out, so the id is already in the table
        // when the client answers. If sending throws, the login is rejected and the entry stays
        // until its timer removes it.
        const std::string state = store_state_(
            StateDetails{email, std::move(init.tid), std::move(init.methods), username});
        logger->debug("Sending challenge response back to user: " + username);
        replier->send_challenge_response(challenge_message, state);
    } catch (...) {
        reject_unexpected(replier, std::current_exception());
    }
}

std::string ChallengeAuthHandler::store_state_(StateDetails details) {
    std::string id = make_state_id();
    while (states.contains(id)) id = make_state_id();
    auto issued = std::make_shared<IssuedState>(std::move(details), korvel_authenticator->executor());
    states.emplace(id, issued);
    issued->expiry.expires_after(state_lifetime);
    // The timer's callback holds weak pointers only. A strong one would keep the handler, or the
    // state that owns the timer, alive until the wait ended.
    const std::weak_ptr<ChallengeAuthHandler> weak = shared_as<ChallengeAuthHandler>();
    const std::weak_ptr<IssuedState> weak_issued = issued;
    issued->expiry.async_wait([weak, weak_issued, id](const boost::system::error_code& ec) {
        // Cancelling the timer ends the wait with an error code, so an answered state normally
        // stops here. A timer that had already expired when cancel() was called still reports
        // success, which is why the table is checked again below.
        if (ec) return;
        const auto self = weak.lock();
        const auto issued = weak_issued.lock();
        if (!self || !issued) return;
        // only the state this timer was armed for; the id may have been used already
        if (const auto it = self->states.find(id); it != self->states.end() && it->second == issued)
            self->remove_state_(it);
    });
    return id;
}

void ChallengeAuthHandler::remove_state_(std::unordered_map<std::string, IssuedStatePtr>::iterator it) {
    states.erase(it);
}

void ChallengeAuthHandler::answer_challenge_(const RadiusReplierPtr& replier, const std::string& state) {
    const auto it = states.find(state);
    // a state issued to another user is refused like an unknown one, and stays for its user
    if (it == states.end() || it->second->details.username != replier->username()) {
        logger->warning("Incorrect challenge state. User: " + replier->username() + " has been denied access.");
        replier->send_reject_response();
        return;
    }
    // This copy keeps the state alive after the table entry is erased; `details` and the arguments
    // of the call below refer into it.
    const auto issued = it->second;
    // Removed before the second factor starts, so repeating the same State is refused, and a
    // failed second factor uses the state up too.
    remove_state_(it);
    issued->expiry.cancel();
    const auto& details = issued->details;
    // In this second request the password field holds the user's method or code, not the password
    // checked in the first step.
    korvel_authenticator->authenticate(details.email, replier, AppendMode::from_method_str(replier->password()),
                                       details.tid, details.init_methods);
}

}  // namespace korvel
