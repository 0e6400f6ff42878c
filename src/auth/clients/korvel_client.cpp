/*
 * Builds the Korvel API's JSON requests, sends them and turns the answers into values, each
 * operation in a blocking and an asynchronous form. The two forms typically share a function that
 * makes the Call and a converter that reads the answer; run_blocking and run_async put the HTTP
 * exchange and process_answer between them. Blocking forms throw, while asynchronous ones hand the
 * exception of a failed exchange to the handler. A login goes from do_init, which yields the tid
 * and offered methods, to do_methods_in_order; a synchronisation carries its scid from sync_init
 * through sync_users to sync_finalize.
 */
#include "auth/clients/korvel_client.hpp"

#include <boost/asio/post.hpp>

#include <memory>
#include <utility>

#include "auth/clients/korvel_json_body.hpp"
#include "auth/clients/korvel_request.hpp"
#include "environment.hpp"
#include "exceptions/api_exceptions.hpp"
#include "net/http_client.hpp"
#include "net/http_connection_pool.hpp"
#include "utils/platform/platform.hpp"
#include "utils/value_helpers.hpp"
#include "version.hpp"

namespace korvel {
namespace {

using Json = KorvelClient::Json;
using OrderedJson = KorvelClient::OrderedJson;

/// The value of a call that gives none.
struct NoValue {};

/// The host's platform description; it does not change while the process runs.
const std::string& os_description() {
    // Computed at the first call and kept; C++ runs that initialisation once even when several
    // threads arrive together.
    static const std::string description = platform::platform_description();
    return description;
}

std::string method_value(AuthMethod method) { return std::string(enum_value(method)); }

std::vector<std::string> method_values(const std::vector<AuthMethod>& methods) {
    std::vector<std::string> values;
    values.reserve(methods.size());
    for (const auto method : methods) values.push_back(method_value(method));
    return values;
}

// Compares with the same strings that method_value sends to the API, so the match is exact, case
// included.
bool is_supported_method(const std::string& method) {
    for (const auto supported : SUPPORTED_AUTH_METHODS) {
        if (enum_value(supported) == method) return true;
    }
    return false;
}

std::string supported_methods_text() {
    std::vector<std::string> values;
    for (const auto supported : SUPPORTED_AUTH_METHODS) values.push_back(method_value(supported));
    return format_list(values);
}

// The pointer leads into answer and is valid only as long as answer lives. Null means that answer
// is no object or has no "result"; a "result" of JSON null still gives a pointer, so callers test
// its type as well.
const Json* result_of(const Json& answer) {
    if (!answer.is_object()) return nullptr;
    const auto it = answer.find("result");
    return it == answer.end() ? nullptr : &*it;
}

// An answer of the wrong shape does not throw here: whatever is missing or of another type keeps
// its default in TransactionInit.
TransactionInit to_transaction_init(const Json& answer) {
    TransactionInit init;
    const Json* result = result_of(answer);
    if (result == nullptr || !result->is_object()) return init;
    if (const auto tid = result->find("tid"); tid != result->end() && tid->is_string()) init.tid = *tid;
    if (const auto methods = result->find("methods"); methods != result->end() && methods->is_array()) {
        // From here methods is set even if the array is empty, which keeps "none offered" apart
        // from "not stated". Entries that are not strings are skipped, so ["a", 5, "b"] gives a
        // and b.
        init.methods.emplace();
        for (const auto& method : *methods) {
            if (method.is_string()) init.methods->push_back(method.get<std::string>());
        }
    }
    return init;
}

[[noreturn]] void raise_unexpected_sync_answer() {
    throw UnexpectedApiResponseException(
        "Got an unexpected response from Korvel API during AD sync. Cannot proceed.");
}

/// The "result" object of a synchronisation answer.
Json sync_result(const Json& answer) {
    // Unlike in to_transaction_init, a missing object is an error here. The result is returned as
    // a copy because the pointer would not outlive answer.
    const Json* result = result_of(answer);
    if (result == nullptr || !result->is_object()) raise_unexpected_sync_answer();
    return *result;
}

std::string sync_id(const Json& answer) {
    const Json result = sync_result(answer);
    const auto scid = result.find("scid");
    if (scid == result.end() || !scid->is_string()) raise_unexpected_sync_answer();
    return scid->get<std::string>();
}

std::string_view source_type_value(DirectorySyncSourceType type) {
    // Any type but AD goes out as "openLdap", so a new enumerator needs its own case here.
    return type == DirectorySyncSourceType::AD ? "activeDirectory" : "openLdap";
}

// Converters for run_blocking and run_async, which need a callable even where there is nothing to
// convert. no_value drops the answer only after process_answer has let it through.
Json whole_answer(Json answer) { return answer; }
NoValue no_value(const Json&) { return {}; }

/// Runs `handler` with `error` on `executor`, never inside the caller.
template <class T>
void post_error(const KorvelClient::Executor& executor, std::exception_ptr error, KorvelHandler<T> handler) {
    // Posting means that even an argument refused at once is reported later, from the executor, so
    // the caller is not re-entered while it is still starting the call. T has to be
    // default-constructible for the placeholder value.
    boost::asio::post(executor, [handler = std::move(handler), error = std::move(error)] { handler(error, T{}); });
}

KorvelHandler<NoValue> ignore_value(KorvelDoneHandler handler) {
    return [handler = std::move(handler)](std::exception_ptr error, NoValue) { handler(std::move(error)); };
}

// An exception_ptr reveals its type only by being rethrown. error must not be null, as rethrowing
// a null one is undefined; finished tests that first.
bool is_api_exception(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const KorvelApiException&) {
        return true;
    } catch (...) {
        return false;
    }
}

/// The asynchronous method fallback: one method at a time, each started when
/// the previous one has failed with an API error.
class MethodChain : public std::enable_shared_from_this<MethodChain> {
public:
    // methods must not be empty, since start_next reads the current one unconditionally;
    // methods_to_try ensures it. The client is held by value, so the chain does not depend on the
    // caller's KorvelClient object.
    MethodChain(KorvelClient client, KorvelClient::Executor executor, std::string username, std::string tid,
                std::vector<AuthMethod> methods, KorvelHandler<Json> handler)
        : client_(std::move(client)),
          executor_(std::move(executor)),
          username_(std::move(username)),
          tid_(std::move(tid)),
          methods_(std::move(methods)),
          handler_(std::move(handler)) {}

    void start_next() {
        const std::string method = method_value(methods_[index_]);
        if (client_.logger())
            client_.logger()->info("Authenticating user " + username_ + " with method: " + method + ".");
        client_.async_do_method(executor_, tid_, method,
                                [self = shared_from_this()](std::exception_ptr error, Json answer) {
                                    self->finished(std::move(error), std::move(answer));
                                });
    }

private:
    void finished(std::exception_ptr error, Json answer) {
        // With two methods, an API error at index_ 0 passes the test, as 1 < 2, and starts the
        // second; an error at index_ 1 fails it and goes to the handler. A success, or an error
        // not derived from KorvelApiException, ends the chain at once.
        if (error && is_api_exception(error) && index_ + 1 < methods_.size()) {
            if (client_.logger()) {
                // Logged before index_ moves on, as the text names the failed method and the next
                // one.
                client_.logger()->error(error_message(error));
                client_.logger()->warning("Korvel: Error occurred while authenticating user " + username_ +
                                          " with method: " + method_value(methods_[index_]) +
                                          ". Trying next method: " + method_value(methods_[index_ + 1]));
            }
            ++index_;
            start_next();
            return;
        }
        handler_(std::move(error), std::move(answer));
    }

    KorvelClient client_;
    KorvelClient::Executor executor_;
    std::string username_;
    std::string tid_;
    std::vector<AuthMethod> methods_;
    KorvelHandler<Json> handler_;
    std::size_t index_ = 0;
};

}  // namespace

KorvelClient::KorvelClient(std::string api_host, std::string system_token, std::string secret_key, LoggerPtr logger,
                           std::optional<std::filesystem::path> ca_certs_bundle)
    : api_host_(std::move(api_host)),
      system_token_(std::move(system_token)),
      secret_key_(std::move(secret_key)),
      logger_(std::move(logger)),
      ca_certs_bundle_(std::move(ca_certs_bundle)) {}

// ---- one call ---------------------------------------------------------------

HttpRequest KorvelClient::http_request_for(const Call& call) const {
    // call.path is only a view; it is copied into the URL string here, so the text behind it need
    // not last until the answer arrives. No separator is added between host and path.
    Request request{api_host_ + std::string(call.path), secret_key_, ca_certs_bundle_, call.timeout};
    return request.http_request(to_json_body(call.body));
}

template <class T, class Convert>
T KorvelClient::run_blocking(const Call& call, Convert convert) const {
    return convert(process_answer(http_request_blocking(http_request_for(call))));
}

template <class T, class Convert>
void KorvelClient::run_async(const Executor& executor, const Call& call, Convert convert,
                             KorvelHandler<T> handler) const {
    HttpRequest request;
    // A request that cannot be built is reported through the handler, like a failed exchange, and
    // not thrown at the caller.
    try {
        request = http_request_for(call);
    } catch (...) {
        post_error(executor, std::current_exception(), std::move(handler));
        return;
    }
    auto done = [convert = std::move(convert), handler = std::move(handler)](HttpResult result) {
        // If process_answer or convert throws, value keeps its default, so the handler must look
        // at error first.
        std::exception_ptr error;
        T value{};
        try {
            value = convert(process_answer(result));
        } catch (...) {
            error = std::current_exception();
        }
        // outside the try: an error thrown by the handler is not its own outcome
        handler(std::move(error), std::move(value));
    };
    // The switch chooses between the executor's connection pool and a client made for this one
    // request; the completion is the same either way. run_blocking does not consult it.
    if (environment_switches().mfa_keepalive)
        HttpConnectionPool::of(executor).async_request(std::move(request), std::move(done));
    else
        HttpClient(executor).async_request(std::move(request), std::move(done));
}

// ---- requests -----------------------------------------------------------------

KorvelClient::Call KorvelClient::check_application_call(const std::optional<OrderedJson>& config_summary) const {
    OrderedJson params = OrderedJson::object();
    params["os"] = os_description();
    params["config"] = config_summary ? *config_summary : OrderedJson(nullptr);
    OrderedJson body = OrderedJson::object();
    body["systemToken"] = system_token_;
    body["appVer"] = std::string(VERSION);
    body["type"] = std::string(APP_TYPE);
    body["params"] = std::move(params);
    return {API_REST_CHECK_APP, std::move(body)};
}

KorvelClient::Call KorvelClient::do_init_call(const std::string& user_email, const std::string& username,
                                              const std::string& client_ip) const {
    // Text that get_ip_from_str turns into nothing does not stop the login, which goes on with an
    // empty userIP. The debug line is written only if there was text to reject; a call without any
    // address is silent.
    const std::string user_ip = get_ip_from_str(client_ip);
    if (!client_ip.empty() && user_ip.empty() && logger_) {
        logger_->debug("Invalid client's IP address found: " + client_ip +
                       ". It will be omitted during Korvel MFA process and therefore won't be logged in the Admin "
                       "Console");
    }
    OrderedJson params = OrderedJson::object();
    params["userIP"] = user_ip;
    params["appVer"] = std::string(VERSION);
    params["os"] = os_description();
    OrderedJson body = OrderedJson::object();
    body["systemToken"] = system_token_;
    body["username"] = username;
    body["userEmail"] = user_email;
    body["params"] = std::move(params);
    return {API_REST_INIT, std::move(body)};
}

KorvelClient::Call KorvelClient::do_method_call(const std::string& tid, const std::string& method) const {
    // Refused before any request is sent: do_method lets the exception through to its caller,
    // while async_do_method posts it to the handler.
    if (!is_supported_method(method))
        throw KorvelUnsupportedAuthenticationMethodException("Unsupported authentication method: " + method +
                                                             ". Supported methods: " + supported_methods_text());
    OrderedJson body = OrderedJson::object();
    body["systemToken"] = system_token_;
    body["tid"] = tid;
    body["method"] = method;
    return {API_REST_METHOD, std::move(body)};
}

KorvelClient::Call KorvelClient::credentials_call(const std::string& access_token) const {
    // An empty token is refused locally, without a round trip; async_credentials has to catch
    // this.
    if (access_token.empty()) throw KorvelException("Access token not specified!");
    OrderedJson body = OrderedJson::object();
    body["systemToken"] = system_token_;
    body["accessToken"] = access_token;
    return {API_REST_CREDENTIALS, std::move(body)};
}

KorvelClient::Call KorvelClient::confirm_code_call(const std::string& tid, const std::string& code) const {
    OrderedJson body = OrderedJson::object();
    body["tid"] = tid;
    // A code is tied to its transaction by tid, while the confirm_yotp_call below goes by access
    // token and carries no tid.
    body["vericode"] = code;
    body["systemToken"] = system_token_;
    return {API_REST_CONFIRM_CODE, std::move(body)};
}

KorvelClient::Call KorvelClient::confirm_yotp_call(const std::string& access_token, const std::string& otp) const {
    OrderedJson body = OrderedJson::object();
    body["accessToken"] = access_token;
    body["otp"] = otp;
    body["systemToken"] = system_token_;
    return {API_REST_CONFIRM_SECURITY_KEY, std::move(body)};
}

KorvelClient::Call KorvelClient::sync_init_call(const std::string& source_name,
                                                DirectorySyncSourceType source_type) const {
    OrderedJson body = OrderedJson::object();
    body["systemToken"] = system_token_;
    body["sourceName"] = source_name;
    body["sourceType"] = std::string(source_type_value(source_type));
    return {API_REST_SYNC_INIT, std::move(body)};
}

KorvelClient::Call KorvelClient::sync_users_call(const std::string& scid, const std::string& source_name,
                                                 const OrderedJson& users, Timeout timeout) const {
    OrderedJson body = OrderedJson::object();
    body["systemToken"] = system_token_;
    body["scid"] = scid;
    body["sourceName"] = source_name;
    // The users are copied into the body, so the caller's list is not referred to afterwards. The
    // timeout is the caller's; the other synchronisation calls leave it at Call's default.
    body["users"] = users;
    return {API_REST_SYNC_USERS, std::move(body), timeout};
}

KorvelClient::Call KorvelClient::sync_finalize_call(const std::string& scid) const {
    OrderedJson body = OrderedJson::object();
    body["systemToken"] = system_token_;
    body["scid"] = scid;
    return {API_REST_SYNC_FINALIZE, std::move(body)};
}

std::vector<AuthMethod> KorvelClient::methods_to_try(const std::string& username, const std::string& tid,
                                                     const std::vector<AuthMethod>& auth_methods,
                                                     const std::vector<std::string>& offered_methods) const {
    if (tid.empty()) throw KorvelException("Empty transaction ID. Cannot proceed with MFA");
    // kept follows the configured order, not the server's: configured A, B, C and offered C, A
    // give A, C. The order matters, as the methods are tried from the front.
    std::vector<AuthMethod> kept;
    for (const auto method : auth_methods) {
        const std::string value = method_value(method);
        for (const auto& offered : offered_methods) {
            if (offered == value) {
                kept.push_back(method);
                // One match is enough; without the break a method offered twice would be tried
                // twice.
                break;
            }
        }
    }
    // Throwing here guarantees callers a list with at least one entry, which do_methods_in_order
    // and MethodChain rely on. The message lists the configured methods, not the offered ones.
    if (kept.empty())
        throw KorvelAuthenticationMethodNotAllowedException("Korvel: User " + username +
                                                            " is not able to perform 2FA. Auth method(s) " +
                                                            format_list(method_values(auth_methods)) +
                                                            " not allowed.");
    return kept;
}

// ---- blocking forms -------------------------------------------------------------

void KorvelClient::check_application(const std::optional<OrderedJson>& config_summary) const {
    run_blocking<NoValue>(check_application_call(config_summary), no_value);
}

TransactionInit KorvelClient::do_init(const std::string& user_email, const std::string& username,
                                      const std::string& client_ip) const {
    return run_blocking<TransactionInit>(do_init_call(user_email, username, client_ip), to_transaction_init);
}

Json KorvelClient::do_method(const std::string& tid, const std::string& method) const {
    return run_blocking<Json>(do_method_call(tid, method), whole_answer);
}

Json KorvelClient::do_methods_in_order(const std::string& username, const std::string& tid,
                                       const std::vector<AuthMethod>& auth_methods,
                                       const std::vector<std::string>& offered_methods) const {
    const auto methods = methods_to_try(username, tid, auth_methods, offered_methods);
    // The loop needs no end condition: it is left by the return or by an exception, at the latest
    // that of the last method. Only a KorvelApiException moves on to the next method; other
    // exceptions pass straight through.
    for (std::size_t i = 0;; ++i) {
        const std::string method = method_value(methods[i]);
        if (logger_) logger_->info("Authenticating user " + username + " with method: " + method + ".");
        try {
            return do_method(tid, method);
        } catch (const KorvelApiException& e) {
            // With two methods, i is 1 at the second failure and 1 + 1 == 2, so that error reaches
            // the caller. The test has to precede the warning, whose methods[i + 1] would
            // otherwise run past the end.
            if (i + 1 == methods.size()) throw;
            if (logger_) {
                logger_->error(e.what());
                logger_->warning("Korvel: Error occurred while authenticating user " + username +
                                 " with method: " + method + ". Trying next method: " + method_value(methods[i + 1]));
            }
        }
    }
}

Json KorvelClient::credentials(const std::string& access_token) const {
    return run_blocking<Json>(credentials_call(access_token), whole_answer);
}

void KorvelClient::confirm_code(const std::string& tid, const std::string& code) const {
    run_blocking<NoValue>(confirm_code_call(tid, code), no_value);
}

void KorvelClient::confirm_yotp(const std::string& access_token, const std::string& otp) const {
    run_blocking<NoValue>(confirm_yotp_call(access_token, otp), no_value);
}

std::string KorvelClient::sync_init(const std::string& source_name, DirectorySyncSourceType source_type) const {
    // The returned scid has to be passed to sync_users and sync_finalize of the same
    // synchronisation.
    return run_blocking<std::string>(sync_init_call(source_name, source_type), sync_id);
}

Json KorvelClient::sync_users(const std::string& scid, const std::string& source_name, const OrderedJson& users,
                              Timeout timeout) const {
    return run_blocking<Json>(sync_users_call(scid, source_name, users, timeout), sync_result);
}

Json KorvelClient::sync_finalize(const std::string& scid) const {
    return run_blocking<Json>(sync_finalize_call(scid), sync_result);
}

Json KorvelClient::send_request(std::string_view path, const OrderedJson& request, Timeout timeout) const {
    // Takes path and body as given: no systemToken is added, so the caller's request must hold all
    // that the API needs, and the answer is not cut down to its "result".
    return run_blocking<Json>(Call{path, request, timeout}, whole_answer);
}

// ---- asynchronous forms -----------------------------------------------------------

void KorvelClient::async_check_application(const Executor& executor,
                                           const std::optional<OrderedJson>& config_summary,
                                           KorvelDoneHandler handler) const {
    // ignore_value drops the NoValue that run_async passes along, so the handler sees only the
    // error.
    run_async<NoValue>(executor, check_application_call(config_summary), no_value, ignore_value(std::move(handler)));
}

void KorvelClient::async_do_init(const Executor& executor, const std::string& user_email, const std::string& username,
                                 const std::string& client_ip, KorvelHandler<TransactionInit> handler) const {
    run_async<TransactionInit>(executor, do_init_call(user_email, username, client_ip), to_transaction_init,
                               std::move(handler));
}

void KorvelClient::async_do_method(const Executor& executor, const std::string& tid, const std::string& method,
                                   KorvelHandler<Json> handler) const {
    Call call;
    // do_method_call throws on an unsupported method; caught here, that reaches the handler
    // through the executor. call is declared outside the try because run_async uses it afterwards.
    try {
        call = do_method_call(tid, method);
    } catch (...) {
        post_error(executor, std::current_exception(), std::move(handler));
        return;
    }
    run_async<Json>(executor, call, whole_answer, std::move(handler));
}

void KorvelClient::async_do_methods_in_order(const Executor& executor, const std::string& username,
                                             const std::string& tid, const std::vector<AuthMethod>& auth_methods,
                                             const std::vector<std::string>& offered_methods,
                                             KorvelHandler<Json> handler) const {
    std::vector<AuthMethod> methods;
    try {
        methods = methods_to_try(username, tid, auth_methods, offered_methods);
    } catch (...) {
        post_error(executor, std::current_exception(), std::move(handler));
        return;
    }
    // The chain must be owned by a shared_ptr before start_next runs, as shared_from_this throws
    // on an object without an owner. The temporary pointer goes at the end of this statement, and
    // from then on the pending callback keeps the chain alive.
    std::make_shared<MethodChain>(*this, executor, username, tid, std::move(methods), std::move(handler))
        ->start_next();
}

void KorvelClient::async_credentials(const Executor& executor, const std::string& access_token,
                                     KorvelHandler<Json> handler) const {
    Call call;
    try {
        call = credentials_call(access_token);
    } catch (...) {
        post_error(executor, std::current_exception(), std::move(handler));
        return;
    }
    run_async<Json>(executor, call, whole_answer, std::move(handler));
}

void KorvelClient::async_confirm_code(const Executor& executor, const std::string& tid, const std::string& code,
                                      KorvelDoneHandler handler) const {
    // confirm_code_call checks none of its arguments, so there is no refusal to post as in
    // async_do_method.
    run_async<NoValue>(executor, confirm_code_call(tid, code), no_value, ignore_value(std::move(handler)));
}

void KorvelClient::async_confirm_yotp(const Executor& executor, const std::string& access_token,
                                      const std::string& otp, KorvelDoneHandler handler) const {
    run_async<NoValue>(executor, confirm_yotp_call(access_token, otp), no_value, ignore_value(std::move(handler)));
}

void KorvelClient::async_sync_init(const Executor& executor, const std::string& source_name,
                                   DirectorySyncSourceType source_type, KorvelHandler<std::string> handler) const {
    run_async<std::string>(executor, sync_init_call(source_name, source_type), sync_id, std::move(handler));
}

void KorvelClient::async_sync_users(const Executor& executor, const std::string& scid, const std::string& source_name,
                                    const OrderedJson& users, Timeout timeout, KorvelHandler<Json> handler) const {
    // sync_result runs in the completion, so an answer without a "result" object arrives as an
    // error and not as an empty value.
    run_async<Json>(executor, sync_users_call(scid, source_name, users, timeout), sync_result, std::move(handler));
}

void KorvelClient::async_sync_finalize(const Executor& executor, const std::string& scid,
                                       KorvelHandler<Json> handler) const {
    run_async<Json>(executor, sync_finalize_call(scid), sync_result, std::move(handler));
}

void KorvelClient::async_send_request(const Executor& executor, std::string_view path, const OrderedJson& request,
                                      Timeout timeout, KorvelHandler<Json> handler) const {
    // The request is built before run_async returns, so the text behind path has to last only for
    // this call.
    run_async<Json>(executor, Call{path, request, timeout}, whole_answer, std::move(handler));
}

}  // namespace korvel
