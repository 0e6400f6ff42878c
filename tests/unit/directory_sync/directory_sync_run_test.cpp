// Whole runs against a scripted directory (answers a real directory would
// not give: empty pages with a cookie, missing or damaged paged-results
// controls, refusals, silence) and the MFA service emulator.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/clients/korvel_client.hpp"
#include "directory_sync/directory_sync_runner.hpp"
#include "proto/ldap/ldap_message.hpp"
#include "proto/ldap/paged_results_control.hpp"
#include "support/capturing_logger.hpp"
#include "support/mfa_emulator_runner.hpp"
#include "support/ports.hpp"
#include "support/scripted_ldap_server.hpp"

namespace korvel {
namespace {

using test::CapturingLogger;
using test::MfaEmulatorRunner;
using test::ScriptedLdapServer;
using test::ScriptedReply;

/// One answer to a page request.
struct Page {
    int entries = 0;
    // Sent back with the page. An empty cookie tells the client that this was the last page,
    // whatever the number of entries.
    std::string cookie;
    // Whether the closing message carries a usable control, none at all, or one whose value cannot
    // be decoded.
    enum class Control { ok, missing, damaged } control = Control::ok;
    int result_code = 0;
    /// No answer at all.
    bool silent = false;
};

// The attributes uid, cn and mail match the names set in DirectorySyncRunTest::config(), so each
// such entry yields a complete user. No notes attribute is sent.
ldap::Bytes entry_message(std::int32_t id, const std::string& uid) {
    return test::encoded({id,
                          ldap::SearchResultEntry{"uid=" + uid + ",dc=test",
                                                  {{"uid", {uid}}, {"cn", {uid + " N"}}, {"mail", {uid + "@test"}}}},
                          {}});
}

ldap::Bytes done_message(std::int32_t id, const Page& page) {
    ldap::LdapMessage done{id, ldap::SearchResultDone{{page.result_code, "", page.result_code ? "refused" : "", std::nullopt}}, {}};
    const std::string oid(ldap::PAGED_RESULTS_OID);
    if (page.control == Page::Control::ok)
        done.controls.push_back({oid, false, ldap::PagedResultsControl{0, page.cookie}.encode()});
    // The value announces three bytes of content but holds only one, so the control is found under
    // its OID and then fails to decode.
    if (page.control == Page::Control::damaged) done.controls.push_back({oid, false, std::string("\x30\x03\x02", 3)});
    return test::encoded(done);
}

/// A scripted directory on a thread of its own: it accepts the bind with
/// `bind_code` and answers the n-th page request with pages[n].
class PagedDirectory {
public:
    // The script is moved into the server's handler, which keeps it for the life of the directory.
    // The thread starts in the body, when every member the handler touches has been constructed.
    explicit PagedDirectory(std::vector<Page> pages, int bind_code = 0)
        : server_(io_, [this, pages = std::move(pages), bind_code](const ldap::LdapMessage& request,
                                                                    std::size_t) -> ScriptedReply {
              return answer(request, pages, bind_code);
          }) {
        thread_ = std::thread([this] { io_.run(); });
    }
    // The thread has to end here, before the members it uses are destroyed, and a std::thread that
    // is still joinable on destruction terminates the program. Dropping the work guard is not
    // enough while the server still has pending operations, hence the stop().
    ~PagedDirectory() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return server_.port(); }

    // Returns a copy made under the lock, because the server thread may still be appending in
    // answer().
    std::vector<ldap::LdapMessage> searches() {
        std::lock_guard lock(mutex_);
        return searches_;
    }

private:
    // Runs on the io_ thread. A bind is answered with bind_code, a search with the next scripted
    // page, and other requests with an empty reply.
    ScriptedReply answer(const ldap::LdapMessage& request, const std::vector<Page>& pages, int bind_code) {
        const auto id = request.message_id;
        if (request.is<ldap::BindRequest>()) {
            return {{test::encoded({id, ldap::BindResponse{{bind_code, "", bind_code ? "bad" : "", std::nullopt}, std::nullopt}, {}})}};
        }
        if (!request.is<ldap::SearchRequest>()) return {};
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            searches_.push_back(request);
            // The place in the script counts searches over the whole life of the directory, not
            // per connection. A second run against the same object therefore continues with the
            // next page.
            index = searches_.size() - 1;
        }
        // Beyond the end of the script the default page applies: success, no entries and an empty
        // cookie, which ends the reading instead of leaving the client waiting.
        const Page page = index < pages.size() ? pages[index] : Page{};
        // The request has already been recorded by now. The client gets nothing back and must run
        // into its own time limit.
        if (page.silent) return {};
        ScriptedReply reply;
        // Names are built from the page and entry index, so p3u2 is the third entry of the fourth
        // page and a test can tell where a user came from.
        for (int i = 0; i < page.entries; ++i)
            reply.pieces.push_back(entry_message(id, "p" + std::to_string(index) + "u" + std::to_string(i)));
        reply.pieces.push_back(done_message(id, page));
        return reply;
    }

    // Declared first because the work guard and the server are both built from it, and so
    // destroyed after them.
    boost::asio::io_context io_;
    // Keeps io_.run() from returning when there is momentarily nothing to do.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        io_.get_executor()};
    // The mutex and the list it guards stand before server_, whose handler uses both.
    std::mutex mutex_;
    std::vector<ldap::LdapMessage> searches_;
    ScriptedLdapServer server_;
    std::thread thread_;
};

class DirectorySyncRunTest : public testing::Test {
protected:
    // One emulator serves the whole suite, so its recorded calls and set answers carry over
    // between tests unless SetUp() resets them.
    static void SetUpTestSuite() { emulator_ = new MfaEmulatorRunner(); }
    static void TearDownTestSuite() {
        delete emulator_;
        emulator_ = nullptr;
    }

    void SetUp() override { emulator_->reset(); }

    static DirectorySyncConfig config(std::uint16_t port) {
        auto source = std::make_shared<LdapAuthSourceConfig>();
        source->name = "scripted";
        source->host = "127.0.0.1";
        source->port = port;
        source->timeout = 5;
        source->search_dn = "dc=test";
        source->access_user_dn = "cn=admin,dc=test";
        source->access_user_password = "secret";
        DirectorySyncConfig section;
        section.auth_source = source;
        section.source_type = DirectorySyncSourceType::OPEN_LDAP;
        section.username_attribute = "uid";
        section.fullname_attribute = "cn";
        section.notes_attribute = "description";
        section.timeout = 1;
        return section;
    }

    std::shared_ptr<KorvelClient> client() const {
        return std::make_shared<KorvelClient>(emulator_->url(), MfaEmulatorRunner::TOKEN, MfaEmulatorRunner::SECRET,
                                              logger_);
    }

    // Each call makes a new runner and client, so nothing but the emulator, the directory and the
    // logger is carried from one run to the next.
    bool run(std::uint16_t port) { return DirectorySyncRunner(config(port), client(), logger_).run(); }

    std::size_t calls(const std::string& path) const { return emulator_->requests(path).size(); }

    static MfaEmulatorRunner* emulator_;
    std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

MfaEmulatorRunner* DirectorySyncRunTest::emulator_ = nullptr;

TEST_F(DirectorySyncRunTest, AnEmptyPageWithACookieDoesNotEndTheReading) {
    // Two of the four pages are empty but carry a cookie. Only the empty cookie on the last page
    // may end the reading; stopping at the first page without entries would find no users at all.
    PagedDirectory directory({{0, "c1"}, {100, "c2"}, {0, "c3"}, {3, ""}});
    ASSERT_TRUE(run(directory.port())) << logger_->dump();

    // every page was asked for with the cookie of the one before
    const auto sent = directory.searches();
    ASSERT_EQ(sent.size(), 4u);
    const std::vector<std::string> cookies{"", "c1", "c2", "c3"};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto* control = sent[i].find_control(ldap::PAGED_RESULTS_OID);
        ASSERT_NE(control, nullptr);
        const auto value = ldap::PagedResultsControl::decode(control->control_value.value_or(""));
        // Every request asks for 100 entries and returns the cookie of the previous answer, the
        // first one sending an empty cookie.
        EXPECT_EQ(value, (ldap::PagedResultsControl{100, cookies[i]}));
    }
    const auto& search = sent[0].as<ldap::SearchRequest>();
    EXPECT_EQ(search.base_object, "dc=test");
    EXPECT_EQ(search.scope, ldap::SearchScope::WholeSubtree);

    // the users of the pages after the empty ones were uploaded, then the sync was finalised
    const auto uploads = emulator_->sync_uploads();
    // Four pages give two uploads, since an empty page is not sent. Batch numbers count uploads,
    // not pages, so the fourth page is batch 2.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["users"].size(), 100u);
    EXPECT_EQ(uploads[1]["users"].size(), 3u);
    EXPECT_EQ(uploads[1]["users"][2]["username"], "p3u2");
    EXPECT_EQ(calls("/api/sync/finalize"), 1u);
    EXPECT_EQ(logger_->count("Found no users to sync."), 0u);
    EXPECT_TRUE(logger_->has(LogLevel::INFO, "Batch no. 2"));
    EXPECT_EQ(logger_->count("Batch no. 3"), 0u);
}

TEST_F(DirectorySyncRunTest, FaultyDirectoryAnswersFailTheRunBeforeFinalisation) {
    struct Case {
        const char* name;
        std::vector<Page> pages;
        int bind_code;
        std::string error;
        std::size_t uploads;
    };
    const std::string lead = "Error occurred while synchronizing users. Error was: ";
    // The upload count shows how far a run got before it failed. In the first case the five
    // entries received are not uploaded, because the control is checked first. With a fault on the
    // second page, the 100 users of the first page have already gone out. The refused search also
    // lacks the control, yet the refusal is what gets reported, so the result code takes
    // precedence.
    const std::vector<Case> cases{
        {"no paged results control",
         {{5, "", Page::Control::missing}},
         0,
         lead + "LdapProtocolError('The directory answered the paged search without a paged results control.')",
         0},
        {"damaged control on the second page",
         {{100, "c1"}, {5, "", Page::Control::damaged}},
         0,
         lead + "LdapProtocolError('The directory answered the paged search with a malformed paged results control.')",
         1},
        {"empty pages with the same cookie",
         {{0, "c1"}, {0, "c1"}},
         0,
         lead + "LdapProtocolError('The directory keeps answering the paged search with empty pages.')",
         0},
        {"search refused", {{0, "", Page::Control::missing, 32}}, 0, lead + "LDAPNoSuchObject('refused')", 0},
        {"bind refused",
         {},
         49,
         lead + "LDAPInvalidCredentials('Could not bind to the host: 127.0.0.1. Error was: result: 49, description: "
                "invalidCredentials, message: bad')",
         0},
        {"page never answered",
         {{100, "c1"}, {0, "", Page::Control::ok, 0, true}},
         0,
         "",  // the time limit's own text
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp() runs once per test and not per case, so calls and log lines of the previous case
        // have to be cleared by hand.
        emulator_->reset();
        logger_->clear();
        // A new directory for each case starts its script at the first page again.
        PagedDirectory directory(c.pages, c.bind_code);
        EXPECT_FALSE(run(directory.port()));
        if (!c.error.empty()) {
            EXPECT_TRUE(logger_->has(LogLevel::ERROR, c.error)) << logger_->dump();
        } else {
            // Only the exception type is checked here, as the rest of the text comes from the time
            // limit.
            EXPECT_TRUE(logger_->has_prefix(lead + "LdapTimeoutError(")) << logger_->dump();
        }
        // The sync is initiated before the directory is read, so every case shows one init call,
        // even when the bind is refused. No case may reach finalisation.
        EXPECT_EQ(calls("/api/sync/init"), 1u);
        EXPECT_EQ(emulator_->sync_uploads().size(), c.uploads);
        EXPECT_EQ(calls("/api/sync/finalize"), 0u);
        EXPECT_EQ(logger_->count("Synchronization finished successfully."), 0u);
    }
}

TEST_F(DirectorySyncRunTest, AnUnreachableDirectoryLeavesTheInitiatedSync) {
    // Nothing listens on the port, so the connection itself fails. This is logged with a message
    // of its own, without the usual lead text, and the sync already initiated is not finalised.
    EXPECT_FALSE(run(test::free_tcp_port()));
    EXPECT_TRUE(logger_->has(LogLevel::ERROR, "Failed to connect to the LDAP server. Make sure it is running and try again."))
        << logger_->dump();
    EXPECT_EQ(calls("/api/sync/init"), 1u);
    EXPECT_EQ(calls("/api/sync/finalize"), 0u);
}

TEST_F(DirectorySyncRunTest, MalformedMfaAnswersFailTheRun) {
    // Two pages for two runs: each has an empty cookie and so ends its run, and the second run
    // below is served the second page.
    PagedDirectory directory({{3, ""}, {3, ""}});
    emulator_->set_defaults({{"syncUsersResult", {{"failedUsersCount", "none"}}}});
    EXPECT_FALSE(run(directory.port()));
    EXPECT_TRUE(logger_->has(LogLevel::ERROR,
                             "Error occurred while synchronizing users. Error was: UnexpectedApiResponseException('Got "
                             "an unexpected response from Korvel API during AD sync. Cannot proceed.')"))
        << logger_->dump();
    EXPECT_EQ(calls("/api/sync/finalize"), 0u);

    // a finalisation answer with a count of the wrong type: finalised, but the run fails
    emulator_->reset();
    logger_->clear();
    emulator_->set_defaults({{"syncFinalizeResult", {{"removedUsersCount", "many"}}}});
    EXPECT_FALSE(run(directory.port()));
    // The count is read from the answer to the finalize call, so the call has been made by the
    // time the run fails.
    EXPECT_EQ(calls("/api/sync/finalize"), 1u);
    EXPECT_TRUE(logger_->has_prefix("Error occurred while synchronizing users. Error was: UnexpectedApiResponseException"));
    EXPECT_EQ(logger_->count("Synchronization finished successfully."), 0u);
}

TEST_F(DirectorySyncRunTest, AStoppedRunCallsNothing) {
    PagedDirectory directory({{3, ""}});
    DirectorySyncRunner runner(config(directory.port()), client(), logger_);
    // The stop is requested before run() starts and must still hold then: the run returns false
    // without even initiating a sync.
    runner.request_stop();
    EXPECT_FALSE(runner.run());
    EXPECT_EQ(calls("/api/sync/init"), 0u);
    EXPECT_EQ(logger_->count("Synchronization finished successfully."), 0u);
}

}  // namespace
}  // namespace korvel
