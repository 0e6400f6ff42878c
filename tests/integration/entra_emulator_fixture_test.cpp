// The Entra ID / Graph emulator as the C++ tests use it: started by its
// runner over HTTP and over HTTPS, and driven with the project's own blocking
// HTTP client the way the token and Graph clients talk to the real services.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "support/entra_emulator_runner.hpp"
#include "support/proxy_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

// Already percent-encoded, because client_form() pastes it into the form body without escaping:
// "%3A%2F%2F" arrives as "://".
constexpr const char* GRAPH_SCOPE = "https%3A%2F%2Fgraph.microsoft.com%2F.default";
// Used both to build the users URL and to check the logged path, so the request and the
// expectation cannot drift apart.
constexpr const char* USERS_SELECT = "id,displayName,givenName,surname,mail,userPrincipalName,accountEnabled";

// Nothing is started in SetUp: a test must call start() before any helper, since send(),
// token_request() and client_form() read emulator_ or tenant_. GoogleTest builds a new fixture
// object for each test, so modes and faults set in one do not reach the next.
class EntraEmulatorFixture : public ::testing::Test {
protected:
    // Starts the runner first and then copies its tenant description, so the ids and secrets in
    // tenant_ belong to the emulator being called.
    void start(bool https) {
        test::EntraEmulatorOptions options;
        options.https = https;
        emulator_ = std::make_unique<test::EntraEmulatorRunner>(options);
        tenant_ = emulator_->tenant();
    }

    // Returns a result that holds either a response or an error. An HTTP error status still counts
    // as a response: the refused login below is ok() with status 400.
    HttpResult send(const std::string& method, const std::string& url, std::string body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) const {
        HttpRequest request;
        request.method = method;
        request.url = url;
        request.body = std::move(body);
        request.headers = std::move(headers);
        // An empty CA path means the emulator serves plain HTTP; the TLS settings then keep their
        // defaults.
        if (!emulator_->ca_file().empty()) request.tls.ca_bundle_file = emulator_->ca_file();
        return http_request_blocking(request);
    }

    // The form goes out exactly as given, so callers must percent-encode the values they append.
    HttpResult token_request(const std::string& form) const {
        return send("POST", emulator_->authority(tenant_.at("tenantId").get<std::string>()) + "/oauth2/v2.0/token",
                    form, {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}});
    }

    // Builds the part of the form that both grants share; the password grant appends
    // "&username=...&password=..." to it. The client id and secret are inserted unescaped, so they
    // must not hold characters such as "&" or "+" that mean something in a form.
    std::string client_form(const std::string& grant) const {
        return "grant_type=" + grant + "&client_id=" + tenant_.at("clientId").get<std::string>() +
               "&client_secret=" + tenant_.at("clientSecret").get<std::string>() + "&scope=" + GRAPH_SCOPE;
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed call
    // gives null JSON, on which a later at() throws and so ends the test.
    static nlohmann::json json_of(const HttpResult& result) {
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
        return result.ok() ? nlohmann::json::parse(result.response().body) : nlohmann::json();
    }

    /// Password grant, client credentials, two users pages and a batch with a
    /// throttled item, over whichever scheme the emulator serves.
    void token_page_and_batch() {
        // The sample user's password holds "&", "=", "+", "%" and a space.
        const auto login = token_request(client_form("password") +
                                         "&username=alice%40corp.example&password=P%40ss%20w0rd%26%3D%2B%25%21");
        ASSERT_TRUE(login.ok()) << login.error().message;
        EXPECT_EQ(login.response().status_code, 200u) << login.response().body;
        EXPECT_TRUE(json_of(login).contains("access_token"));

        // The password is cut off after its first characters, so a server that compared only a
        // prefix would wrongly accept it.
        const auto refused = token_request(client_form("password") + "&username=alice%40corp.example&password=P%40ss");
        ASSERT_TRUE(refused.ok());
        EXPECT_EQ(refused.response().status_code, 400u);
        const auto refusal = json_of(refused);
        EXPECT_EQ(refusal.at("error"), "invalid_grant");
        EXPECT_EQ(refusal.at("error_codes"), nlohmann::json::array({50126}));

        // This token, not the one from the password grant, authorizes the Graph requests below.
        const auto app = token_request(client_form("client_credentials"));
        ASSERT_TRUE(app.ok());
        ASSERT_EQ(app.response().status_code, 200u) << app.response().body;
        const std::string bearer = "Bearer " + json_of(app).at("access_token").get<std::string>();

        const std::string first_url = emulator_->graph_root() + "/users?$select=" + USERS_SELECT;
        const auto first = json_of(send("GET", first_url, {}, {{"Authorization", bearer}}));
        // Fatal, because operator[] on a const JSON array does not check its index.
        ASSERT_EQ(first.at("value").size(), 2u);
        // at() throws on a missing key, so this demands that the field is present and null, not
        // left out.
        EXPECT_EQ(first.at("value")[1].at("givenName"), nullptr);
        const std::string next = first.at("@odata.nextLink").get<std::string>();
        // rfind(prefix, 0) looks at position 0 only, which makes it a "starts with" test. The next
        // link must repeat the whole first URL, $select included, and add the skip token to it.
        EXPECT_EQ(next.rfind(first_url + "&$skiptoken=", 0), 0u) << next;
        const auto second = json_of(send("GET", next, {}, {{"Authorization", bearer}}));
        ASSERT_EQ(second.at("value").size(), 2u);
        EXPECT_EQ(second.at("value")[0].at("displayName"), "Doe, Jane");

        const std::string sales = tenant_.at("groups")[0].at("id").get<std::string>();
        const std::string engineering = tenant_.at("groups")[1].at("id").get<std::string>();
        // Scripts one 429 for the sales group's item; it has to be in place before the batch is
        // posted.
        emulator_->set_batch_script(sales, {429});
        // The ids are strings, and the answers are matched by them, not by position.
        const nlohmann::json batch{{"requests",
                                    {{{"id", "0"}, {"method", "GET"}, {"url", "/groups/" + sales + "/members?$select=id"}},
                                     {{"id", "1"},
                                      {"method", "GET"},
                                      {"url", "/groups/" + engineering + "/members?$select=id"}}}}};
        // The batch as a whole answers 200 even though one item is throttled; each item's own
        // status is inside the body.
        const auto answer = send("POST", emulator_->graph_root() + "/$batch", batch.dump(),
                                 {{"Authorization", bearer}, {"Content-Type", "application/json"}});
        ASSERT_TRUE(answer.ok());
        ASSERT_EQ(answer.response().status_code, 200u) << answer.response().body;
        const auto responses = json_of(answer).at("responses");
        ASSERT_EQ(responses.size(), 2u);
        // reversed: the engineering group's answer comes first
        EXPECT_EQ(responses[0].at("id"), "1");
        EXPECT_EQ(responses[0].at("status"), 200);
        EXPECT_EQ(responses[0].at("body").at("value")[0].at("@odata.type"), "#microsoft.graph.user");
        EXPECT_EQ(responses[1].at("id"), "0");
        EXPECT_EQ(responses[1].at("status"), 429);
        EXPECT_EQ(responses[1].at("headers").at("Retry-After"), "1");

        // Six requests: two password logins, one client-credentials token, two users pages and the
        // batch. So log[3] is the first page and log[5] the batch; a request added above shifts
        // these indexes.
        const auto log = emulator_->request_log();
        ASSERT_EQ(log.size(), 6u);
        EXPECT_EQ(log[3].at("path"), "/v1.0/users?$select=" + std::string(USERS_SELECT));
        EXPECT_EQ(log[5].at("body"), batch.dump());
        for (const auto& entry : log) EXPECT_EQ(entry.at("scheme"), emulator_->ca_file().empty() ? "http" : "https");
        emulator_->clear_log();
        EXPECT_TRUE(emulator_->request_log().empty());
    }

    // Declared before emulator_, so it is constructed before the runner starts and destroyed after
    // the runner is gone.
    test::ProxyEnvironment no_proxy_;
    std::unique_ptr<test::EntraEmulatorRunner> emulator_;
    nlohmann::json tenant_;
};

TEST_F(EntraEmulatorFixture, OverHttp) {
    start(false);
    EXPECT_EQ(emulator_->base_url().rfind("http://127.0.0.1:", 0), 0u);
    token_page_and_batch();
}

TEST_F(EntraEmulatorFixture, OverHttpsWithTheTestCa) {
    start(true);
    EXPECT_EQ(emulator_->base_url().rfind("https://127.0.0.1:", 0), 0u);
    token_page_and_batch();

    // Trusting another CA, the client refuses the emulator's certificate.
    const test::TempDir dir;
    // Built by hand because send() would fill in the emulator's own CA. No token is needed, as the
    // handshake fails before a request is sent.
    HttpRequest request;
    request.url = emulator_->graph_root() + "/users";
    request.tls.ca_bundle_file =
        dir.write("other-ca.pem", test::make_test_pki("DNS:localhost,IP:127.0.0.1").ca_cert).string();
    const auto refused = http_request_blocking(request);
    ASSERT_FALSE(refused.ok());
    // The same emulator has just answered with the right CA, so the error kind shows that the
    // certificate was refused, not that the server was out of reach.
    EXPECT_EQ(refused.error().kind, HttpErrorKind::TlsFailure) << refused.error().message;
}

TEST_F(EntraEmulatorFixture, FaultsAndSilentModeReachTheClient) {
    start(false);
    // a token answer without access_token, then a page whose "value" is not an array
    emulator_->add_fault({{"path", "/" + tenant_.at("tenantId").get<std::string>() + "/oauth2/v2.0/token"},
                          {"call", 1},
                          {"json", {{"token_type", "Bearer"}}}});
    // The fault names call 1, so this request gets the answer without a token and the next one
    // gets a real token.
    EXPECT_EQ(json_of(token_request(client_form("client_credentials"))), (nlohmann::json{{"token_type", "Bearer"}}));
    const std::string bearer =
        "Bearer " + json_of(token_request(client_form("client_credentials"))).at("access_token").get<std::string>();
    emulator_->add_fault({{"path", "/v1.0/groups"}, {"status", 200}, {"body", "{\"value\": 5"}});
    // The body lacks its closing brace, so it is compared as raw text instead of going through
    // json_of().
    const auto broken = send("GET", emulator_->graph_root() + "/groups", {}, {{"Authorization", bearer}});
    ASSERT_TRUE(broken.ok());
    EXPECT_EQ(broken.response().body, "{\"value\": 5");

    // a silent token endpoint: the client's own time limit ends the call
    emulator_->set_mode("silent");
    // send() offers no time limit, so this request is filled in directly.
    HttpRequest request;
    request.method = "POST";
    request.url = emulator_->authority(tenant_.at("tenantId").get<std::string>()) + "/oauth2/v2.0/token";
    request.body = client_form("client_credentials");
    request.timeout = std::chrono::milliseconds(300);
    const auto silent = http_request_blocking(request);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().kind, HttpErrorKind::Timeout);
    // The logged body proves that the request arrived whole, so the time ran out while waiting for
    // the answer and not while connecting.
    const auto log = emulator_->request_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().at("body"), request.body);
}

}  // namespace
}  // namespace korvel
