/*
 * Turns the callback-driven LdapConnection into blocking calls by running a private io_context on
 * the calling thread. An operation goes through wait_for(), which starts it, runs handlers until
 * its completion has stored an outcome, and then returns the value or rethrows the error. Handlers
 * run only inside these calls and the destructor, so nothing moves on the connection's io_context
 * in between. With StartTLS, connect() waits twice: for the plain connection and then for the
 * upgrade.
 */
#include "net/ldap_sync_connection.hpp"

#include <exception>
#include <functional>
#include <utility>

#include "exceptions/connection_failure.hpp"

namespace korvel {

namespace {

/// The options of the connection below: with StartTLS, a plain connection
/// that connect() upgrades itself, so that a refused StartTLS or a failed
/// handshake reaches the caller as itself.
LdapConnection::Options without_start_tls(LdapConnection::Options options) {
    if (options.transport == LdapTransport::starttls) options.transport = LdapTransport::plain;
    return options;
}

}  // namespace

// Members initialise in the order the class declares them: io_ first, as the connection needs its
// executor, then start_tls_, which must read the options before connection_ moves them away.
LdapSyncConnection::LdapSyncConnection(LdapConnection::Options options)
    : start_tls_(options.transport == LdapTransport::starttls),
      connection_(std::make_unique<LdapConnection>(io_.get_executor(), without_start_tls(std::move(options)))) {}

LdapSyncConnection::~LdapSyncConnection() {
    connection_.reset();
    // let the closed socket's handlers run, so nothing is left behind
    io_.restart();
    // poll() runs what is ready and does not wait, so destruction cannot hang on a timer or on the
    // server.
    io_.poll();
}

template <typename Predicate>
void LdapSyncConnection::run_until(Predicate finished) {
    // An io_context that ran out of work stays stopped; without the restart, run_one() would
    // return 0 at once.
    io_.restart();
    while (!finished()) {
        if (io_.run_one() == 0) break;  // nothing left that could finish it
    }
}

void LdapSyncConnection::connect() {
    wait_for<bool>([&](std::function<void(std::exception_ptr, bool)> done) {
        connection_->connect([done](std::exception_ptr error) { done(std::move(error), true); });
    });
    if (!start_tls_) return;
    // the upgrade goes out at once, before any other request
    wait_for<bool>([&](std::function<void(std::exception_ptr, bool)> done) {
        connection_->start_tls([done](std::exception_ptr error) { done(std::move(error), true); });
    });
}

template <typename Value, typename Start>
Value LdapSyncConnection::wait_for(Start start) {
    bool done = false;
    std::exception_ptr failure;
    Value value{};
    // The completion writes to locals of this frame by reference, so it must run before wait_for()
    // returns.
    start([&](std::exception_ptr error, Value outcome) {
        failure = std::move(error);
        value = std::move(outcome);
        done = true;
    });
    run_until([&] { return done; });
    // Without this check a default-made value would be returned as if the operation had succeeded.
    if (!done) throw ConnectionFailure("LDAP: The request ended without an outcome.");
    if (failure) std::rethrow_exception(failure);
    return value;
}

ldap::LdapMessage LdapSyncConnection::request(ldap::ProtocolOp op, std::vector<ldap::Control> controls,
                                              std::optional<std::chrono::milliseconds> time_limit,
                                              std::vector<ldap::LdapMessage>* earlier) {
    return wait_for<ldap::LdapMessage>([&](LdapConnection::ResponseDone done) {
        connection_->request(
            std::move(op), std::move(controls), time_limit,
            [earlier](const ldap::LdapMessage& message) {
                if (earlier) earlier->push_back(message);
            },
            std::move(done));
    });
}

ldap::LdapResult LdapSyncConnection::bind_simple(const std::string& name, const std::string& password,
                                                 std::optional<std::chrono::milliseconds> time_limit) {
    return request(ldap::BindRequest{3, name, ldap::SimpleAuthentication{password}}, {}, time_limit)
        .as<ldap::BindResponse>()
        .result;
}

LdapSearchResult LdapSyncConnection::search(ldap::SearchRequest search, std::vector<ldap::Control> controls,
                                            std::optional<std::chrono::milliseconds> time_limit) {
    return wait_for<LdapSearchResult>([&](LdapConnection::SearchDone done) {
        connection_->search(std::move(search), std::move(controls), time_limit, std::move(done));
    });
}

void LdapSyncConnection::unbind() {
    connection_->unbind();
    // An LDAP Unbind has no response, so the closed connection is the condition to wait for.
    run_until([&] { return !connection_->is_open(); });
}

}  // namespace korvel
