/*
 * Runs the LDAP session of one client. Each decoded message enters through a single dispatcher,
 * which answers simple cases itself and passes binds to the authentication handler and searches to
 * the search handler. Those two report back through callbacks that hold the session weakly. The
 * session remembers whether the last answered bind succeeded, how many operations are still open,
 * which StartTLS depends on, and whether sending has stopped. Outgoing messages pass a backlog
 * check first.
 */
#include "ldap_proxy/entra/ldap_proxy_entra_server.hpp"

#include <algorithm>
#include <utility>

#include "exceptions/base_error.hpp"
#include "exceptions/ldap_proxy_exception.hpp"
#include "ldap_proxy/client_backlog.hpp"
#include "ldap_proxy/entra/ldap_search_request_handler.hpp"
#include "ldap_proxy/ldap_replier.hpp"
#include "text/utf8.hpp"
#include "utils/bind_identity.hpp"

namespace korvel {
namespace {

// The matched DN stays empty and there is no referral.
ldap::LdapResult result_of(std::int32_t code, std::string diagnostic = {}) {
    return {code, "", std::move(diagnostic), std::nullopt};
}

/// The name an operator sees for a protocol operation ("LDAPBindRequest").
std::string ldap_name(const ldap::ProtocolOp& op) { return "LDAP" + std::string(ldap::operation_name(op)); }

}  // namespace

// The later initialisers read settings_, client_ and logger_, not the parameters, which have been
// moved from. Members are initialised in declaration order, so the class must declare those three
// before search_handler_ and client_ip_.
LdapProxyEntraServer::LdapProxyEntraServer(std::shared_ptr<const LdapProxyEntraServerSettings> settings,
                                           std::shared_ptr<LdapServerConnection> client,
                                           std::shared_ptr<EntraSnapshotSource> snapshots, LoggerPtr logger)
    : settings_(std::move(settings)),
      client_(std::move(client)),
      logger_(std::move(logger)),
      search_handler_(std::make_shared<LdapSearchRequestHandler>(settings_->entra_source->base_dn,
                                                                 std::move(snapshots), logger_)),
      client_ip_(client_->peer_address()) {}

LdapProxyEntraServer::~LdapProxyEntraServer() = default;

// Both callbacks own the session, so it lives as long as the client connection keeps them.
// shared_from_this needs an existing shared_ptr owner, which is why this is not done in the
// constructor.
void LdapProxyEntraServer::start() {
    client_->start([self = shared_from_this()](ldap::LdapMessage message,
                                               std::size_t) { self->on_message_(std::move(message)); },
                   [self = shared_from_this()](std::exception_ptr) {
                       // answers still on their way find the connection closed and are dropped
                       self->bound_ = false;
                   });
}

// An empty list admits every host. Otherwise the comparison is between exact strings, so an entry
// must be spelled as peer_address gives it; a host name or an address range matches nothing.
bool LdapProxyEntraServer::whitelisted_() const {
    const auto& whitelist = settings_->hosts_whitelist;
    return whitelist.empty() || std::find(whitelist.begin(), whitelist.end(), client_ip_) != whitelist.end();
}

void LdapProxyEntraServer::send_(ldap::LdapMessage message) {
    // Once the backlog check has closed the client, the flag stays set, and later answers are
    // dropped without asking again.
    if (client_closed_ || close_if_backlogged(*client_, MAX_CLIENT_BACKLOG, client_ip_, *logger_)) {
        client_closed_ = true;
        return;
    }
    client_->send(message);
}

// The counterpart of send_ for octets that are already encoded, such as a whole search answer.
void LdapProxyEntraServer::send_octets_(ldap::Bytes octets) {
    if (client_closed_ || close_if_backlogged(*client_, MAX_CLIENT_BACKLOG, client_ip_, *logger_)) {
        client_closed_ = true;
        return;
    }
    client_->send_encoded(std::move(octets));
}

void LdapProxyEntraServer::on_message_(ldap::LdapMessage message) {
    // Kept aside because the message is moved into the bind and search handlers below.
    const std::int32_t message_id = message.message_id;
    if (logger_->is_enabled_for(LogLevel::DEBUG)) {
        logger_->debug(ldap_name(message.op) + " request received from " + client_ip_ + ".");
    }
    // LDAP defines no response to an unbind, so the connection is just closed.
    if (message.is<ldap::UnbindRequest>()) {
        client_->close();
        return;
    }
    if (message.is<ldap::AbandonRequest>()) return;  // searches are answered at once; nothing to abandon
    if (message.is<ldap::BindRequest>() || message.is<ldap::SearchRequest>()) {
        if (!whitelisted_()) {
            logger_->info("Dropping packet from host: " + client_ip_ + ". Host not found in the hosts whitelist.");
            // The answer has the response type that belongs to the request, a BindResponse or a
            // SearchResultDone. The dereference below relies on both requests having one.
            auto answer = ldap::result_response_for(message.op, result_of(ldap::result_code::UNWILLING_TO_PERFORM));
            send_({message_id, std::move(*answer), {}});
            return;
        }
        if (message.is<ldap::BindRequest>()) return on_bind_(std::move(message));
        return on_search_(std::move(message));
    }
    if (message.is<ldap::ExtendedRequest>() &&
        message.as<ldap::ExtendedRequest>().request_name == ldap::START_TLS_OID) {
        return on_start_tls_(message_id);
    }
    // Other requests, a modify for example, are refused with their own response type. An empty
    // result means that the operation has no such response.
    auto refusal = ldap::result_response_for(
        message.op, result_of(ldap::result_code::UNWILLING_TO_PERFORM, "This server only answers bind and search."));
    if (!refusal) {
        // a response (or another message no client may send): the session cannot go on
        logger_->warning("Closing the connection with " + client_ip_ + ": it sent an " + ldap_name(message.op) +
                         ", which is not a request.");
        // Message ID 0 marks an unsolicited notification in LDAP, as no request is being answered.
        // close_after_writes, unlike a plain close, lets this notice go out first.
        send_({0,
               ldap::ExtendedResponse{result_of(ldap::result_code::PROTOCOL_ERROR,
                                                "Only requests may be sent to the server."),
                                      std::string(ldap::NOTICE_OF_DISCONNECTION_OID), std::nullopt},
               {}});
        client_->close_after_writes();
        return;
    }
    send_({message_id, std::move(*refusal), {}});
}

void LdapProxyEntraServer::on_start_tls_(std::int32_t message_id) {
    const auto answer = [&](ldap::LdapResult result) {
        send_({message_id, ldap::ExtendedResponse{std::move(result), std::string(ldap::START_TLS_OID), std::nullopt},
               {}});
    };
    if (!settings_->use_tls) {
        // as on any listener without TLS
        logger_->debug("StartTLS not implemented.  Responding with 'unavailable' (52).");
        return answer(result_of(ldap::result_code::UNAVAILABLE));
    }
    // RFC 4511: TLS starts once per connection, and only with no operation outstanding
    if (client_->tls_active()) return answer(result_of(ldap::result_code::OPERATIONS_ERROR, "TLS already started."));
    // An open bind or search would otherwise deliver its answer in the middle of the TLS
    // handshake.
    if (outstanding_ > 0) {
        return answer(
            result_of(ldap::result_code::OPERATIONS_ERROR, "StartTLS while other operations are outstanding."));
    }
    // The success answer must be sent before TLS starts, because the client waits for it in plain
    // text before it begins the handshake.
    answer(result_of(ldap::result_code::SUCCESS));
    client_->start_tls();
}

void LdapProxyEntraServer::answer_bind_(std::int32_t message_id, ldap::LdapResult result) {
    // The state follows the latest answer: a failed bind also ends the session that an earlier
    // successful one had opened.
    bound_ = result.result_code == ldap::result_code::SUCCESS;
    send_({message_id, ldap::BindResponse{std::move(result), std::nullopt}, {}});
}

// Checks that need no credentials come first, and each failure is answered at once. Only a simple
// bind with a password and a usable name reaches the authentication handler.
void LdapProxyEntraServer::on_bind_(ldap::LdapMessage message) {
    const std::int32_t message_id = message.message_id;
    const auto& request = message.as<ldap::BindRequest>();
    if (request.version != 3) {
        return answer_bind_(message_id, result_of(ldap::result_code::PROTOCOL_ERROR,
                                                  "Version " + std::to_string(request.version) + " not supported"));
    }
    // LDAP demands that a request with an unsupported critical control be refused; controls that
    // are not critical are ignored.
    for (const auto& control : message.controls) {
        if (control.criticality) {
            return answer_bind_(message_id, result_of(ldap::result_code::UNAVAILABLE_CRITICAL_EXTENSION,
                                                      "Critical control " + control.control_type + " is not supported"));
        }
    }
    if (!std::holds_alternative<ldap::SimpleAuthentication>(request.authentication)) {
        logger_->error("SASL Auth is currently not supported!");
        return answer_bind_(message_id, result_of(ldap::result_code::AUTH_METHOD_NOT_SUPPORTED,
                                                  "SASL Auth is currently not supported!"));
    }
    const std::string& password = std::get<ldap::SimpleAuthentication>(request.authentication).password;
    // An empty password means that no credentials were given, whatever name comes with it. The
    // setting alone decides, and the authentication handler is not asked.
    if (password.empty()) {
        if (settings_->allow_anonymous_bind) return answer_bind_(message_id, result_of(ldap::result_code::SUCCESS));
        logger_->info(
            "Anonymous bind was disabled in the configuration of LDAP Proxy, bind requests require credentials. "
            "Denying access.");
        return answer_bind_(message_id, result_of(ldap::result_code::INVALID_CREDENTIALS));
    }
    if (!is_valid_utf8(password)) {
        logger_->info("The bind password from " + client_ip_ + " is not UTF-8 text. Denying access.");
        return answer_bind_(message_id, result_of(ldap::result_code::INVALID_CREDENTIALS));
    }
    if (!is_valid_utf8(request.name)) {
        logger_->error("Got invalid bind identity in the request: " + request.name +
                       ". Responding with LDAPInvalidDNSyntax code. Exception: the name is not UTF-8 text");
        return answer_bind_(message_id, result_of(ldap::result_code::INVALID_DN_SYNTAX));
    }
    AppendMode append_mode(password, settings_->append_mode_separator, settings_->use_append_mode);
    EntraBindIdentity identity;
    // The narrower handler stands first: a missing domain is answered as invalid credentials, any
    // other parse failure as invalid DN syntax.
    try {
        identity = parse_entra_bind_identity(request.name, settings_->entra_source->append_domain);
    } catch (const EntraBindDomainRequiredException&) {
        logger_->info("Bind identity '" + request.name +
                      "' does not include a domain. Domain is required for Entra Auth Source login.");
        return answer_bind_(message_id, result_of(ldap::result_code::INVALID_CREDENTIALS));
    } catch (const std::exception& e) {
        logger_->error("Got invalid bind identity in the request: " + request.name +
                       ". Responding with LDAPInvalidDNSyntax code. Exception: " + e.what());
        return answer_bind_(message_id, result_of(ldap::result_code::INVALID_DN_SYNTAX));
    }
    // Weak, so that a slow login does not keep the session of a departed client alive; its late
    // result is then dropped.
    std::weak_ptr<LdapProxyEntraServer> weak = weak_from_this();
    // Raised before the login is handed over, since the callback lowers it again. The balance
    // holds only if each login is answered once.
    ++outstanding_;
    auto replier = std::make_shared<LdapReplier>(
        client_->executor(),
        [weak, message_id](ldap::LdapResult result) {
            if (const auto self = weak.lock()) {
                --self->outstanding_;
                self->answer_bind_(message_id, std::move(result));
            }
        },
        request.name, std::move(append_mode), client_ip_, identity.korvel_username, identity.entra_username);
    // Attached before authenticate, which may already produce the answer.
    if (settings_->metrics) replier->meter_with(LoginMeter(settings_->metrics));
    settings_->auth_handler->authenticate(replier);
}

void LdapProxyEntraServer::on_search_(ldap::LdapMessage message) {
    const std::int32_t message_id = message.message_id;
    // With anonymous binds allowed, a search needs no bind at all. Otherwise a client without a
    // successful bind gets a SearchResultDone and no entries.
    if (!settings_->allow_anonymous_bind && !bound_) {
        send_({message_id, ldap::SearchResultDone{result_of(ldap::result_code::INSUFFICIENT_ACCESS_RIGHTS)}, {}});
        return;
    }
    std::weak_ptr<LdapProxyEntraServer> weak = weak_from_this();
    ++outstanding_;
    // the entries and the SearchResultDone in one write
    search_handler_->handle_search_request_octets(
        std::move(message),
        [weak](ldap::Bytes octets) {
            // Sending leaves the count alone; the second callback lowers it when the handler
            // reports the end, and until then StartTLS is refused.
            if (const auto self = weak.lock()) self->send_octets_(std::move(octets));
        },
        [weak] {
            if (const auto self = weak.lock()) --self->outstanding_;
        });
}

}  // namespace korvel
