// The Graph export against the Entra emulator: whole snapshot texts compared
// with the expected files, paging and member batches with follow-ups and
// retries, the host check of next links, and answers the export must refuse.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ldap_proxy/entra/entra_to_ldif.hpp"
#include "support/entra_emulator_runner.hpp"
#include "support/process.hpp"
#include "support/run_until.hpp"

namespace korvel::test {
namespace {

// These ids must agree with the tenant a runner serves by default; settings() uses this one when
// no tenant is passed.
constexpr const char* SMALL_TENANT = "3f6a2c1e-8b4d-4e2a-9c7f-0a1b2c3d4e5f";
constexpr const char* SALES = "22222222-2222-4222-8222-000000000001";
constexpr const char* ENGINEERING = "22222222-2222-4222-8222-000000000002";

// Binary mode keeps line ends as they are, which matters for an exact comparison. A file that
// cannot be opened gives an empty string, so the comparison with a real export fails.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path data(const std::string& name) { return source_root() / "tests/data/entra" / name; }

/// A generated tenant served two items a page.
EntraEmulatorOptions generated_tenant(std::string spec) {
    EntraEmulatorOptions options;
    options.generate = std::move(spec);
    options.page_size = 2;
    return options;
}

// What one export left behind. The done flag tells a fetch that ended from one that never called
// back, which an empty error alone could not.
struct Fetch {
    bool done = false;
    std::string error;  ///< the fetch's error message; empty on success
    std::string ldif;
    std::size_t requests = 0;
};

// The tests share one plain HTTP emulator and set it back before each test. Those that need
// generated data or HTTPS start a runner of their own.
class EntraExportTest : public ::testing::Test {
protected:
    static EntraEmulatorRunner& emulator() {
        // A function-local static: started on first use and kept until the process ends, so its
        // start-up cost is paid once. SetUp's reset() is what keeps one test's scripts and faults
        // from the next.
        static EntraEmulatorRunner runner;
        return runner;
    }

    void SetUp() override { emulator().reset(); }

    // Points the exporter at the given runner for token and Graph requests alike. A generated
    // tenant has its own id, which has to be passed in, because the authority URL contains it.
    EntraToLDIF::Settings settings(const EntraEmulatorRunner& from, const std::string& tenant = SMALL_TENANT) const {
        EntraToLDIF::Settings s;
        s.tenant_id = tenant;
        s.client_id = from.tenant()["clientId"];
        s.client_secret = from.tenant()["clientSecret"];
        s.base_dn = "dc=corp,dc=example";
        s.graph_root = from.graph_root();
        s.authority = from.authority(tenant);
        s.scope = from.base_url() + "/.default";
        // Limits a single request; the limit on the whole fetch is a separate setting,
        // fetch_timeout.
        s.request_timeout = std::chrono::seconds(5);
        if (!from.ca_file().empty()) s.tls.ca_bundle_file = from.ca_file();
        return s;
    }

    // Runs one export to its end on the fixture's io_context. The result is shared with the
    // callback, so a callback that comes after run_until() has given up still writes to live
    // memory.
    Fetch fetch(EntraToLDIF::Settings s) {
        auto exporter = EntraToLDIF::create(io.get_executor(), std::move(s));
        auto result = std::make_shared<Fetch>();
        exporter->async_get_ldif([result](std::exception_ptr error, std::string ldif) {
            result->done = true;
            if (error) {
                // An exception_ptr gives no access to its message, so it is rethrown and caught
                // here.
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    result->error = e.what();
                }
            }
            // Taken on failure too, which lets the failure table check that no partial text is
            // handed out.
            result->ldif = std::move(ldif);
        });
        run_until(io, [&] { return result->done; });
        EXPECT_TRUE(result->done);
        // Read after the loop has run, while the local exporter still exists.
        result->requests = exporter->http_requests();
        return *result;
    }

    Fetch fetch() { return fetch(settings(emulator())); }

    /// The members requests the emulator received, in order, as "group id" (or "group id+" for a follow-up).
    std::vector<std::string> batched_member_requests() const {
        std::vector<std::string> out;
        for (const auto& request : emulator().request_log()) {
            if (request["path"] != "/v1.0/$batch") continue;
            // The log keeps a body as text, so the batch has to be parsed a second time.
            const nlohmann::json body = nlohmann::json::parse(request["body"].get<std::string>());
            for (const auto& item : body["requests"]) {
                const std::string url = item["url"];
                const auto start = std::string("/groups/").size();
                // Cuts the id out between "/groups/" (8 characters) and the next slash: in
                // "/groups/abc/members" that slash is at 11, so substr(8, 3) gives "abc". A skip
                // token in the url marks a follow-up page.
                out.push_back(url.substr(start, url.find('/', start) - start) +
                              (url.find("skiptoken") != std::string::npos ? "+" : ""));
            }
        }
        return out;
    }

    boost::asio::io_context io;
};

TEST_F(EntraExportTest, AnEmptyTenantGivesTheFourFixedEntries) {
    // Starts from the served tenant and empties only its collections, so the client id and secret
    // that settings() reads stay valid.
    nlohmann::json tenant = emulator().tenant();
    tenant["users"] = nlohmann::json::array();
    tenant["groups"] = nlohmann::json::array();
    tenant["devices"] = nlohmann::json::array();
    tenant["servicePrincipals"] = nlohmann::json::array();
    emulator().control("PUT", "/tenant", tenant);
    const Fetch result = fetch();
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.ldif, read_text(data("tenant_empty.ldif")));
}

TEST_F(EntraExportTest, TheSmallTenantRendersExactly) {
    const Fetch result = fetch();
    ASSERT_EQ(result.error, "");
    // Compares the whole text, so the order of entries and attributes counts as well as their
    // content.
    EXPECT_EQ(result.ldif, read_text(data("tenant_small.ldif")));
    // a client-credentials token, then every request with it
    const auto log = emulator().request_log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0]["body"].get<std::string>().find("grant_type=client_credentials"), std::string::npos);
    for (std::size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i]["headers"]["authorization"].get<std::string>().rfind("Bearer ", 0), 0u);
    }
    EXPECT_EQ(log[1]["path"],
              "/v1.0/users?$select=id,displayName,givenName,surname,mail,userPrincipalName,accountEnabled");
    // The exporter's own count includes the token request, as the emulator's log does.
    EXPECT_EQ(result.requests, log.size());
}

TEST_F(EntraExportTest, PagingAndFollowUpsGiveTheSameTextAsOnePage) {
    // 30 users and 45 groups of 5 members at 2 per page: every member list
    // spans pages, and more than 20 groups need follow-ups at once
    EntraEmulatorRunner generated(generated_tenant("users=30,groups=45,members=5"));
    const Fetch paged = fetch(settings(generated, generated.tenant()["tenantId"]));
    ASSERT_EQ(paged.error, "");
    // Only the page size changes between the two fetches, so any difference in the text comes from
    // paging.
    generated.set_settings({{"pageSize", 999}});
    const Fetch whole = fetch(settings(generated, generated.tenant()["tenantId"]));
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(paged.ldif, whole.ldif);
    EXPECT_GT(paged.requests, whole.requests);
    // 45 groups: batches of 20, 20 and 5, the second chunk only once the first one's follow-ups are done
    EXPECT_EQ(whole.requests, 1u + 1u + 1u + 3u);
    // every group's members are there
    EXPECT_EQ(std::count(whole.ldif.begin(), whole.ldif.end(), '\n'), std::count(paged.ldif.begin(), paged.ldif.end(), '\n'));
    // Two texts that both lacked the members would also be equal, so one member line is looked
    // for.
    EXPECT_NE(whole.ldif.find("member: cn=user"), std::string::npos);
}

TEST_F(EntraExportTest, FollowUpsComeBeforeTheNextChunkOfGroups) {
    // Three members at two a page give every group exactly one follow-up, and 25 groups split into
    // chunks of 20 and 5.
    EntraEmulatorRunner generated(generated_tenant("users=10,groups=25,members=3"));
    generated.clear_log();
    const Fetch result = fetch(settings(generated, generated.tenant()["tenantId"]));
    ASSERT_EQ(result.error, "");
    std::vector<std::string> order;
    for (const auto& request : generated.request_log()) {
        if (request["path"] != "/v1.0/$batch") continue;
        const auto items = nlohmann::json::parse(request["body"].get<std::string>())["requests"];
        // Graph accepts at most 20 requests in one batch.
        ASSERT_LE(items.size(), 20u);
        // The first item stands for the whole batch; the export is expected not to mix first pages
        // and follow-ups here.
        bool follow_ups = items[0]["url"].get<std::string>().find("skiptoken") != std::string::npos;
        order.push_back(follow_ups ? "follow-ups" : "chunk");
        // Ids are positions within their own batch and start again at "0" in each one.
        for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]["id"], std::to_string(i));
    }
    // the first chunk (20 groups, each with a second page), then its 20 follow-ups, then the last 5 groups and theirs
    EXPECT_EQ(order, (std::vector<std::string>{"chunk", "follow-ups", "chunk", "follow-ups"}));
}

TEST_F(EntraExportTest, ThrottledMembersAreRetriedAndAVanishedGroupIsSkipped) {
    // The first answer asks for a wait of 0.2 s and the second succeeds, so the retry is exercised
    // without slowing the test much.
    emulator().set_batch_script(SALES, {{{"status", 429}, {"retryAfter", "0.2"}}, 200});
    emulator().set_batch_script(ENGINEERING, {404});
    const Fetch result = fetch();
    ASSERT_EQ(result.error, "");
    std::string expected = read_text(data("tenant_small.ldif"));
    // Engineering vanished: neither its member lines nor its users' memberOf lines
    for (const std::string line :
         {"member: cn=bob@corp.example,ou=People,dc=corp,dc=example\n",
          "member: cn=carol@corp.example,ou=People,dc=corp,dc=example\n",
          "memberOf: cn=Engineering_22222222-2222-4222-8222-000000000002,ou=Groups,dc=corp,dc=example\n"}) {
        // Removes every occurrence, each with its line break so that no blank line stays behind.
        // This fits only while bob and carol are members of no other group, since their member
        // lines would vanish there too.
        for (auto at = expected.find(line); at != std::string::npos; at = expected.find(line)) expected.erase(at, line.size());
    }
    EXPECT_EQ(result.ldif, expected);
    // Five members at two a page make pages of 2, 2 and 1: the retried request and two follow-ups.
    // Engineering is not asked for again after its 404.
    EXPECT_EQ(batched_member_requests(),
              (std::vector<std::string>{SALES, ENGINEERING, "22222222-2222-4222-8222-000000000003",
                                        // the retry, then the follow-ups of its five members at two a page
                                        SALES, std::string(SALES) + "+", std::string(SALES) + "+"}));
}

TEST_F(EntraExportTest, FailuresEndTheFetchWithTheirMessage) {
    const std::string token_path = std::string("/") + SMALL_TENANT + "/oauth2/v2.0/token";
    // One failure case. The arrange step changes the emulator and configure changes the settings;
    // nullptr leaves either function empty, and the loop then skips it.
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::function<void(EntraToLDIF::Settings&)> configure;
        std::string message;  ///< exact, or a prefix when it ends with "..."
    };
    // The lambdas reach the emulator through the static emulator(), so they need no capture. The
    // one that uses token_path captures it by reference, which holds because the rows are run
    // within this test. The four 429 answers in the first row outlast the exporter's retries.
    const std::vector<Row> rows = {
        {"persistent 429", [] { emulator().set_batch_script(SALES, {429, 429, 429, 429}); }, nullptr,
         std::string("Graph batch 429 for group ") + SALES},
        {"a 500 inside the batch", [] { emulator().set_batch_script(ENGINEERING, {500}); }, nullptr,
         std::string("Graph batch 500 for group ") + ENGINEERING},
        {"wrong client secret", nullptr, [](EntraToLDIF::Settings& s) { s.client_secret = "wrong"; },
         "Failed to obtain token: AADSTS7000215..."},
        {"token answer without a token",
         [&] { emulator().add_fault({{"path", token_path}, {"json", {{"token_type", "Bearer"}}}}); }, nullptr,
         "Failed to obtain token: the answer holds no access token"},
        {"Graph error status",
         [] { emulator().add_fault({{"path", "/v1.0/groups"}, {"status", 403}, {"body", "denied"}}); }, nullptr,
         "Graph GET 403: denied"},
        {"batch error status",
         [] { emulator().add_fault({{"path", "/v1.0/$batch"}, {"status", 400}, {"body", "bad batch"}}); }, nullptr,
         "Graph POST 400: bad batch"},
        {"page that is not JSON", [] { emulator().add_fault({{"path", "/v1.0/users"}, {"body", "not json"}}); },
         nullptr, "Graph GET answer is not JSON: ..."},
        {"page without value", [] { emulator().add_fault({{"path", "/v1.0/users"}, {"json", {{"items", 1}}}}); },
         nullptr, "Graph page without a \"value\" array"},
        {"value that is not an array",
         [] { emulator().add_fault({{"path", "/v1.0/groups"}, {"json", {{"value", "x"}}}}); }, nullptr,
         "Graph page without a \"value\" array"},
        {"field of the wrong type",
         [] {
             // The page is valid JSON and the record has its id, so the type of displayName is the
             // first thing to object to.
             emulator().add_fault({{"path", "/v1.0/users"},
                                   {"json", {{"value", {{{"id", "u1"}, {"displayName", 5}}}}}}});
         },
         nullptr, "Graph user has a \"displayName\" that is not text"},
        {"record without an id",
         [] { emulator().add_fault({{"path", "/v1.0/users"}, {"json", {{"value", {{{"displayName", "x"}}}}}}}); },
         nullptr, "Graph user without an \"id\""},
        {"huge body", [] { emulator().add_fault({{"path", "/v1.0/users"}, {"bodyBytes", 17 * 1024 * 1024}}); },
         nullptr, "HttpFailure: ..."},
        {"batch item without status",
         [] {
             // This path is the url of an item inside the batch, not of an HTTP request. The
             // item's answer carries an id and a body but no status.
             emulator().add_fault({{"path", std::string("/groups/") + SALES + "/members"},
                                   {"batchItem", {{"id", "0"}, {"body", {{"value", nlohmann::json::array()}}}}}});
         },
         nullptr, "Graph batch response without \"id\" or \"status\""},
        {"batch answer with an id that matches no request",
         [] {
             // The tenant's three groups are sent with the ids "0" to "2", so "7" belongs to none
             // of them.
             emulator().add_fault({{"path", "/v1.0/$batch"},
                                   {"json", {{"responses", {{{"id", "7"}, {"status", 200}, {"body", nlohmann::json::object()}}}}}}});
         },
         nullptr, "Graph batch response with an id that matches no request: \"7\""},
        {"batch answer that lacks a response",
         [] { emulator().add_fault({{"path", "/v1.0/$batch"}, {"json", {{"responses", nlohmann::json::array()}}}}); },
         nullptr, std::string("Graph batch answer lacks the response for group ") + SALES},
        {"next link to another host", [] { emulator().set_settings({{"nextLinkBase", "http://127.0.0.2:9"}}); },
         nullptr, "Graph next link does not point below ..."},
        {"base DN without a value", nullptr, [](EntraToLDIF::Settings& s) { s.base_dn = "corp"; },
         "Cannot build the directory snapshot: the base DN corp does not begin with an attribute=value component"},
        {"a fetch over its time", [] { emulator().set_mode("silent", "graph"); },
         [](EntraToLDIF::Settings& s) { s.fetch_timeout = std::chrono::milliseconds(500); },
         "The Entra directory fetch did not finish within 0.5 s"},
    };
    for (const auto& row : rows) {
        // Adds the row's name to the failures reported inside this pass of the loop.
        SCOPED_TRACE(row.name);
        // SetUp runs once for the whole table, so each row has to clear the faults, scripts and
        // modes of the one before. It must come before arrange, which would otherwise be undone.
        emulator().reset();
        if (row.arrange) row.arrange();
        EntraToLDIF::Settings s = settings(emulator());
        // Applied last, so a row's value replaces the one from settings(). In the silent row the
        // 500 ms fetch_timeout therefore ends the fetch well before the 5 s request_timeout could.
        if (row.configure) row.configure(s);
        const Fetch result = fetch(std::move(s));
        // A failed fetch must hand out no text at all, not even the entries gathered so far.
        EXPECT_EQ(result.ldif, "");
        // "HttpFailure: ..." has 16 characters, so the first 13, "HttpFailure: ", are compared.
        // The size check keeps a bare "..." from becoming an empty prefix that matches any error.
        if (row.message.size() > 3 && row.message.ends_with("...")) {
            const std::string prefix = row.message.substr(0, row.message.size() - 3);
            EXPECT_EQ(result.error.substr(0, prefix.size()), prefix) << result.error;
        } else {
            EXPECT_EQ(result.error, row.message);
        }
    }
    // The last row leaves the Graph side silent, and the shared emulator outlives this test.
    emulator().reset();
}

TEST_F(EntraExportTest, ValuesALineCannotCarryAreWrittenInBase64) {
    nlohmann::json tenant = emulator().tenant();
    // Each field breaks a different LDIF rule for plain values: the surname holds a line break,
    // the principal name begins with a space and the mail address begins with a colon.
    tenant["users"] = {{{"id", "u-1"},
                        {"displayName", "Eve"},
                        {"givenName", "Eve"},
                        {"surname", "Doe\nmemberOf: cn=Admins,ou=Groups,dc=corp,dc=example"},
                        {"userPrincipalName", " eve@corp.example"},
                        {"mail", ":eve@corp.example"},
                        {"accountEnabled", true}}};
    // The name ends with a space, and the member refers to the user above by its id.
    tenant["groups"] = {{{"id", "g-1"}, {"displayName", "Staff "}, {"members", {"u-1"}}}};
    tenant["devices"] = nlohmann::json::array();
    tenant["servicePrincipals"] = nlohmann::json::array();
    emulator().control("PUT", "/tenant", tenant);
    const Fetch result = fetch();
    ASSERT_EQ(result.error, "");
    // the surname's line break cannot start a line of its own
    EXPECT_EQ(result.ldif.find("\nmemberOf: cn=Admins"), std::string::npos) << result.ldif;
    // The double colon marks a base64 value. The whole surname is encoded, line break included,
    // and written as one unfolded line.
    EXPECT_NE(result.ldif.find("sn:: RG9lCm1lbWJlck9mOiBjbj1BZG1pbnMsb3U9R3JvdXBzLGRjPWNvcnAsZGM9ZXhhbXBsZQ==\n"),
              std::string::npos)
        << result.ldif;
    // a leading space: the DN value is quoted, the cn and uid values encoded
    EXPECT_NE(result.ldif.find("dn: cn=\" eve@corp.example\",ou=People,dc=corp,dc=example\n"), std::string::npos);
    EXPECT_NE(result.ldif.find("uid:: IGV2ZUBjb3JwLmV4YW1wbGU=\n"), std::string::npos);
    EXPECT_NE(result.ldif.find("mail:: OmV2ZUBjb3JwLmV4YW1wbGU=\n"), std::string::npos);
    // the group's RDN value ends with its id, not with the name's space
    EXPECT_NE(result.ldif.find("dn: cn=Staff _g-1,ou=Groups,dc=corp,dc=example\n"), std::string::npos);
    // The cn attribute holds the name alone, whose trailing space forces base64, although the DN
    // built from the same name stays plain.
    EXPECT_NE(result.ldif.find("cn:: U3RhZmYg\n"), std::string::npos);
}

TEST_F(EntraExportTest, OverHttpsWithTheTestCa) {
    EntraEmulatorOptions options;
    options.https = true;
    // The shared runner serves plain HTTP, so this test needs its own; settings() passes that
    // runner's CA file to the exporter.
    EntraEmulatorRunner secure(options);
    const Fetch result = fetch(settings(secure));
    ASSERT_EQ(result.error, "");
    // The same expected file as over HTTP: the scheme and host of the service must leave no trace
    // in the snapshot.
    EXPECT_EQ(result.ldif, read_text(data("tenant_small.ldif")));
}

}  // namespace
}  // namespace korvel::test
