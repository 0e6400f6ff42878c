/*
 * Drives the snapshot cache by hand: a request starts a fetch whose completion waits in a queue,
 * the test delivers a text or an error, and running the loop brings the reader's result to the
 * waiting requests. The cases cover when an entry expires, how requests share one fetch, what a
 * failure leaves behind and on which thread the text is read. A last test checks which sources get
 * the same cache from the manager. Delivery has to come before the loop is run, because an
 * undelivered fetch is not work the loop would wait for.
 */
#include "ldap_proxy/entra/entra_ldif_cache.hpp"
#include "ldap_proxy/entra/entra_ldif_cache_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <boost/asio/post.hpp>

#include <future>
#include <stdexcept>
#include <thread>

#include "support/capturing_logger.hpp"

namespace korvel {
namespace {

using test::CapturingLogger;

std::shared_ptr<EntraAuthSourceConfig> source(std::string tenant = "t-1", std::string base_dn = "dc=corp") {
    auto config = std::make_shared<EntraAuthSourceConfig>();
    config->name = "entra";
    config->tenant_id = std::move(tenant);
    config->base_dn = std::move(base_dn);
    return config;
}

/// A cache over a scripted fetch: fetches wait until the test finishes them,
/// the clock is the test's, and the "tree" of a text is a marker.
class EntraLdifCacheTest : public ::testing::Test {
protected:
    // Null is the initial state of both pointers, so only arrived tells an answer from none yet.
    struct Result {
        std::exception_ptr error;
        std::shared_ptr<const EntraSnapshot> snapshot;
        bool arrived = false;
    };

    // Copies the reader as it stands at the call, so a test that needs another one must assign it
    // first. The clock goes through this and sees later changes of now.
    std::shared_ptr<EntraLdifCache> make(std::shared_ptr<const EntraAuthSourceConfig> config = source()) {
        EntraLdifCache::Options options;
        options.clock = [this] { return now; };
        options.fetcher = [this](std::function<void(std::exception_ptr, std::string)> done) {
            pending.push_back(std::move(done));
        };
        options.reader = reader;
        // A repeating timer on the loop would count as work and keep settle() from returning.
        options.periodic_cleanup = false;
        return EntraLdifCache::create(io.get_executor(), std::move(config), logger, std::move(options));
    }

    EntraLdifCache::Reader reader = [](std::string_view text) -> std::shared_ptr<const ldap::DirectoryTree> {
        if (text == "unreadable") throw std::runtime_error("line 1: not LDIF");
        return nullptr;
    };

    std::shared_ptr<Result> get(EntraLdifCache& cache) {
        auto result = std::make_shared<Result>();
        cache.async_get_snapshot([result](std::exception_ptr error, std::shared_ptr<const EntraSnapshot> snapshot) {
            result->error = std::move(error);
            result->snapshot = std::move(snapshot);
            result->arrived = true;
        });
        return result;
    }

    // Answers the oldest open fetch. Its completion is moved out and erased before it is called,
    // so a fetch started from inside it can be appended without disturbing the queue.
    void finish_fetch(std::exception_ptr error, std::string ldif) {
        ASSERT_FALSE(pending.empty());
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(std::move(error), std::move(ldif));
    }

    /// Runs the loop until it has nothing left to do: the tree being read on
    /// the background worker counts as work, so its result is in.
    void settle() {
        // A finished run() leaves the context stopped, and without restart() the second settle()
        // of a test would return at once.
        io.restart();
        io.run();
    }

    boost::asio::io_context io;
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
    double now = 1000;
    std::vector<std::function<void(std::exception_ptr, std::string)>> pending;
};

TEST_F(EntraLdifCacheTest, TheLifeIsMeasuredFromBeforeTheFetch) {
    auto cache = make();
    auto first = get(*cache);
    now += 20;  // the fetch takes twenty seconds
    finish_fetch(nullptr, "dn: dc=corp\n\n");
    settle();
    ASSERT_TRUE(first->arrived);
    ASSERT_FALSE(first->error);
    EXPECT_EQ(first->snapshot->ldif, "dn: dc=corp\n\n");

    // 299 seconds after the request but only 279 after the delivery at 1020: a hit by either
    // count.
    now = 1000 + 299;
    auto hit = get(*cache);
    settle();
    EXPECT_EQ(hit->snapshot, first->snapshot);
    EXPECT_EQ(cache->fetches(), 1u);

    // An age of exactly 300 already counts as expired. Measured from the delivery the entry would
    // be 280 seconds old and still a hit, so this step tells the two starting points apart.
    now = 1000 + 300;
    auto expired = get(*cache);
    EXPECT_EQ(cache->fetches(), 2u);
    EXPECT_EQ(logger->messages(),
              (std::vector<std::string>{"Cache miss for key: t-1:dc=corp, generating new LDIF", "Cache hit for key: t-1:dc=corp",
                                        "Cache expired for key: t-1:dc=corp",
                                        "Cache miss for key: t-1:dc=corp, generating new LDIF"}));
    finish_fetch(nullptr, "dn: dc=corp\n\n");
    settle();
    EXPECT_TRUE(expired->arrived);
}

TEST_F(EntraLdifCacheTest, SearchesDuringAFetchShareItsResult) {
    auto cache = make();
    auto first = get(*cache);
    auto second = get(*cache);
    auto third = get(*cache);
    EXPECT_EQ(cache->fetches(), 1u);
    // Returns although the fetch is open, since a completion held in pending is no work for the
    // loop.
    settle();
    EXPECT_FALSE(first->arrived);
    finish_fetch(nullptr, "dn: dc=corp\n\n");
    settle();
    for (const auto& result : {first, second, third}) {
        ASSERT_TRUE(result->arrived);
        EXPECT_EQ(result->snapshot, first->snapshot);
    }
}

TEST_F(EntraLdifCacheTest, AFailedOrUnreadableFetchIsNotCachedAndTheNextSearchFetchesAgain) {
    auto cache = make();
    auto failed = get(*cache);
    auto waiting = get(*cache);
    // One delivery has to fail both requests; nothing else is queued that could answer the second.
    finish_fetch(std::make_exception_ptr(std::runtime_error("Graph GET 403: denied")), "");
    settle();
    for (const auto& result : {failed, waiting}) {
        ASSERT_TRUE(result->arrived);
        ASSERT_TRUE(result->error);
        EXPECT_EQ(result->snapshot, nullptr);
    }
    EXPECT_FALSE(cache->holds_snapshot());

    auto unreadable = get(*cache);
    EXPECT_EQ(cache->fetches(), 2u);
    // The fetch itself succeeds here and the reader throws on this text, so the error comes from
    // the later step.
    finish_fetch(nullptr, "unreadable");
    settle();
    ASSERT_TRUE(unreadable->error);
    EXPECT_FALSE(cache->holds_snapshot());

    auto again = get(*cache);
    EXPECT_EQ(cache->fetches(), 3u);
    finish_fetch(nullptr, "dn: dc=corp\n\n");
    settle();
    EXPECT_FALSE(again->error);
    EXPECT_TRUE(cache->holds_snapshot());
}

TEST_F(EntraLdifCacheTest, TheCleanupDropsOnlyAnExpiredEntry) {
    auto cache = make();
    get(*cache);
    finish_fetch(nullptr, "dn: dc=corp\n\n");
    settle();
    now = 1000 + 299;
    cache->remove_expired();
    EXPECT_TRUE(cache->holds_snapshot());
    // Half a second past the limit of 300, where the cleanup at 299 had kept the entry.
    now = 1000 + 300.5;
    cache->remove_expired();
    EXPECT_FALSE(cache->holds_snapshot());
    EXPECT_TRUE(logger->has(LogLevel::DEBUG, "Removed expired cache entry for key: t-1:dc=corp"));
}

TEST_F(EntraLdifCacheTest, TheTreeIsReadBesideTheLoopWhichServesOtherWorkMeanwhile) {
    // The reader waits for a handler that only the loop can run: read on the
    // loop thread, it would wait in vain and fail the fetch.
    std::promise<void> loop_ran;
    // A std::function needs a copyable target and a plain future only moves, hence the shared one
    // in the reader's capture.
    auto released = loop_ran.get_future().share();
    std::thread::id reader_thread;
    reader = [released, &reader_thread](std::string_view) -> std::shared_ptr<const ldap::DirectoryTree> {
        reader_thread = std::this_thread::get_id();
        if (released.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("the loop did not run while the tree was read");
        return nullptr;
    };
    // Made only now, after the reader was replaced, because make() copies it.
    auto cache = make();
    auto result = get(*cache);
    finish_fetch(nullptr, "dn: dc=corp\n\n");
    // The text is already delivered but its tree is not in yet, so this request must join the
    // running fetch instead of starting a second.
    auto searches_meanwhile = get(*cache);  // waits for the fetch that is being read
    boost::asio::post(io, [&loop_ran] { loop_ran.set_value(); });
    settle();
    ASSERT_TRUE(result->arrived);
    EXPECT_FALSE(result->error);
    EXPECT_NE(reader_thread, std::this_thread::get_id());
    ASSERT_TRUE(searches_meanwhile->arrived);
    EXPECT_EQ(searches_meanwhile->snapshot, result->snapshot);
    EXPECT_EQ(cache->fetches(), 1u);
}

// The key is the tenant and the base DN as plain text, so two spellings of one DN get separate
// caches.
TEST(EntraLdifCacheManagerTest, OneCachePerTenantAndBaseDnAsWritten) {
    boost::asio::io_context io;
    auto logger = std::make_shared<CapturingLogger>();
    EntraLdifCacheManager manager(io.get_executor());
    auto first = manager.get_cache(source("t-1", "dc=corp"), logger);
    auto other_credentials = source("t-1", "dc=corp");
    other_credentials->client_id = "another-app";
    EXPECT_EQ(manager.get_cache(other_credentials, logger), first);
    EXPECT_EQ(first->source().client_id, "");  // the first request's source stays
    EXPECT_NE(manager.get_cache(source("t-1", "DC=corp"), logger), first);
    // These two differ only by the space after the comma.
    EXPECT_NE(manager.get_cache(source("t-1", "dc=corp, dc=x"), logger), manager.get_cache(source("t-1", "dc=corp,dc=x"), logger));
    EXPECT_NE(manager.get_cache(source("t-2", "dc=corp"), logger), first);
    // One each for dc=corp, DC=corp, the two spellings with dc=x, and tenant t-2; the request with
    // other credentials added none.
    EXPECT_EQ(manager.size(), 5u);
    EXPECT_TRUE(logger->has(LogLevel::DEBUG, "Created new shared cache instance for key: t-1:dc=corp"));
    EXPECT_TRUE(logger->has(LogLevel::DEBUG, "Reusing existing cache instance for key: t-1:dc=corp"));
}

}  // namespace
}  // namespace korvel
