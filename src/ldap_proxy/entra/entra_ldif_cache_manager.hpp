#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <string>

#include "ldap_proxy/entra/entra_ldif_cache.hpp"

namespace korvel {

/// The registry that makes every connection of every Entra-backed LDAP server
/// with the same tenant id and base DN share one snapshot cache. A cache is
/// made on first request and kept while the loop runs; it keeps the source
/// and logger of that first request. Loop thread only.
class EntraLdifCacheManager {
public:
    explicit EntraLdifCacheManager(boost::asio::any_io_executor executor);
    EntraLdifCacheManager(boost::asio::any_io_executor executor, EntraLdifCache::Options options);
    ~EntraLdifCacheManager();
    EntraLdifCacheManager(const EntraLdifCacheManager&) = delete;
    EntraLdifCacheManager& operator=(const EntraLdifCacheManager&) = delete;

    /// The manager of the event loop that runs `executor`'s context (one per
    /// process, as the process has one loop), made on first use.
    static EntraLdifCacheManager& of(const boost::asio::any_io_executor& executor);
    /// Gives the loop of `context` a new manager whose caches take `options`
    /// (tests and benchmarks); the former one's caches are dropped.
    static void replace(boost::asio::io_context& context, EntraLdifCache::Options options);

    /// The cache for the source's tenant id and base DN.
    std::shared_ptr<EntraLdifCache> get_cache(std::shared_ptr<const EntraAuthSourceConfig> source,
                                              const LoggerPtr& logger);

    std::size_t size() const { return caches_.size(); }

private:
    boost::asio::any_io_executor executor_;
    EntraLdifCache::Options options_;
    std::map<std::string, std::shared_ptr<EntraLdifCache>> caches_;
};

}  // namespace korvel
