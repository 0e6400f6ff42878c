// One call without a network: the signed request, and the answer turned
// into a value or an error.
#include <gtest/gtest.h>

#include "auth/clients/korvel_request.hpp"
#include "environment.hpp"
#include "error_capture.hpp"
#include "version.hpp"

namespace korvel {
namespace {

using test::Failure;
using test::failure_of;

// The key is the first argument and the message the second; swapping them changes the digest, so
// the known vector also pins the argument order.
TEST(KorvelSignature, IsLowerCaseHexHmacSha256) {
    // RFC 4231 test case 2
    EXPECT_EQ(korvel_signature("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(korvel_signature("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Keeps the environment switches of one test from reaching the next. GoogleTest builds a new
// fixture for each test, so saved_ is taken before the body runs, and TearDown puts it back even
// after a failed expectation.
class KorvelRequestTest : public ::testing::Test {
protected:
    void TearDown() override { override_environment_switches(saved_); }
    EnvironmentSwitches saved_ = environment_switches();
};

// Builds the HTTP request without sending it, first with the switches as found and then with
// certificate checks turned off.
TEST_F(KorvelRequestTest, PostsTheBodyWithTheThreeHeadersAndTheChecksOfTheSwitch) {
    const Request request{"https://api.example.com/api/app/init", "s3cret", std::filesystem::path("/etc/ca.pem"),
                          std::chrono::milliseconds::zero()};
    const HttpRequest http = request.http_request(R"({"a": 1})");
    EXPECT_EQ(http.method, "POST");
    EXPECT_EQ(http.url, "https://api.example.com/api/app/init");
    EXPECT_EQ(http.body, R"({"a": 1})");
    // The signature is expected over the body text as sent, keyed with the secret. Vectors compare
    // element by element, so the order of the headers counts too.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Accept", "application/json, text/javascript, */*; q=0.01"},
        {"Content-Type", "application/json"},
        {"X-Korvel-Signature", korvel_signature("s3cret", R"({"a": 1})")},
    };
    EXPECT_EQ(http.headers, headers);
    EXPECT_EQ(http.timeout, std::chrono::seconds(10)) << "zero means the default";
    EXPECT_TRUE(http.tls.verify);
    EXPECT_EQ(http.tls.ca_bundle_file, std::optional<std::string>("/etc/ca.pem"));

    // Changes a copy, so that saved_ still holds the old values for TearDown.
    auto switches = saved_;
    switches.verify_ssl = false;
    override_environment_switches(switches);
    // A timeout other than zero is passed through: 2500 ms stays 2500 ms instead of turning into
    // the 10 s default.
    const Request unverified{"https://x", "k", std::nullopt, std::chrono::milliseconds(2500)};
    const HttpRequest http2 = unverified.http_request("{}");
    EXPECT_FALSE(http2.tls.verify);
    EXPECT_FALSE(http2.tls.ca_bundle_file);
    EXPECT_EQ(http2.timeout, std::chrono::milliseconds(2500));
}

// Wraps a status and body as a successful transport result, whatever the status; an HTTP error
// code is left for process_answer to judge.
HttpResult answer(unsigned status, std::string body) {
    HttpResponse response;
    response.status_code = status;
    response.body = std::move(body);
    return response;
}

TEST(KorvelAnswer, NetworkErrorsBecomeTheErrorsCallersTellApart) {
    struct Row {
        HttpErrorKind kind;
        Failure expected;
    };
    // A timeout shares its type with a failed connection but has a fixed message that drops the
    // platform text; the other kinds keep that text at the end or as the whole message.
    const std::vector<Row> rows = {
        {HttpErrorKind::Timeout, {"ConnectionFailure", "Korvel request timed out."}},
        {HttpErrorKind::ConnectionFailure,
         {"ConnectionFailure", "Unable to contact the Korvel API server. platform text"}},
        {HttpErrorKind::TlsFailure,
         {"TlsFailure",
          "SSL error occurred. File ca-bundle.pem might be invalid. If the error persists, please reinstall the "
          "Korvel Authentication Proxy or contact support at " +
              support_url() +
              ". For immediate results you can remove the ca-bundle.pem file from config directory, but this will "
              "reduce the security level. Do it at your own risk. Reason: platform text"}},
        {HttpErrorKind::HttpFailure, {"HttpFailure", "platform text"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(failure_of([&] { process_answer(HttpError{row.kind, "platform text"}); }), row.expected)
            << to_string(row.kind);
    }
}

TEST(KorvelAnswer, MalformedAnswersGiveTypedErrorsWithoutCrashing) {
    // The brackets balance, so only the depth is at fault. The second text is far shallower, 100
    // arrays inside one object, and must still be refused as undecodable.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::string deep_result = R"({"status": "ERROR", "result": )" + std::string(100, '[') +
                                    std::string(100, ']') + "}";
    struct Row {
        std::string name;
        unsigned status;
        std::string body;
        Failure expected;
    };
    const auto undecodable = [](unsigned status) {
        return Failure{"KorvelApiException",
                       "Cannot decode the response from the Korvel API. Response status: " + std::to_string(status)};
    };
    const std::string advice = ". Make sure you provided valid Korvel token and secret inside your config file and try again.";
    // The rows show the order of the checks: null with 503 is undecodable, not a server error, so
    // decoding comes before the status. An empty Failure stands for no error. A result that is not
    // a text appears in the message as compact JSON, such as {"tid":"1"}, and missing members of a
    // MissingFieldException leave empty text around the colon.
    const std::vector<Row> rows = {
        {"empty body", 200, "", undecodable(200)},
        {"JSON that is not an object", 200, R"(["status", "OK"])", undecodable(200)},
        {"JSON null", 503, "null", undecodable(503)},
        {"truncated JSON", 200, R"({"status": "OK")", undecodable(200)},
        {"invalid UTF-8 inside a text", 200, "{\"status\": \"\xff\"}", undecodable(200)},
        {"deeply nested array", 200, deep, undecodable(200)},
        {"deeply nested result", 200, deep_result, undecodable(200)},
        {"5xx without message", 502, "{}", {"KorvelApiServerError", "Korvel responded with 502 status code. Error message: "}},
        {"5xx with a non-text message", 500, R"({"message": {"code": 7}})",
         {"KorvelApiServerError", R"(Korvel responded with 500 status code. Error message: {"code":7})"}},
        {"4xx is not a server error", 404, R"({"message": "Not found"})", {}},
        {"result as text", 200, R"({"status": "ERROR", "result": "bad token"})",
         {"KorvelApiException", "Korvel responded with error: bad token" + advice}},
        {"result without any status", 200, R"({"result": {"tid": "1"}})",
         {"KorvelApiException", R"(Korvel responded with error: {"tid":"1"})" + advice}},
        {"exception name that is not a text", 200, R"({"status": "OK", "result": {"exception": 5}})", {}},
        {"result status that is not a text", 200, R"({"status": "OK", "result": {"status": 1}})", {}},
        {"MissingFieldException without its members", 200,
         R"({"status": "ERROR", "result": {"exception": "MissingFieldException"}})",
         {"KorvelMissingFieldException",
          ": . Make sure you set \"Authentication Proxy\" as an application type in Admin Console."}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(failure_of([&] { process_answer(answer(row.status, row.body)); }), row.expected) << row.name;
    }
}

// An ERROR status alone raises nothing; without a result member the parsed object comes back for
// the caller to inspect.
TEST(KorvelAnswer, AnswerWithoutResultIsReturnedUnchanged) {
    const auto value = process_answer(answer(200, R"({"status": "ERROR", "message": "x"})"));
    EXPECT_EQ(value, nlohmann::json::parse(R"({"status": "ERROR", "message": "x"})"));
}

}  // namespace
}  // namespace korvel
