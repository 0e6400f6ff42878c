/*
 * Relays LDAP messages between one client and one directory connection, and holds back the
 * directory's answer to a bind until a second authentication step has decided. start() begins
 * reading from the client and opens the upstream side; requests that cannot go out yet wait in
 * held_, which flush_() drains in arrival order. forward_() sends ordinary requests and returns
 * their responses under the client's message ID, while binds go through forward_bind_() and
 * intercept_bind_(). As long as bind_in_progress_ or rebind_pending_ is set, later requests stay
 * queued, so every bind path has to end in bind_ended_().
 */
#include "ldap_proxy/ldap_proxy_server.hpp"

#include <algorithm>
#include <utility>

#include "auth/clients/ldap_client.hpp"
#include "exceptions/base_error.hpp"
#include "exceptions/ldap_proxy_exception.hpp"
#include "ldap_proxy/bind_identity.hpp"
#include "ldap_proxy/client_backlog.hpp"
#include "ldap_proxy/ldap_replier.hpp"
#include "net/ascii_text.hpp"
#include "text/utf8.hpp"
#include "utils/username_from_dn.hpp"

namespace korvel {
namespace {

// Builds a result with an empty matched DN and no referral, the form used for answers the proxy
// gives itself.
ldap::LdapResult result_of(std::int32_t code, std::string diagnostic = {}) {
    return {code, "", std::move(diagnostic), std::nullopt};
}

/// The name an operator sees for a protocol operation ("LDAPBindRequest").
std::string ldap_name(const ldap::ProtocolOp& op) { return "LDAP" + std::string(ldap::operation_name(op)); }

/// One line for a message written to the client: its type, ID and result
/// code, never an attribute value.
std::string trace_of(const ldap::LdapMessage& message) {
    // A refused bind, for example, reads "LDAPBindResponse(messageID=2, resultCode=49)". Requests
    // are traced with this function too.
    std::string text = ldap_name(message.op) + "(messageID=" + std::to_string(message.message_id);
    std::visit(
        [&text](const auto& op) {
            // Checked at compile time for each operation type: those without a result, such as
            // search entries, get no resultCode part instead of failing to compile.
            if constexpr (requires { op.result.result_code; }) {
                text += ", resultCode=" + std::to_string(op.result.result_code);
            }
        },
        message.op);
    if (!message.controls.empty()) text += ", controls=" + std::to_string(message.controls.size());
    return text + ")";
}

}  // namespace

// client_ip_ is read through the member client_, as the parameter has been moved from by then, so
// client_ must be declared before client_ip_. Keeping the address as a copy leaves it available
// for log lines after the connection has ended.
LdapProxyServer::LdapProxyServer(std::shared_ptr<const LdapProxyServerSettings> settings,
                                 std::shared_ptr<LdapServerConnection> client, LoggerPtr logger,
                                 ClientConnector connector)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      logger_(std::move(logger)),
      connector_(std::move(connector)),
      client_ip_(client_->peer_address()) {}

LdapProxyServer::~LdapProxyServer() {
    if (upstream_) upstream_->unbind();
}

// Needs an object already owned by a shared_ptr, since shared_from_this() throws otherwise. The
// client's handlers hold the server strongly, but the connector gets a weak pointer, so a slow
// connect does not keep the server of a departed client alive.
void LdapProxyServer::start() {
    std::weak_ptr<LdapProxyServer> weak = weak_from_this();
    // the client connection owns this server through its handlers until it closes
    client_->start(
        [self = shared_from_this()](ldap::LdapMessage message, std::size_t octets) {
            self->on_client_message_(std::move(message), octets);
        },
        [self = shared_from_this()](std::exception_ptr reason) { self->on_client_closed_(std::move(reason)); });
    connector_([weak](std::exception_ptr error, std::shared_ptr<LdapProxyLdapClient> upstream) {
        if (const auto self = weak.lock()) {
            self->upstream_connected_(std::move(error), std::move(upstream));
        } else if (upstream) {
            // The server went away while the connect was running. Nobody else will take this
            // connection, so its directory session is ended here.
            upstream->unbind();
        }
    });
}

// The source set last supplies the access user, the search settings and the user-name attribute
// for later binds. While none is set, a bind with a password is answered with the result "other".
void LdapProxyServer::set_active_auth_source_config(std::shared_ptr<const LdapAuthSourceConfig> source) {
    active_source_ = std::move(source);
}

// ---- the upstream connection ------------------------------------------------

void LdapProxyServer::upstream_connected_(std::exception_ptr error, std::shared_ptr<LdapProxyLdapClient> upstream) {
    // The client may have left, or been dropped for queueing too much, while the connect was still
    // running.
    if (client_closed_) {
        if (upstream) upstream->unbind();
        return;
    }
    if (error) {
        upstream_failed_(error);
        return;
    }
    std::weak_ptr<LdapProxyServer> weak = weak_from_this();
    // With TLS in use, the upgrade finishes before upstream_ is set. Until then can_forward_() is
    // false and the client's requests collect in held_, so none of them goes to the directory
    // ahead of the upgrade.
    if (!settings_->use_tls) {
        upstream_ready_(std::move(upstream));
        return;
    }
    // The callback holds the upstream client strongly because no member refers to it yet; without
    // this capture it could be destroyed during the handshake.
    upstream->start_tls([weak, upstream](std::exception_ptr failure) {
        const auto self = weak.lock();
        if (!self) return;
        if (failure) {
            upstream->close();
            self->upstream_failed_(failure);
            return;
        }
        self->upstream_ready_(upstream);
    });
}

void LdapProxyServer::upstream_ready_(std::shared_ptr<LdapProxyLdapClient> upstream) {
    // Tested again because the StartTLS upgrade may have taken several turns of the loop since the
    // check in upstream_connected_().
    if (client_closed_) {
        upstream->unbind();
        return;
    }
    // from here on the end of the directory connection ends the client's (a failed
    // StartTLS before it is answered as a failed connect)
    upstream->set_close_handler([weak = weak_from_this()](std::exception_ptr reason) {
        if (const auto self = weak.lock()) self->on_upstream_closed_(reason);
    });
    // Setting upstream_ is what lets can_forward_() become true, so it has to come before
    // flush_().
    upstream_ = std::move(upstream);
    flush_();
}

void LdapProxyServer::upstream_failed_(const std::exception_ptr& error) {
    // Closing the client can release the handlers that own this server. The local reference keeps
    // the object alive until the function returns; other methods here take one for the same
    // reason.
    const auto keep = shared_from_this();
    logger_->error("Unable to connect to the proxied LDAP server: " + error_kind(error) + ": " +
                   error_message(error));
    // From now on on_client_message_() answers a bind directly and ignores other requests instead
    // of queueing them.
    upstream_unavailable_ = true;
    // queued binds learn that the directory is unavailable; the rest goes unanswered
    bool answered = false;
    // The call stands left of the || on purpose: with the operands swapped, the first answered
    // bind would short-circuit the rest, and later held binds would get no answer.
    for (const auto& held : held_) answered = answer_unavailable_(held.message) || answered;
    held_.clear();
    held_octets_ = 0;
    if (answered) {
        close_client_();
        return;
    }
    // a client whose bind is still on its way gets its answer when it comes, for a while
    unavailable_timer_ = std::make_unique<boost::asio::steady_timer>(client_->executor(), UNAVAILABLE_LINGER);
    // Cancelling the timer reports an error code, which is why the close happens just for a wait
    // that ran its full time.
    unavailable_timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (!ec && self && !self->client_closed_) self->close_client_();
    });
}

// Returns true when the request was a bind and has been answered. Callers take that as the signal
// to close the client.
bool LdapProxyServer::answer_unavailable_(const ldap::LdapMessage& request) {
    if (!request.is<ldap::BindRequest>()) return false;
    send_to_client_({request.message_id,
                     ldap::BindResponse{result_of(ldap::result_code::UNAVAILABLE), std::nullopt},
                     {}});
    return true;
}

void LdapProxyServer::on_upstream_closed_(const std::exception_ptr& reason) {
    const auto keep = shared_from_this();
    std::string line = "Connection to the proxied LDAP server was lost.";
    if (settings_->dev_debug && reason) line += " Reason: " + error_kind(reason) + ": " + error_message(reason);
    logger_->debug(line);
    // Skipped when the client side ended first, since there is nothing left to close then.
    if (!client_closed_ && client_->is_open()) {
        logger_->debug("Connection with the LDAP auth source was closed, closing connection with the client.");
        close_client_();
    }
}

// ---- the client ------------------------------------------------------------------

void LdapProxyServer::on_client_closed_(std::exception_ptr reason) {
    // Set before the unbind below, so that a close handler running because of it finds the client
    // already marked as gone and does not try to close it again.
    client_closed_ = true;
    if (reason) logger_->debug("Connection with the client " + client_ip_ + " ended: " + error_message(reason));
    held_.clear();
    held_octets_ = 0;
    // the directory's session ends with the client's
    if (upstream_) {
        upstream_->unbind();
        upstream_.reset();
    }
}

// Answers have to be sent before this call: it sets client_closed_, after which send_to_client_()
// drops everything. Closing after the writes lets answers already queued still go out.
void LdapProxyServer::close_client_() {
    client_closed_ = true;
    if (unavailable_timer_) unavailable_timer_->cancel();
    client_->close_after_writes();
}

// The common way out for messages to the client. A message for a client that is closed is dropped
// silently, so callbacks that arrive late may call this without a check of their own.
void LdapProxyServer::send_to_client_(ldap::LdapMessage message) {
    if (client_closed_ || !client_->is_open()) return;
    // Limits the memory a client can tie up by not reading its responses. Once the limit has ended
    // the connection, the flag stops further sends and forwards.
    if (close_if_backlogged(*client_, MAX_CLIENT_BACKLOG, client_ip_, *logger_)) {
        client_closed_ = true;
        return;
    }
    if (settings_->dev_debug) logger_->debug("S->C " + trace_of(message));
    client_->send(message);
}

void LdapProxyServer::on_client_message_(ldap::LdapMessage message, std::size_t octets) {
    const auto keep = shared_from_this();
    if (client_closed_) return;
    // StartTLS comes first because the proxy answers it itself: it needs no directory and must not
    // wait in the queue behind a connect in progress.
    if (message.is<ldap::ExtendedRequest>() &&
        message.as<ldap::ExtendedRequest>().request_name == ldap::START_TLS_OID) {
        answer_start_tls_(message);
        return;
    }
    if (upstream_unavailable_) {
        if (answer_unavailable_(message)) close_client_();
        return;
    }
    // The second condition keeps the order: even when forwarding is possible, a new request must
    // not overtake those still held.
    if (!can_forward_() || !held_.empty()) {
        hold_(std::move(message), octets);
        return;
    }
    forward_(std::move(message));
}

void LdapProxyServer::answer_start_tls_(const ldap::LdapMessage& request) {
    if (settings_->dev_debug) logger_->debug("Received startTLS request: " + trace_of(request));
    if (!settings_->use_tls) {
        ldap::LdapMessage response{
            request.message_id,
            ldap::ExtendedResponse{result_of(ldap::result_code::UNAVAILABLE), std::string(ldap::START_TLS_OID),
                                   std::nullopt},
            {}};
        logger_->debug("StartTLS not implemented.  Responding with 'unavailable' (52): " + trace_of(response));
        send_to_client_(std::move(response));
        return;
    }
    // RFC 4511: TLS starts once per connection, and only with no operation outstanding
    const char* refusal = client_->tls_active() ? "TLS already started."
                          : (!held_.empty() || !forwarded_.empty() || bind_in_progress_)
                              ? "StartTLS while other operations are outstanding."
                              : nullptr;
    // A refusal leaves the connection open and its transport unchanged. A client that sends
    // StartTLS during a bind, for example, gets operationsError and can ask again once the bind
    // has been answered.
    if (refusal != nullptr) {
        send_to_client_({request.message_id,
                         ldap::ExtendedResponse{result_of(ldap::result_code::OPERATIONS_ERROR, refusal),
                                                std::string(ldap::START_TLS_OID), std::nullopt},
                         {}});
        return;
    }
    if (settings_->dev_debug) logger_->debug("Setting success result code ...");
    ldap::LdapMessage response{
        request.message_id,
        ldap::ExtendedResponse{result_of(ldap::result_code::SUCCESS), std::string(ldap::START_TLS_OID),
                               std::nullopt},
        {}};
    if (settings_->dev_debug) logger_->debug("Replying with successful LDAPStartTLSResponse ...");
    // The success response has to be sent before start_tls(), because the client expects to read
    // it unencrypted and begins its handshake afterwards.
    send_to_client_(std::move(response));
    if (settings_->dev_debug) logger_->debug("Initiating startTLS on transport ...");
    client_->start_tls();
}

// Requests must not run beside a bind, whose outcome decides under which identity they execute.
// During a rebind the directory session may still belong to a user who was just refused.
bool LdapProxyServer::can_forward_() const { return upstream_ && !bind_in_progress_ && !rebind_pending_; }

void LdapProxyServer::hold_(ldap::LdapMessage message, std::size_t octets) {
    // Tested before adding, so held_ does not grow beyond either limit. A single request larger
    // than MAX_HELD_OCTETS is enough to end the connection, even with an empty queue.
    if (held_.size() >= MAX_HELD_REQUESTS || held_octets_ + octets > MAX_HELD_OCTETS) {
        logger_->warning("Closing the connection with " + client_ip_ + ": more than " +
                         std::to_string(MAX_HELD_REQUESTS) +
                         " requests (or 16 MiB) were waiting for the directory or for a bind in progress.");
        held_.clear();
        held_octets_ = 0;
        client_closed_ = true;
        // Closes at once instead of after pending writes, unlike close_client_().
        client_->close();
        if (upstream_) {
            upstream_->unbind();
            upstream_.reset();
        }
        return;
    }
    held_octets_ += octets;
    held_.push_back({std::move(message), octets});
}

void LdapProxyServer::flush_() {
    const auto keep = shared_from_this();
    // The conditions are evaluated again for every request because forwarding can change them.
    // With a search, a bind and another search held, the first two go out, the bind sets
    // bind_in_progress_, and the last search waits until bind_ended_() flushes again.
    while (!held_.empty() && can_forward_() && !client_closed_) {
        // The request leaves the queue and its octets are subtracted before forward_() runs, so
        // the queue is consistent if that call leads back to it.
        Held next = std::move(held_.front());
        held_.pop_front();
        held_octets_ -= next.octets;
        forward_(std::move(next.message));
    }
}

// ---- forwarding ---------------------------------------------------------------------

void LdapProxyServer::forward_(ldap::LdapMessage message) {
    const std::int32_t client_id = message.message_id;
    logger_->debug(ldap_name(message.op) + " request received from " + client_ip_ + ".");

    // An empty whitelist admits every host. The check comes before any operation is handled, so
    // nothing from an unlisted host is forwarded, yet the connection itself stays open.
    const auto& whitelist = settings_->hosts_whitelist;
    if (!whitelist.empty() && std::find(whitelist.begin(), whitelist.end(), client_ip_) == whitelist.end()) {
        logger_->info("Dropping packet from host: " + client_ip_ + ". Host not found in the hosts whitelist.");
        // The answer has the response type that fits the request. Operations that take no
        // response, such as an abandon, yield nothing here and are dropped without a word.
        if (auto answer = ldap::result_response_for(message.op, result_of(ldap::result_code::UNWILLING_TO_PERFORM))) {
            send_to_client_({client_id, std::move(*answer), {}});
        }
        return;
    }
    if (message.is<ldap::UnbindRequest>()) {
        // the directory ends its session; the client closes its side
        if (upstream_) upstream_->unbind();
        return;
    }
    if (message.is<ldap::AbandonRequest>()) {
        // An abandon names the client's own message ID, which must be translated to the upstream
        // one. The entry is erased here because the abandoned request's handler will not run again
        // to do it.
        const auto it = forwarded_.find(message.as<ldap::AbandonRequest>().message_id);
        if (it == forwarded_.end()) return;  // unknown or finished: nothing to abandon
        upstream_->abandon(it->second);
        forwarded_.erase(it);
        return;
    }
    if (message.is<ldap::BindRequest>()) {
        forward_bind_(std::move(message));
        return;
    }
    // Unbind and abandon have no result response either, so they must be handled above this test,
    // or they would be taken for illegal operations and end the connection.
    if (!ldap::result_response_for(message.op, {})) {
        // a response (or another operation no client may send): the session cannot go on
        logger_->warning("Closing the connection with " + client_ip_ + ": it sent an " + ldap_name(message.op) +
                         ", which is not a request.");
        // Message ID 0 marks a notification that answers no request, which is how LDAP announces a
        // disconnection.
        send_to_client_({0,
                         ldap::ExtendedResponse{result_of(ldap::result_code::PROTOCOL_ERROR,
                                                          "Only requests may be sent to the server."),
                                                std::string(ldap::NOTICE_OF_DISCONNECTION_OID), std::nullopt},
                         {}});
        close_client_();
        return;
    }
    // Reached, for example, when the client sends more requests after its own unbind has closed
    // the directory side. They get no answer.
    if (!upstream_->is_open()) {
        logger_->debug(
            "Cannot send the response back to the LDAP client. Connection with the client or the proxied server was "
            "lost.");
        return;
    }
    std::weak_ptr<LdapProxyServer> weak = weak_from_this();
    // The handler is stored inside the upstream client, which this server owns, so it captures a
    // weak pointer; a strong one would form a cycle.
    const std::int32_t upstream_id = upstream_->send_multi_response(
        std::move(message.op), std::move(message.controls),
        [weak, client_id](std::exception_ptr error, const ldap::LdapMessage* response, bool last) {
            const auto self = weak.lock();
            if (!self) return;
            // Erased before the final response is relayed, so the ID is already free when the
            // client reads that response and reuses it.
            if (last) self->forwarded_.erase(client_id);
            // a lost upstream connection closes the client through its close handler
            if (error || !response) return;
            self->relay_(client_id, *response);
        });
    // The handler runs on a later turn of the loop, so the entry is in place before the final
    // response erases it. An ID of 0 means that nothing was sent and there is nothing to abandon.
    if (upstream_id != 0) forwarded_[client_id] = upstream_id;
}

// Swaps message IDs on the way back: a response to upstream request 17 that was sent for client
// request 5 leaves with ID 5. Operation and controls are passed on unchanged.
void LdapProxyServer::relay_(std::int32_t client_id, const ldap::LdapMessage& response) {
    logger_->debug(ldap_name(response.op) + " response received from the proxied server.");
    send_to_client_({client_id, response.op, response.controls});
}

void LdapProxyServer::forward_bind_(ldap::LdapMessage message) {
    const std::int32_t client_id = message.message_id;
    // A mutable reference, because append mode replaces the password inside the message before it
    // is forwarded.
    auto& request = std::get<ldap::BindRequest>(message.op);
    if (!std::holds_alternative<ldap::SimpleAuthentication>(request.authentication)) {
        // answered here: nothing reaches the directory, the connection stays usable
        logger_->error("SASL Auth is currently not supported!");
        send_to_client_({client_id,
                         ldap::BindResponse{result_of(ldap::result_code::AUTH_METHOD_NOT_SUPPORTED,
                                                      "SASL Auth is currently not supported!"),
                                            std::nullopt},
                         {}});
        return;
    }
    auto& simple = std::get<ldap::SimpleAuthentication>(request.authentication);
    // Collects what the later steps need, as the message itself is moved into the upstream
    // request. The callbacks capture it by value, so it outlives this call.
    Bind bind;
    bind.client_id = client_id;
    bind.name = request.name;
    bind.controls = message.controls;
    if (is_valid_utf8(simple.password)) {
        bind.append_mode = AppendMode(simple.password, settings_->append_mode_separator, settings_->use_append_mode);
        if (settings_->use_append_mode) simple.password = bind.append_mode.password;
    } else {
        // not text: the directory decides, with the password as it came
        bind.append_mode = AppendMode(simple.password, settings_->append_mode_separator, false);
    }
    // Stored after the possible replacement, since the test for an anonymous bind must look at
    // what the directory received. If append mode leaves an empty password, the bind counts as
    // anonymous although the client typed something.
    bind.forwarded_password = simple.password;

    // Set before sending, so that requests arriving from now on are held. The returned message ID
    // is not recorded in forwarded_, hence an abandon does not find a bind.
    bind_in_progress_ = true;
    std::weak_ptr<LdapProxyServer> weak = weak_from_this();
    upstream_->send_multi_response(
        std::move(message.op), std::move(message.controls),
        [weak, bind](std::exception_ptr error, const ldap::LdapMessage* response, bool last) {
            const auto self = weak.lock();
            if (!self || !last) return;
            if (error || !response) {
                // the upstream connection is gone (and closes the client); the bind still gets its answer
                self->answer_bind_(bind, result_of(ldap::result_code::OTHER, "The directory connection was lost."),
                                   false);
                return;
            }
            self->intercept_bind_(bind, *response);
        });
}

// ---- the bind interception ----------------------------------------------------------------

void LdapProxyServer::intercept_bind_(const Bind& bind, const ldap::LdapMessage& response) {
    const auto keep = shared_from_this();
    logger_->debug(ldap_name(response.op) + " response received from the proxied server.");
    // Worked out before the try block so that the catch branch still knows whether the directory
    // accepted the user and its session must be reset.
    const bool accepted = response.as<ldap::BindResponse>().result.result_code == ldap::result_code::SUCCESS;
    try {
        intercept_user_bind_(bind, response);
    } catch (...) {
        const auto error = std::current_exception();
        logger_->error("Unexpected error while handling a bind request: " + error_kind(error) + ": " +
                       error_message(error));
        answer_bind_(bind, result_of(ldap::result_code::OTHER), accepted);
    }
}

// The directory has already judged the password; this decides whether its answer is relayed or a
// second step follows. Every path must finish the bind once through relay_bind_() or
// answer_bind_(), directly or from a later callback, or the client's further requests stay queued.
void LdapProxyServer::intercept_user_bind_(const Bind& bind, const ldap::LdapMessage& response) {
    const auto& upstream = response.as<ldap::BindResponse>().result;
    const bool accepted = upstream.result_code == ldap::result_code::SUCCESS;

    // A directory may accept a name with an empty password as an anonymous bind without checking
    // anything. Handling this first keeps such a success from being taken as proof that the named
    // user logged in.
    if (bind.forwarded_password.empty()) {
        if (settings_->allow_anonymous_bind) {
            relay_bind_(bind, response);
            return;
        }
        logger_->info(
            "Anonymous bind was disabled in the configuration of LDAP Proxy, bind requests require credentials. "
            "Denying access.");
        answer_bind_(bind, result_of(ldap::result_code::INVALID_CREDENTIALS), accepted);
        return;
    }
    if (!active_source_) throw LdapProxyException("LDAP Proxy - missing auth source config!");

    std::string username;
    std::optional<ldap::Dn> dn;
    // A name has to pass both the text check and the parser to count as a DN; otherwise it is read
    // as one of the alternative name formats.
    if (is_standard_dn(bind.name)) dn = ldap::try_parse_dn(bind.name);
    if (dn) {
        const auto access = ldap::try_parse_dn(active_source_->access_user_dn);
        // DNs are compared in parsed form, and plain text is compared when the configured value
        // cannot be parsed. An empty configured DN matches no user.
        const bool access_user = access ? !access->empty() && ldap::dn_equal_ignore_case(*dn, *access)
                                        : ascii_iequals(bind.name, active_source_->access_user_dn);
        if (access_user) {
            handle_access_user_(bind, response);
            return;
        }
        username = username_from_dn(*dn);
    } else {
        try {
            username = parse_username_from_string(bind.name);
            logger_->debug("Detected alternative DN format: " + bind.name + ", extracted username: " + username);
        } catch (const LdapProxyException& e) {
            logger_->error("Got invalid alternative DN format in the request: " + bind.name +
                           ". Responding with LDAPInvalidDNSyntax code. Exception: " + e.what());
            // Passing accepted on matters here: the directory may have accepted a name the proxy
            // cannot interpret, and that session has to be reset.
            answer_bind_(bind, result_of(ldap::result_code::INVALID_DN_SYNTAX), accepted);
            return;
        }
    }
    logger_->info("Received a user's (" + username + ") bind request.");

    // A bind the directory refused is relayed as it came and does not start the second step, so a
    // wrong password triggers no further prompt.
    if (!accepted) {
        if (upstream.result_code == ldap::result_code::INVALID_CREDENTIALS) {
            logger_->info("User " + username + " tried to log in with incorrect credentials.");
        } else if (upstream.result_code == ldap::result_code::STRONGER_AUTH_REQUIRED) {
            logger_->warning(LDAPClient::STRONGER_AUTH_WARNING);
        } else {
            logger_->warning("Got an unexpected result code from the LDAP server after bind: " +
                             std::to_string(upstream.result_code) + ". Responding with the same response.");
        }
        relay_bind_(bind, response);
        return;
    }
    logger_->info("User " + username + " successfully completed primary authentication.");
    // A bind DN may already contain the user name, while any other name format needs a search for
    // the user's entry first.
    if (dn) {
        handle_user_with_dn_(bind, *dn);
    } else {
        handle_user_with_username_(bind, username);
    }
}

// Relays the directory's answer whatever it is; the branches differ just in what they log. After a
// success the session stays bound as the access user.
void LdapProxyServer::handle_access_user_(const Bind& bind, const ldap::LdapMessage& response) {
    const std::int32_t code = response.as<ldap::BindResponse>().result.result_code;
    if (code == ldap::result_code::SUCCESS) {
        logger_->debug("Binding the access user, skipping the MFA process...");
    } else if (code == ldap::result_code::INVALID_CREDENTIALS) {
        logger_->warning("Failed to bind the access user - invalid credentials.");
    } else if (code == ldap::result_code::STRONGER_AUTH_REQUIRED) {
        logger_->warning(LDAPClient::STRONGER_AUTH_WARNING);
    } else {
        logger_->info("LDAP Unknown authentication result code: " + std::to_string(code));
    }
    relay_bind_(bind, response);
}

// Tells whether the user name must be looked up in the directory. With "uid" as the attribute and
// no group or filter, "UID=ann,dc=example" needs no search, but "cn=Ann,dc=example" does. A group
// or custom filter forces one, because only the directory can tell whether the user matches. Only
// the first attribute of the first RDN is considered.
bool LdapProxyServer::search_needed(const ldap::Dn& dn, const std::string& request_dn) const {
    if (dn.rdns.empty() || dn.rdns.front().attributes.empty()) {
        throw LdapProxySearchFailedException("Couldn't get the attributeType from dn: " + request_dn);
    }
    const std::string& type = dn.rdns.front().attributes.front().type;
    return !ascii_iequals(type, active_source_->username_attribute) ||
           active_source_->security_group_dn.has_value() || active_source_->custom_filter.has_value();
}

void LdapProxyServer::handle_user_with_dn_(const Bind& bind, const ldap::Dn& dn) {
    if (!search_needed(dn, bind.name)) {
        handle_korvel_auth_(bind, username_from_dn(dn));
        return;
    }
    logger_->info("Performing an LDAP Search...");
    std::weak_ptr<LdapProxyServer> weak = weak_from_this();
    // Goes straight to the upstream connection, past the queue, while the client's own requests
    // wait. It runs with the rights of the user whose bind was just accepted.
    upstream_->search_user_by_user_dn(bind.name, active_source_->username_attribute,
                                      active_source_->security_group_dn, active_source_->custom_filter,
                                      [weak, bind](std::exception_ptr error, std::string username) {
                                          if (const auto self = weak.lock()) {
                                              self->username_found_(bind, std::move(error), std::move(username));
                                          }
                                      });
}

void LdapProxyServer::handle_user_with_username_(const Bind& bind, const std::string& username) {
    logger_->info("Performing an LDAP Search...");
    std::weak_ptr<LdapProxyServer> weak = weak_from_this();
    upstream_->search_user_by_username(username, active_source_->username_attribute, active_source_->search_dn,
                                       active_source_->security_group_dn, active_source_->custom_filter,
                                       [weak, bind](std::exception_ptr error, std::string found) {
                                           if (const auto self = weak.lock()) {
                                               self->username_found_(bind, std::move(error), std::move(found));
                                           }
                                       });
}

void LdapProxyServer::username_found_(const Bind& bind, std::exception_ptr error, std::string username) {
    const auto keep = shared_from_this();
    if (error) {
        // not found, ambiguous, outside the group or the custom filter, or no answer in time
        logger_->error("Error occurred while retrieving the username from DN: " + error_message(error));
        // The search starts only after an accepted bind, so true is correct here and the directory
        // session is reset.
        answer_bind_(bind, result_of(ldap::result_code::UNWILLING_TO_PERFORM), true);
        return;
    }
    handle_korvel_auth_(bind, username);
}

// Hands the login to the configured handler, and the result comes back through the replier's
// callback. The bind stays in progress until then, so later requests remain held for the whole
// second step.
void LdapProxyServer::handle_korvel_auth_(const Bind& bind, const std::string& username) {
    std::weak_ptr<LdapProxyServer> weak = weak_from_this();
    auto replier = std::make_shared<LdapReplier>(
        client_->executor(),
        [weak, bind](ldap::LdapResult result) {
            const auto self = weak.lock();
            // a client that has gone hears nothing
            if (!self) return;
            // This point is reached only when the directory accepted the password, so any result
            // other than success requires the session to be reset.
            const bool refused = result.result_code != ldap::result_code::SUCCESS;
            self->answer_bind_(bind, std::move(result), refused);
        },
        bind.name, bind.append_mode, client_ip_, username);
    // Attached before authenticate(), so that the meter is in place when a result arrives.
    if (settings_->metrics) replier->meter_with(LoginMeter(settings_->metrics));
    settings_->auth_handler->authenticate(replier);
}

// ---- answering the bind ---------------------------------------------------------------

void LdapProxyServer::answer_bind_(const Bind& bind, ldap::LdapResult result, bool upstream_accepted) {
    // a client told "refused" must not keep a directory session bound as the user
    if (upstream_accepted && result.result_code != ldap::result_code::SUCCESS) rebind_anonymously_();
    // If a rebind was started, rebind_pending_ is already set here. bind_ended_() therefore
    // releases no held request until the directory has answered the rebind; in the opposite order
    // they would run with the refused user's rights.
    send_to_client_({bind.client_id, ldap::BindResponse{std::move(result), std::nullopt}, {}});
    bind_ended_();
}

// Client and directory see the same outcome, so no session needs to be reset, unlike in
// answer_bind_().
void LdapProxyServer::relay_bind_(const Bind& bind, const ldap::LdapMessage& response) {
    send_to_client_({bind.client_id, response.op, response.controls});
    bind_ended_();
}

// Called after the answer has been sent, because the flush can forward the next held bind at once
// and set the flag again.
void LdapProxyServer::bind_ended_() {
    bind_in_progress_ = false;
    flush_();
}

void LdapProxyServer::rebind_anonymously_() {
    // Without an open connection there is no session to reset, and setting the flag would serve no
    // purpose.
    if (!upstream_ || !upstream_->is_open()) return;
    rebind_pending_ = true;
    std::weak_ptr<LdapProxyServer> weak = weak_from_this();
    // A version 3 bind with empty name and password replaces the user's identity with an anonymous
    // one on the same connection.
    upstream_->send_multi_response(ldap::BindRequest{3, "", ldap::SimpleAuthentication{""}}, {},
                                   [weak](std::exception_ptr, const ldap::LdapMessage*, bool last) {
                                       const auto self = weak.lock();
                                       if (!self || !last) return;
                                       // Cleared whatever the outcome: a bind that fails also
                                       // leaves an LDAP session anonymous, and after a lost
                                       // connection there is no session at all. Without this the
                                       // queue would stay blocked.
                                       self->rebind_pending_ = false;
                                       self->flush_();
                                   });
}

}  // namespace korvel
