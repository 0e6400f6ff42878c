/*
 * Keeps one cache manager per Asio execution context and hands out shared snapshot caches from it.
 * The manager lives in a service registered with the context: of() looks the service up and builds
 * the manager on first use, while replace() swaps in a fresh one. get_cache() then maps a source's
 * key to a cache, creating it on a miss. The service's mutex guards the manager pointer, not the
 * map of caches inside it.
 */
#include "ldap_proxy/entra/entra_ldif_cache_manager.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <mutex>

namespace korvel {
namespace asio = boost::asio;
namespace {

/// Holds the loop's manager, so that its caches and their timers go with the
/// loop's context rather than outliving it.
class ManagerService : public asio::execution_context::service {
public:
    using key_type = ManagerService;
    static inline asio::execution_context::id id;

    explicit ManagerService(asio::execution_context& context) : service(context) {}

    EntraLdifCacheManager& get(const asio::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        if (!manager_) manager_ = std::make_unique<EntraLdifCacheManager>(executor);
        return *manager_;
    }

    void replace(const asio::any_io_executor& executor, EntraLdifCache::Options options) {
        std::unique_ptr<EntraLdifCacheManager> old;
        // The lock is declared after old, so it is released before old is destroyed; the former
        // manager's destructor, which stops its caches, thus runs without the mutex held.
        std::lock_guard lock(mutex_);
        old = std::move(manager_);
        manager_ = std::make_unique<EntraLdifCacheManager>(executor, std::move(options));
    }

    // The context calls this while it is being destroyed, before it deletes its services, so the
    // caches are stopped while the context's other services still exist.
    void shutdown() override {
        std::lock_guard lock(mutex_);
        manager_.reset();
    }

private:
    std::mutex mutex_;
    std::unique_ptr<EntraLdifCacheManager> manager_;
};

}  // namespace

EntraLdifCacheManager::EntraLdifCacheManager(asio::any_io_executor executor, EntraLdifCache::Options options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

EntraLdifCacheManager::EntraLdifCacheManager(asio::any_io_executor executor)
    : EntraLdifCacheManager(std::move(executor), EntraLdifCache::Options{}) {}

EntraLdifCacheManager::~EntraLdifCacheManager() {
    // Callers may still hold shared pointers to these caches, so dropping the map alone would not
    // end them.
    for (auto& [key, cache] : caches_) cache->stop();
}

EntraLdifCacheManager& EntraLdifCacheManager::of(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<ManagerService>(context).get(executor);
}

void EntraLdifCacheManager::replace(asio::io_context& context, EntraLdifCache::Options options) {
    asio::use_service<ManagerService>(context).replace(context.get_executor(), std::move(options));
}

std::shared_ptr<EntraLdifCache> EntraLdifCacheManager::get_cache(std::shared_ptr<const EntraAuthSourceConfig> source,
                                                                 const LoggerPtr& logger) {
    // The key must be built before source is moved into create() below.
    const std::string key = generate_entra_ldif_cache_key(*source);
    const auto found = caches_.find(key);
    if (found != caches_.end()) {
        logger->debug("Reusing existing cache instance for key: " + key);
        return found->second;
    }
    auto cache = EntraLdifCache::create(executor_, std::move(source), logger, options_);
    caches_.emplace(key, cache);
    logger->debug("Created new shared cache instance for key: " + key);
    return cache;
}

}  // namespace korvel
