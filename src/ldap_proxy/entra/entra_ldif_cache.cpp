/*
 * Serves directory snapshots from a single cached entry and refills it on demand. A search gets
 * the fresh entry, joins the fetch in progress or starts one; the fetched text then goes through
 * take_fetch_ to the background worker and back to store_, which keeps the snapshot and answers
 * all waiting searches. The entry, the waiting list and the fetching flag have no lock, so they
 * must be touched on the loop thread alone. Completions are posted to the executor, not called
 * directly.
 */
#include "ldap_proxy/entra/entra_ldif_cache.hpp"

#include <boost/asio/post.hpp>

#include <utility>

#include "ldap_proxy/entra/entra_to_ldif.hpp"
#include "net/background_work.hpp"
#include "proto/ldap/directory_tree.hpp"

namespace korvel {
namespace {

double system_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The cache holds one entry and does not look it up by this key, which serves its log lines and
// key().
std::string generate_entra_ldif_cache_key(const EntraAuthSourceConfig& source) {
    return source.tenant_id + ":" + source.base_dn;
}

std::shared_ptr<EntraLdifCache> EntraLdifCache::create(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<const EntraAuthSourceConfig> source,
                                                       LoggerPtr logger, Options options) {
    std::shared_ptr<EntraLdifCache> cache(
        new EntraLdifCache(std::move(executor), std::move(source), std::move(logger), std::move(options)));
    // The timer is armed here and not in the constructor because weak_from_this() is empty until a
    // shared_ptr owns the object.
    if (cache->options_.periodic_cleanup) cache->schedule_cleanup_();
    return cache;
}

std::shared_ptr<EntraLdifCache> EntraLdifCache::create(boost::asio::any_io_executor executor,
                                                       std::shared_ptr<const EntraAuthSourceConfig> source,
                                                       LoggerPtr logger) {
    return create(std::move(executor), std::move(source), std::move(logger), Options{});
}

EntraLdifCache::EntraLdifCache(boost::asio::any_io_executor executor,
                               std::shared_ptr<const EntraAuthSourceConfig> source, LoggerPtr logger, Options options)
    : executor_(executor),
      source_(std::move(source)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      key_(generate_entra_ldif_cache_key(*source_)),
      cleanup_timer_(executor) {
    if (!options_.clock) options_.clock = system_seconds;
    if (!options_.fetcher) {
        // The default fetcher captures the executor and the source, not the cache, so the cache
        // does not own a reference to itself.
        options_.fetcher = [executor, source = source_](std::function<void(std::exception_ptr, std::string)> done) {
            EntraToLDIF::from_config(executor, *source)->async_get_ldif(std::move(done));
        };
    }
    if (!options_.reader) {
        options_.reader = [](std::string_view text) { return ldap::DirectoryTree::from_ldif(text); };
    }
}

EntraLdifCache::~EntraLdifCache() = default;

// Cancelling ends the pending wait with an error code, on which the handler returns without arming
// the timer again.
void EntraLdifCache::stop() { cleanup_timer_.cancel(); }

void EntraLdifCache::schedule_cleanup_() {
    cleanup_timer_.expires_after(CLEANUP_PERIOD);
    // A weak pointer lets the cache be destroyed between runs; a strong one would keep it alive
    // for as long as the timer is rearmed.
    cleanup_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (const auto self = weak.lock()) {
            self->remove_expired();
            self->schedule_cleanup_();
        }
    });
}

void EntraLdifCache::remove_expired() {
    // An entry exactly at its expiry survives this test, yet a search does not use it, since a hit
    // needs an expiry later than now.
    if (entry_ && entry_->expiry < options_.clock()) {
        entry_.reset();
        logger_->debug("Removed expired cache entry for key: " + key_);
    }
}

void EntraLdifCache::async_get_snapshot(Completion completion) {
    const double now = options_.clock();
    // No entry is held while a fetch runs: it was dropped before the fetch began, and store_ sets
    // a new one as the fetch ends.
    if (fetching_) {
        // the search waits for the fetch in progress and takes its result
        waiting_.push_back(std::move(completion));
        return;
    }
    if (entry_ && entry_->expiry > now) {
        logger_->debug("Cache hit for key: " + key_);
        // The handler holds its own reference to the snapshot, so dropping the entry before it
        // runs does no harm.
        boost::asio::post(executor_, [snapshot = entry_->snapshot, completion = std::move(completion)] {
            completion(nullptr, snapshot);
        });
        return;
    }
    if (entry_) {
        logger_->debug("Cache expired for key: " + key_);
        entry_.reset();
    }
    logger_->debug("Cache miss for key: " + key_ + ", generating new LDIF");
    // The flag and the waiting list are set before the fetcher is called, so that a fetcher which
    // finishes at once still finds this search waiting.
    fetching_ = true;
    ++fetches_;
    waiting_.push_back(std::move(completion));
    // The strong reference keeps the cache alive until the fetch reports back. The start time
    // travels along because the expiry is counted from it.
    options_.fetcher([self = shared_from_this(), now](std::exception_ptr error, std::string ldif) {
        self->take_fetch_(now, std::move(error), std::move(ldif));
    });
}

void EntraLdifCache::take_fetch_(double started, std::exception_ptr error, std::string ldif) {
    // A failed fetch has no text to read, so it skips the worker and goes straight to the waiting
    // searches.
    if (error) return store_(started, std::move(error), nullptr);
    // The tree of a large snapshot takes a noticeable part of a second to
    // build, so it is built beside the loop; searches go on meanwhile, those
    // of this cache waiting for the result.
    auto text = std::make_shared<std::string>(std::move(ldif));
    BackgroundWork::run<std::shared_ptr<const EntraSnapshot>>(
        executor_,
        [reader = options_.reader, text] {
            auto made = std::make_shared<EntraSnapshot>();
            // The reader must run before the next line moves the text away, or it would be given
            // an emptied string.
            made->tree = reader(*text);
            made->ldif = std::move(*text);
            return std::shared_ptr<const EntraSnapshot>(std::move(made));
        },
        [self = shared_from_this(), started](std::exception_ptr error, std::shared_ptr<const EntraSnapshot> snapshot) {
            // a snapshot that cannot be read is a failed fetch: nothing is kept
            self->store_(started, std::move(error), std::move(snapshot));
        });
}

// With a fetch started at 1000 and finished at 1020, the entry expires at 1300 and so serves for
// 280 seconds. On an error no entry is set, and each waiting search receives that error.
void EntraLdifCache::store_(double started, std::exception_ptr error, std::shared_ptr<const EntraSnapshot> snapshot) {
    // the life is measured from before the fetch
    if (!error) entry_ = Entry{snapshot, started + TIME_TO_LIVE_SECONDS};
    // The flag is cleared and the list taken over before any completion runs, so a search made
    // from a completion meets the new entry or, after a failure, starts another fetch.
    fetching_ = false;
    std::vector<Completion> waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& completion : waiting) {
        boost::asio::post(executor_, [error, snapshot, completion = std::move(completion)] {
            completion(error, snapshot);
        });
    }
}

}  // namespace korvel
