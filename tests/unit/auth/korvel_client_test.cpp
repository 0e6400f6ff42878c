// KorvelClient against the project's MFA service emulator over real sockets:
// the bytes on the wire, the answer mapping, the method fallback and the
// synchronisation calls, each in its blocking and its asynchronous form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "auth/clients/korvel_client.hpp"
#include "auth/clients/korvel_request.hpp"
#include "error_capture.hpp"
#include "exceptions/korvel_exception.hpp"
#include "support/capturing_logger.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/run_until.hpp"
#include "utils/platform/platform.hpp"

namespace korvel {
namespace {

using test::Failure;
using test::failure_of;
using test::CapturingLogger;
using test::MfaEmulatorRunner;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Line = CapturingLogger::Line;

/// What an asynchronous call delivered.
template <class T>
struct Delivered {
    int calls = 0;
    std::exception_ptr error;
    T value{};
};

/// Starts an asynchronous call on a fresh io_context and runs it until its
/// handler has run, and a while longer for a second run that must not come.
/// (Running the loop out would also wait for the kept connection's idle time.)
template <class T, class Start>
Delivered<T> run_async(Start start) {
    boost::asio::io_context io;
    Delivered<T> delivered;
    start(io.get_executor(), [&delivered](std::exception_ptr error, T value) {
        ++delivered.calls;
        delivered.error = std::move(error);
        delivered.value = std::move(value);
    });
    EXPECT_EQ(delivered.calls, 0) << "the handler ran inside the starting call";
    test::run_until(io, [&] { return delivered.calls > 0; });
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(delivered.calls, 1);
    return delivered;
}

enum class Form { BLOCKING, ASYNC };
const Form FORMS[] = {Form::BLOCKING, Form::ASYNC};
std::string name_of(Form form) { return form == Form::BLOCKING ? "blocking" : "async"; }

class KorvelClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { emulator_ = new MfaEmulatorRunner(); }
    static void TearDownTestSuite() {
        delete emulator_;
        emulator_ = nullptr;
    }
    void SetUp() override { emulator_->reset(); }

    const MfaEmulatorRunner& emulator() const { return *emulator_; }

    KorvelClient client() const {
        return KorvelClient(emulator_->url(), MfaEmulatorRunner::TOKEN, MfaEmulatorRunner::SECRET, logger_);
    }

    /// A transaction for `username` through the blocking form.
    TransactionInit open_transaction(const std::string& username) const {
        return client().do_init(username + "@example.com", username, "10.0.0.1");
    }

    /// The answer (or error) of the generic call in either form.
    std::pair<Failure, Json> send(Form form, const OrderedJson& body) const {
        const auto c = client();
        if (form == Form::BLOCKING) {
            Json value;
            const Failure failure = failure_of([&] { value = c.send_request(API_REST_CHECK_APP, body); });
            return {failure, value};
        }
        auto delivered = run_async<Json>([&](const auto& executor, auto handler) {
            c.async_send_request(executor, API_REST_CHECK_APP, body, KorvelClient::Timeout::zero(), handler);
        });
        return {failure_of(delivered.error), delivered.value};
    }

    static MfaEmulatorRunner* emulator_;
    std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

MfaEmulatorRunner* KorvelClientTest::emulator_ = nullptr;

std::string token_json() { return std::string("\"") + MfaEmulatorRunner::TOKEN + "\""; }

TEST_F(KorvelClientTest, SignatureCoversTheExactEscapedBytesOnTheWire) {
    // "zoë" with a character above the BMP (U+1D11E)
    const std::string username = "zo\xC3\xAB.\xF0\x9D\x84\x9E";
    const TransactionInit init = client().do_init("zoe@example.com", username, "10.1.2.3:5000");
    EXPECT_FALSE(init.tid.empty());
    ASSERT_TRUE(init.methods);
    EXPECT_EQ(*init.methods, (std::vector<std::string>{"push", "email", "smsLink", "phoneCall", "totp", "yotp"}));

    const Json logged = emulator().requests(std::string(API_REST_INIT));
    ASSERT_EQ(logged.size(), 1u);
    const Json& request = logged[0];
    const std::string raw = request.at("rawBody");
    EXPECT_EQ(raw, "{\"systemToken\": " + token_json() +
                       ", \"username\": \"zo\\u00eb.\\ud834\\udd1e\", \"userEmail\": \"zoe@example.com\", "
                       "\"params\": {\"userIP\": \"10.1.2.3\", \"appVer\": \"3.12.0\", \"os\": \"" +
                       platform::platform_description() + "\"}}");
    EXPECT_TRUE(request.at("signatureValid").get<bool>());
    const Json& headers = request.at("headers");
    EXPECT_EQ(headers.at("x-korvel-signature"), korvel_signature(MfaEmulatorRunner::SECRET, raw));
    EXPECT_EQ(headers.at("accept"), "application/json, text/javascript, */*; q=0.01");
    EXPECT_EQ(headers.at("content-type"), "application/json");
    EXPECT_EQ(request.at("method"), "POST");
}

TEST_F(KorvelClientTest, EveryOperationSendsItsMembersInTheirOrder) {
    struct Row {
        std::string name;
        std::function<void(const KorvelClient&)> call;
        std::string_view path;
        std::string body;
    };
    const std::string token = token_json();
    const std::string os = platform::platform_description();
    OrderedJson summary = {{"proxy_servers", OrderedJson::array()}};
    OrderedJson users = OrderedJson::array();
    users.push_back(OrderedJson{{"username", "a"}, {"email", nullptr}});
    const std::vector<Row> rows = {
        {"check_application with a summary", [&](const KorvelClient& c) { c.check_application(summary); },
         API_REST_CHECK_APP,
         "{\"systemToken\": " + token + ", \"appVer\": \"3.12.0\", \"type\": \"KVX\", \"params\": {\"os\": \"" + os +
             "\", \"config\": {\"proxy_servers\": []}}}"},
        {"check_application without a summary", [](const KorvelClient& c) { c.check_application(std::nullopt); },
         API_REST_CHECK_APP,
         "{\"systemToken\": " + token + ", \"appVer\": \"3.12.0\", \"type\": \"KVX\", \"params\": {\"os\": \"" + os +
             "\", \"config\": null}}"},
        {"do_method", [](const KorvelClient& c) { c.do_method("tid-1", "push"); }, API_REST_METHOD,
         "{\"systemToken\": " + token + ", \"tid\": \"tid-1\", \"method\": \"push\"}"},
        {"credentials", [](const KorvelClient& c) { c.credentials("tok-1"); }, API_REST_CREDENTIALS,
         "{\"systemToken\": " + token + ", \"accessToken\": \"tok-1\"}"},
        {"confirm_code", [](const KorvelClient& c) { c.confirm_code("tid-1", "123456"); }, API_REST_CONFIRM_CODE,
         "{\"tid\": \"tid-1\", \"vericode\": \"123456\", \"systemToken\": " + token + "}"},
        {"confirm_yotp", [](const KorvelClient& c) { c.confirm_yotp("tok-1", "cccc"); },
         API_REST_CONFIRM_SECURITY_KEY, "{\"accessToken\": \"tok-1\", \"otp\": \"cccc\", \"systemToken\": " + token + "}"},
        {"sync_init for ad", [](const KorvelClient& c) { c.sync_init("AD", DirectorySyncSourceType::AD); },
         API_REST_SYNC_INIT, "{\"systemToken\": " + token + ", \"sourceName\": \"AD\", \"sourceType\": \"activeDirectory\"}"},
        {"sync_init for openldap",
         [](const KorvelClient& c) { c.sync_init("LDAP", DirectorySyncSourceType::OPEN_LDAP); }, API_REST_SYNC_INIT,
         "{\"systemToken\": " + token + ", \"sourceName\": \"LDAP\", \"sourceType\": \"openLdap\"}"},
        {"sync_users", [&](const KorvelClient& c) { c.sync_users("scid-1", "AD", users); }, API_REST_SYNC_USERS,
         "{\"systemToken\": " + token +
             ", \"scid\": \"scid-1\", \"sourceName\": \"AD\", \"users\": [{\"username\": \"a\", \"email\": null}]}"},
        {"sync_finalize", [](const KorvelClient& c) { c.sync_finalize("scid-1"); }, API_REST_SYNC_FINALIZE,
         "{\"systemToken\": " + token + ", \"scid\": \"scid-1\"}"},
    };
    const auto c = client();
    for (const auto& row : rows) {
        emulator().control("DELETE", "/requests");
        // only the request matters here; the emulator may refuse made-up ids
        failure_of([&] { row.call(c); });
        const Json logged = emulator().requests();
        ASSERT_EQ(logged.size(), 1u) << row.name;
        EXPECT_EQ(logged[0].at("path"), row.path) << row.name;
        EXPECT_EQ(logged[0].at("rawBody"), row.body) << row.name;
        EXPECT_TRUE(logged[0].at("signatureValid").get<bool>()) << row.name;
    }
}

TEST_F(KorvelClientTest, UserIpIsTheIpv4AddressBeforeThePortOrNothing) {
    struct Row {
        std::string client_ip;
        std::string sent;
        bool debug_line;
    };
    const std::vector<Row> rows = {
        {"10.1.2.3:5000", "10.1.2.3", false},
        {"192.168.0.7", "192.168.0.7", false},
        {"", "", false},
        {"::1", "", true},
        {"2001:db8::1", "", true},
        {"vpn.example.com", "", true},
        {"10.1.2", "", true},
    };
    for (const auto& row : rows) {
        emulator().control("DELETE", "/requests");
        logger_->clear();
        client().do_init("u@example.com", "u", row.client_ip);
        const Json logged = emulator().requests(std::string(API_REST_INIT));
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].at("body").at("params").at("userIP"), row.sent) << row.client_ip;
        std::vector<Line> expected;
        if (row.debug_line)
            expected.push_back({LogLevel::DEBUG,
                                "Invalid client's IP address found: " + row.client_ip +
                                    ". It will be omitted during Korvel MFA process and therefore won't be logged in "
                                    "the Admin Console"});
        EXPECT_EQ(logger_->lines(), expected) << row.client_ip;
    }
}

TEST_F(KorvelClientTest, AnswersAreMappedToTheirErrorsInBothForms) {
    struct Row {
        std::string name;
        Json override_;
        Failure expected;  ///< no error: the answer is the override's body
    };
    const auto ok_200 = [](Json body) { return Json{{"status", 200}, {"body", std::move(body)}}; };
    const auto error_result = [&](Json result) { return ok_200({{"status", "ERROR"}, {"result", std::move(result)}}); };
    const std::string advice =
        ". Make sure you provided valid Korvel token and secret inside your config file and try again.";
    const std::vector<Row> rows = {
        {"UserBypassedException", error_result({{"exception", "UserBypassedException"}}),
         {"KorvelUserBypassedException", "User bypassed."}},
        {"TransactionIdExpiredException", error_result({{"exception", "TransactionIdExpiredException"}}),
         {"KorvelTransactionExpiredException", "Transaction expired."}},
        {"MissingFieldException",
         error_result({{"exception", "MissingFieldException"}, {"errorMessage", "Missing field"}, {"name", "userEmail"}}),
         {"KorvelMissingFieldException",
          "Missing field: userEmail. Make sure you set \"Authentication Proxy\" as an application type in Admin "
          "Console."}},
        {"SendPushException", error_result({{"exception", "SendPushException"}}),
         {"KorvelApiException", "Unable to send a push notification. Probably no app was configured by the user."}},
        {"ApplicationNotFoundException", error_result({{"exception", "ApplicationNotFoundException"}}),
         {"KorvelApplicationNotFoundException", "Application not found, please verify your korvel_token"}},
        {"InvalidSignatureException", error_result({{"exception", "InvalidSignatureException"}}),
         {"KorvelInvalidSignatureException", "Invalid signature, please verify your korvel_secret"}},
        {"UnsupportedVersionException", error_result({{"exception", "UnsupportedVersionException"}}),
         {"KorvelUnsupportedVersionException",
          "Your current version of Korvel Authentication Proxy (3.12.0) is no longer supported."}},
        {"PasscodeException", error_result({{"exception", "PasscodeException"}, {"errorMessage", "Invalid passcode."}}),
         {"KorvelPasscodeException", "Invalid passcode."}},
        {"SecurityKeyException is reported as a wrong code",
         error_result({{"exception", "SecurityKeyException"}, {"errorMessage", "Invalid security key."}}),
         {"KorvelPasscodeException", "Invalid security key."}},
        {"APIException is not mapped",
         error_result({{"exception", "APIException"}, {"errorMessage", "Invalid access token."}}),
         {"KorvelApiException",
          "Korvel responded with error: {\"errorMessage\":\"Invalid access token.\",\"exception\":\"APIException\"}" +
              advice}},
        {"an unknown exception name", error_result({{"exception", "BrandNewException"}}),
         {"KorvelApiException", "Korvel responded with error: {\"exception\":\"BrandNewException\"}" + advice}},
        {"the exception comes before the result status",
         ok_200({{"status", "OK"}, {"result", {{"exception", "UserBypassedException"}, {"status", "denied"}}}}),
         {"KorvelUserBypassedException", "User bypassed."}},
        {"result status waiting", ok_200({{"status", "OK"}, {"result", {{"status", "waiting"}}}}),
         {"KorvelUserNotApprovedException", "User not approved by admin."}},
        {"result status denied", ok_200({{"status", "OK"}, {"result", {{"status", "denied"}}}}),
         {"KorvelUserDeniedException", "Access denied."}},
        {"other result status", ok_200({{"status", "OK"}, {"result", {{"status", "OK"}, {"tid", "t"}}}}), {}},
        {"no result, status ERROR: unchanged", ok_200({{"status", "ERROR"}, {"message", "whatever"}}), {}},
        {"503 with JSON", {{"status", 503}, {"body", {{"message", "down"}}}},
         {"KorvelApiServerError", "Korvel responded with 503 status code. Error message: down"}},
        {"503 with HTML", {{"status", 503}, {"bodyText", "<html><body>Service Unavailable</body></html>"}},
         {"KorvelApiException", "Cannot decode the response from the Korvel API. Response status: 503"}},
        {"500 with JSON and an exception result",
         {{"status", 500}, {"body", {{"message", "boom"}, {"result", {{"exception", "UserBypassedException"}}}}}},
         {"KorvelApiServerError", "Korvel responded with 500 status code. Error message: boom"}},
    };
    const OrderedJson body = {{"systemToken", MfaEmulatorRunner::TOKEN}};
    for (const auto& row : rows) {
        emulator().answer_everything_with(row.override_);
        for (const Form form : FORMS) {
            const auto [failure, answer] = send(form, body);
            EXPECT_EQ(failure, row.expected) << row.name << " (" << name_of(form) << ")";
            if (row.expected.kind.empty()) {
                EXPECT_EQ(answer, row.override_.at("body")) << row.name;
            }
        }
    }

    // the status code travels with the server error
    emulator().answer_everything_with({{"status", 503}, {"body", {{"message", "down"}}}});
    try {
        client().check_application(std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const KorvelApiServerError& e) {
        EXPECT_EQ(e.status_code(), 503);
    }
}

TEST_F(KorvelClientTest, RedirectIsNotFollowed) {
    emulator().answer_everything_with({{"redirect", emulator().url() + "/api/transaction/init"}});
    for (const Form form : FORMS) {
        emulator().control("DELETE", "/requests");
        const auto [failure, answer] = send(form, {{"systemToken", MfaEmulatorRunner::TOKEN}});
        EXPECT_EQ(failure, Failure{}) << name_of(form);
        // the 302 answer's own body, processed like any other answer
        EXPECT_EQ(answer.at("message"), "Found");
        const Json logged = emulator().requests();
        ASSERT_EQ(logged.size(), 1u) << "the Location was followed";
        EXPECT_EQ(logged[0].at("path"), std::string(API_REST_CHECK_APP));
    }
}

TEST_F(KorvelClientTest, MethodFallbackMovesPastAPushThatCannotBeSent) {
    emulator().set_user("mallory", {{"pushFails", true}});
    for (const Form form : FORMS) {
        const TransactionInit init = open_transaction("mallory");
        logger_->clear();
        emulator().control("DELETE", "/requests");
        const std::vector<AuthMethod> configured = {AuthMethod::PUSH, AuthMethod::EMAIL};
        Json answer;
        Failure failure;
        const auto c = client();
        if (form == Form::BLOCKING) {
            failure = failure_of([&] { answer = c.do_methods_in_order("mallory", init.tid, configured, *init.methods); });
        } else {
            auto delivered = run_async<Json>([&](const auto& executor, auto handler) {
                c.async_do_methods_in_order(executor, "mallory", init.tid, configured, *init.methods, handler);
            });
            failure = failure_of(delivered.error);
            answer = delivered.value;
        }
        EXPECT_EQ(failure, Failure{}) << name_of(form);
        EXPECT_EQ(answer.at("result").at("method"), "email") << name_of(form);
        const std::vector<Line> expected = {
            {LogLevel::INFO, "Authenticating user mallory with method: push."},
            {LogLevel::ERROR, "Unable to send a push notification. Probably no app was configured by the user."},
            {LogLevel::WARNING,
             "Korvel: Error occurred while authenticating user mallory with method: push. Trying next method: email"},
            {LogLevel::INFO, "Authenticating user mallory with method: email."},
        };
        EXPECT_EQ(logger_->lines(), expected) << name_of(form);
        const Json tried = emulator().requests(std::string(API_REST_METHOD));
        ASSERT_EQ(tried.size(), 2u);
        EXPECT_EQ(tried[0].at("body").at("method"), "push");
        EXPECT_EQ(tried[1].at("body").at("method"), "email");
    }
}

TEST_F(KorvelClientTest, MethodFallbackTriesOnlyOfferedMethodsAndStopsAtOtherErrors) {
    emulator().set_user("carol", {{"methods", {"email", "smsLink"}}});
    emulator().set_user("mallory", {{"pushFails", true}});
    const TransactionInit carol = open_transaction("carol");
    const TransactionInit mallory = open_transaction("mallory");
    const std::vector<std::string> all = {"push", "email", "smsLink", "phoneCall", "totp", "yotp"};
    struct Row {
        std::string name;
        std::string username;
        std::string tid;
        std::vector<AuthMethod> configured;
        std::vector<std::string> offered;
        Failure expected;
        std::vector<std::string> methods_sent;
    };
    const std::vector<Row> rows = {
        {"only the offered configured method", "carol", carol.tid, {AuthMethod::PUSH, AuthMethod::EMAIL},
         *carol.methods, {}, {"email"}},
        {"empty transaction id", "carol", "", {AuthMethod::EMAIL}, all,
         {"KorvelException", "Empty transaction ID. Cannot proceed with MFA"}, {}},
        {"nothing configured is offered", "carol", carol.tid, {AuthMethod::PUSH, AuthMethod::PHONE_CALL},
         {"email", "smsLink"},
         {"KorvelAuthenticationMethodNotAllowedException",
          "Korvel: User carol is not able to perform 2FA. Auth method(s) ['push', 'phoneCall'] not allowed."},
         {}},
        {"an expired transaction ends the fallback at once", "carol", "no-such-tid",
         {AuthMethod::PUSH, AuthMethod::EMAIL}, all, {"KorvelTransactionExpiredException", "Transaction expired."},
         {"push"}},
        {"an API error of the last method is raised", "mallory", mallory.tid, {AuthMethod::PUSH}, all,
         {"KorvelApiException", "Unable to send a push notification. Probably no app was configured by the user."},
         {"push"}},
    };
    const auto c = client();
    for (const auto& row : rows) {
        for (const Form form : FORMS) {
            emulator().control("DELETE", "/requests");
            Failure failure;
            if (form == Form::BLOCKING) {
                failure = failure_of([&] { c.do_methods_in_order(row.username, row.tid, row.configured, row.offered); });
            } else {
                failure = failure_of(run_async<Json>([&](const auto& executor, auto handler) {
                                         c.async_do_methods_in_order(executor, row.username, row.tid, row.configured,
                                                                     row.offered, handler);
                                     }).error);
            }
            EXPECT_EQ(failure, row.expected) << row.name << " (" << name_of(form) << ")";
            std::vector<std::string> sent;
            for (const auto& request : emulator().requests(std::string(API_REST_METHOD)))
                sent.push_back(request.at("body").at("method"));
            EXPECT_EQ(sent, row.methods_sent) << row.name << " (" << name_of(form) << ")";
        }
    }
}

TEST_F(KorvelClientTest, CallsRefusedBeforeAnyRequest) {
    struct Row {
        std::string name;
        std::function<void(const KorvelClient&)> blocking;
        std::function<void(const KorvelClient&, const KorvelClient::Executor&, KorvelHandler<Json>)> async;
        Failure expected;
    };
    const std::vector<Row> rows = {
        {"credentials without a token", [](const KorvelClient& c) { c.credentials(""); },
         [](const KorvelClient& c, const auto& executor, auto handler) { c.async_credentials(executor, "", handler); },
         {"KorvelException", "Access token not specified!"}},
        {"unsupported method", [](const KorvelClient& c) { c.do_method("tid", "carrierPigeon"); },
         [](const KorvelClient& c, const auto& executor, auto handler) {
             c.async_do_method(executor, "tid", "carrierPigeon", handler);
         },
         {"KorvelUnsupportedAuthenticationMethodException",
          "Unsupported authentication method: carrierPigeon. Supported methods: ['email', 'push', 'smsLink', 'totp', "
          "'yotp', 'phoneCall']"}},
    };
    const auto c = client();
    for (const auto& row : rows) {
        EXPECT_EQ(failure_of([&] { row.blocking(c); }), row.expected) << row.name;
        const auto delivered =
            run_async<Json>([&](const auto& executor, auto handler) { row.async(c, executor, handler); });
        EXPECT_EQ(failure_of(delivered.error), row.expected) << row.name;
    }
    EXPECT_TRUE(emulator().requests().empty());
}

TEST_F(KorvelClientTest, CodeConfirmationAndCredentialsRoundTrip) {
    const TransactionInit init = open_transaction("dave");
    const auto c = client();
    EXPECT_EQ(failure_of([&] { c.confirm_code(init.tid, "000000"); }),
              (Failure{"KorvelPasscodeException", "Invalid passcode."}));
    EXPECT_EQ(failure_of([&] { c.confirm_code(init.tid, "123456"); }), Failure{});

    const Json answer = c.do_method(open_transaction("erin").tid, "yotp");
    const std::string token = answer.at("result").at("token");
    EXPECT_EQ(failure_of([&] { c.confirm_yotp(token, "wrong"); }),
              (Failure{"KorvelPasscodeException", "Invalid security key."}));
    EXPECT_EQ(failure_of([&] { c.credentials("not-a-token"); }).kind, "KorvelApiException");
}

TEST_F(KorvelClientTest, SynchronisationCallsGiveTheirResultsOrAnUnexpectedAnswerError) {
    const auto c = client();
    const std::string scid = c.sync_init("Corp AD", DirectorySyncSourceType::AD);
    EXPECT_FALSE(scid.empty());
    OrderedJson users = OrderedJson::array();
    users.push_back({{"username", "ann"}, {"email", "ann@example.com"}, {"status", "active"}});
    users.push_back({{"username", "bob"}, {"status", "active"}});
    const Json uploaded = c.sync_users(scid, "Corp AD", users, std::chrono::seconds(30));
    EXPECT_EQ(uploaded.at("failedUsersCount"), 0);
    ASSERT_EQ(uploaded.at("warnings").size(), 1u);
    EXPECT_EQ(uploaded.at("warnings")[0].at("key"), 1);
    const Json finalized = c.sync_finalize(scid);
    EXPECT_EQ(finalized.at("createdUsersCount"), 2);

    const auto async_scid = run_async<std::string>([&](const auto& executor, auto handler) {
        c.async_sync_init(executor, "Corp LDAP", DirectorySyncSourceType::OPEN_LDAP, handler);
    });
    EXPECT_FALSE(async_scid.error);
    EXPECT_FALSE(async_scid.value.empty());

    const Failure unexpected{"UnexpectedApiResponseException",
                             "Got an unexpected response from Korvel API during AD sync. Cannot proceed."};
    for (const Json& body : {Json{{"status", "OK"}}, Json{{"status", "OK"}, {"result", "text"}},
                             Json{{"status", "OK"}, {"result", {{"noScid", 1}}}}}) {
        emulator().answer_everything_with({{"status", 200}, {"body", body}});
        EXPECT_EQ(failure_of([&] { c.sync_init("AD", DirectorySyncSourceType::AD); }), unexpected) << body;
        if (body.contains("result") && body.at("result").is_object()) continue;  // an object result is fine below
        EXPECT_EQ(failure_of([&] { c.sync_users("s", "AD", OrderedJson::array()); }), unexpected) << body;
        EXPECT_EQ(failure_of([&] { c.sync_finalize("s"); }), unexpected) << body;
        const auto delivered = run_async<Json>(
            [&](const auto& executor, auto handler) { c.async_sync_finalize(executor, "s", handler); });
        EXPECT_EQ(failure_of(delivered.error), unexpected) << body;
    }
}

TEST_F(KorvelClientTest, AsyncCallsAreAllInFlightAtOnceAndCompleteOnTheLoopThread) {
    // the service holds every request: all 20 calls must be waiting together
    emulator().answer_everything_with({{"noAnswer", true}});
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    const auto loop_id = loop.get_id();

    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::pair<std::thread::id, Failure>> outcomes;
    const auto c = client();
    for (int i = 0; i < 20; ++i) {
        c.async_check_application(io.get_executor(), std::nullopt, [&](std::exception_ptr error) {
            std::lock_guard lock(mutex);
            outcomes.emplace_back(std::this_thread::get_id(), failure_of(error));
            done.notify_all();
        });
    }
    EXPECT_TRUE(test::wait_until([&] { return emulator().control("GET", "/status").at("heldRequests") == 20; }))
        << "the calls were not in flight together";
    // the reset closes the held connections without an answer
    emulator().reset();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return outcomes.size() == 20; }));
    }
    work.reset();
    loop.join();
    for (const auto& [thread, failure] : outcomes) {
        EXPECT_EQ(thread, loop_id);
        EXPECT_EQ(failure.kind, "ConnectionFailure");
        EXPECT_THAT(failure.message, ::testing::StartsWith("Unable to contact the Korvel API server. "));
    }
}

TEST_F(KorvelClientTest, BlockingFormsMayRunOnSeveralThreadsAtOnce) {
    const auto c = client();
    std::vector<std::thread> threads;
    std::vector<std::string> tids(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) tids[i] = c.do_init("u@example.com", "user" + std::to_string(i), "").tid;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(emulator().requests(std::string(API_REST_INIT)).size(), 20u);
    for (const auto& tid : tids) EXPECT_FALSE(tid.empty());
}

}  // namespace
}  // namespace korvel
