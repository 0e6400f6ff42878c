#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "constants/enums.hpp"
#include "logging/abstract_logger.hpp"

namespace korvel {

struct HttpRequest;

// Endpoint paths below the API address.
inline constexpr std::string_view API_REST_INIT = "/api/transaction/init";
inline constexpr std::string_view API_REST_METHOD = "/api/transaction/methodSSH";
inline constexpr std::string_view API_REST_CREDENTIALS = "/api/transaction/credentials";
inline constexpr std::string_view API_REST_CONFIRM_CODE = "/api/transaction/confirmCode";
inline constexpr std::string_view API_REST_CONFIRM_SECURITY_KEY = "/api/transaction/confirmSecurityKeySSH";
inline constexpr std::string_view API_REST_CHECK_APP = "/api/app/init";
inline constexpr std::string_view API_REST_SYNC_INIT = "/api/sync/init";
inline constexpr std::string_view API_REST_SYNC_USERS = "/api/sync/users";
inline constexpr std::string_view API_REST_SYNC_FINALIZE = "/api/sync/finalize";

/// Application type announced by the check-application call.
inline constexpr std::string_view APP_TYPE = "KVX";

/// Every method the MFA service knows, in the order messages list them.
inline constexpr std::array<AuthMethod, 6> SUPPORTED_AUTH_METHODS{
    AuthMethod::EMAIL, AuthMethod::PUSH, AuthMethod::SMS_LINK,
    AuthMethod::TOTP,  AuthMethod::YOTP, AuthMethod::PHONE_CALL,
};

/// Completion of an asynchronous call: runs once, on the executor the call
/// was started on, with either an error (the exact error class: a member of
/// the KorvelException family, ConnectionFailure, TlsFailure or HttpFailure)
/// and a default value, or no error and the value.
template <class T>
using KorvelHandler = std::function<void(std::exception_ptr error, T value)>;
/// Completion of an asynchronous call that gives no value.
using KorvelDoneHandler = std::function<void(std::exception_ptr error)>;

/// What the service answers when a transaction is opened.
struct TransactionInit {
    /// Transaction id; empty when the answer has none.
    std::string tid;
    /// Method names the service offers this user; absent when the answer has none.
    std::optional<std::vector<std::string>> methods;
};

/// The signed REST client of one MFA service section. Immutable: safe to use
/// from several threads at once, and every call is independent (one call at
/// a time per connection; no retry once a request has gone out).
///
/// Each operation has two forms. The `async_` form starts the call on an
/// executor (the service's event loop) and never waits; its handler runs on
/// that executor, never inside the starting call. It goes over the loop's
/// kept connections (HttpConnectionPool) unless KORVEL_MFA_KEEPALIVE is
/// "false", which gives every call a connection of its own. The plain form
/// uses a connection of its own per call and blocks the
/// calling thread until the answer is processed and throws the error; it is
/// for threads that are not the event loop (directory synchronisation).
class KorvelClient {
public:
    /// Answers of the service.
    using Json = nlohmann::json;
    /// Request objects and other values that are sent, members in order.
    using OrderedJson = nlohmann::ordered_json;
    using Executor = boost::asio::any_io_executor;
    /// Zero means the default of 10 seconds.
    using Timeout = std::chrono::milliseconds;

    KorvelClient(std::string api_host, std::string system_token, std::string secret_key, LoggerPtr logger,
                 std::optional<std::filesystem::path> ca_certs_bundle = std::nullopt);

    const std::string& api_host() const { return api_host_; }
    const std::string& system_token() const { return system_token_; }
    const std::string& secret_key() const { return secret_key_; }
    const LoggerPtr& logger() const { return logger_; }
    const std::optional<std::filesystem::path>& ca_certs_bundle() const { return ca_certs_bundle_; }

    // ---- blocking forms ----------------------------------------------------

    /// Announces the service with its configuration summary (null when absent).
    void check_application(const std::optional<OrderedJson>& config_summary) const;
    /// Opens a transaction for a user; `client_ip` is the client's address,
    /// possibly with a ":port".
    TransactionInit do_init(const std::string& user_email, const std::string& username,
                            const std::string& client_ip) const;
    /// Starts one method; the whole answer.
    Json do_method(const std::string& tid, const std::string& method) const;
    /// Starts the first configured method that the service offers and that
    /// can be started, moving on only past API errors; the whole answer.
    Json do_methods_in_order(const std::string& username, const std::string& tid,
                             const std::vector<AuthMethod>& auth_methods,
                             const std::vector<std::string>& offered_methods) const;
    /// The credentials of a confirmed transaction; the whole answer.
    Json credentials(const std::string& access_token) const;
    /// Confirms a one-time code of the mobile app.
    void confirm_code(const std::string& tid, const std::string& code) const;
    /// Confirms a YubiKey one-time password with the token of the "yotp" method.
    void confirm_yotp(const std::string& access_token, const std::string& otp) const;
    /// Starts a directory synchronisation; its id ("scid").
    std::string sync_init(const std::string& source_name, DirectorySyncSourceType source_type) const;
    /// Uploads one batch of user records (a JSON array); the answer's result object.
    Json sync_users(const std::string& scid, const std::string& source_name, const OrderedJson& users,
                    Timeout timeout = Timeout::zero()) const;
    /// Ends a directory synchronisation; the answer's result object.
    Json sync_finalize(const std::string& scid) const;
    /// Posts `request` to `path`; the answer after the checks common to all calls.
    Json send_request(std::string_view path, const OrderedJson& request, Timeout timeout = Timeout::zero()) const;

    // ---- asynchronous forms ------------------------------------------------

    void async_check_application(const Executor& executor, const std::optional<OrderedJson>& config_summary,
                                 KorvelDoneHandler handler) const;
    void async_do_init(const Executor& executor, const std::string& user_email, const std::string& username,
                       const std::string& client_ip, KorvelHandler<TransactionInit> handler) const;
    void async_do_method(const Executor& executor, const std::string& tid, const std::string& method,
                         KorvelHandler<Json> handler) const;
    /// The calls are chained on `executor`; the client is copied, so it may
    /// go before the chain ends.
    void async_do_methods_in_order(const Executor& executor, const std::string& username, const std::string& tid,
                                   const std::vector<AuthMethod>& auth_methods,
                                   const std::vector<std::string>& offered_methods,
                                   KorvelHandler<Json> handler) const;
    void async_credentials(const Executor& executor, const std::string& access_token,
                           KorvelHandler<Json> handler) const;
    void async_confirm_code(const Executor& executor, const std::string& tid, const std::string& code,
                            KorvelDoneHandler handler) const;
    void async_confirm_yotp(const Executor& executor, const std::string& access_token, const std::string& otp,
                            KorvelDoneHandler handler) const;
    void async_sync_init(const Executor& executor, const std::string& source_name,
                         DirectorySyncSourceType source_type, KorvelHandler<std::string> handler) const;
    void async_sync_users(const Executor& executor, const std::string& scid, const std::string& source_name,
                          const OrderedJson& users, Timeout timeout, KorvelHandler<Json> handler) const;
    void async_sync_finalize(const Executor& executor, const std::string& scid, KorvelHandler<Json> handler) const;
    void async_send_request(const Executor& executor, std::string_view path, const OrderedJson& request,
                            Timeout timeout, KorvelHandler<Json> handler) const;

private:
    /// One call before it is made: endpoint, request object, time limit.
    struct Call {
        std::string_view path;
        OrderedJson body;
        Timeout timeout = Timeout::zero();
    };

    HttpRequest http_request_for(const Call& call) const;
    template <class T, class Convert>
    T run_blocking(const Call& call, Convert convert) const;
    template <class T, class Convert>
    void run_async(const Executor& executor, const Call& call, Convert convert, KorvelHandler<T> handler) const;

    Call check_application_call(const std::optional<OrderedJson>& config_summary) const;
    Call do_init_call(const std::string& user_email, const std::string& username,
                      const std::string& client_ip) const;
    Call do_method_call(const std::string& tid, const std::string& method) const;
    Call credentials_call(const std::string& access_token) const;
    Call confirm_code_call(const std::string& tid, const std::string& code) const;
    Call confirm_yotp_call(const std::string& access_token, const std::string& otp) const;
    Call sync_init_call(const std::string& source_name, DirectorySyncSourceType source_type) const;
    Call sync_users_call(const std::string& scid, const std::string& source_name, const OrderedJson& users,
                         Timeout timeout) const;
    Call sync_finalize_call(const std::string& scid) const;

    /// The methods to try, in order; throws when none can be tried.
    std::vector<AuthMethod> methods_to_try(const std::string& username, const std::string& tid,
                                           const std::vector<AuthMethod>& auth_methods,
                                           const std::vector<std::string>& offered_methods) const;

    std::string api_host_;
    std::string system_token_;
    std::string secret_key_;
    LoggerPtr logger_;
    std::optional<std::filesystem::path> ca_certs_bundle_;
};

}  // namespace korvel
