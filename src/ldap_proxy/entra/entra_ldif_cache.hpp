#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/entra_auth_source_config.hpp"
#include "ldap_proxy/entra/entra_snapshot.hpp"
#include "logging/abstract_logger.hpp"

namespace korvel {

/// The snapshot of one tenant and base DN, kept for 300 seconds from the
/// start of the fetch that made it and shared by every search of every
/// connection. A miss starts one fetch; searches that arrive while it runs
/// wait for its result instead of starting their own. A failed fetch leaves
/// nothing behind, so the next search fetches again. The tree of a snapshot
/// is read once, when it arrives, on the loop's background worker: a text
/// that cannot be read fails the fetch. Loop thread only, except `Reader`,
/// which runs on the worker and must touch nothing but the text it is given.
class EntraLdifCache : public EntraSnapshotSource, public std::enable_shared_from_this<EntraLdifCache> {
public:
    /// Wall-clock seconds since the epoch.
    using Clock = std::function<double()>;
    /// Runs one fetch and hands over the LDIF text or the error.
    using Fetcher = std::function<void(std::function<void(std::exception_ptr, std::string)>)>;
    /// Reads a text into its tree; throws when it cannot.
    using Reader = std::function<std::shared_ptr<const ldap::DirectoryTree>(std::string_view)>;

    static constexpr double TIME_TO_LIVE_SECONDS = 300;
    static constexpr std::chrono::seconds CLEANUP_PERIOD{60};

    struct Options {
        /// Default: the system clock.
        Clock clock;
        /// Default: one Graph export (EntraToLDIF) of the source.
        Fetcher fetcher;
        /// Default: DirectoryTree::from_ldif.
        Reader reader;
        /// Whether the periodic cleanup runs (tests drive `remove_expired` themselves).
        bool periodic_cleanup = true;
    };

    /// Starts the periodic cleanup, the first run 60 s from now.
    static std::shared_ptr<EntraLdifCache> create(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<const EntraAuthSourceConfig> source,
                                                  LoggerPtr logger, Options options);
    static std::shared_ptr<EntraLdifCache> create(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<const EntraAuthSourceConfig> source,
                                                  LoggerPtr logger);
    ~EntraLdifCache() override;

    void async_get_snapshot(Completion completion) override;

    /// Drops an entry whose expiry has passed (the cleanup's work).
    void remove_expired();
    /// Stops the periodic cleanup (the loop is stopping).
    void stop();

    const std::string& key() const { return key_; }
    const EntraAuthSourceConfig& source() const { return *source_; }
    /// Whether a snapshot is held (fresh or expired but not yet dropped).
    bool holds_snapshot() const { return entry_.has_value(); }
    /// Fetches started so far.
    std::size_t fetches() const { return fetches_; }

private:
    struct Entry {
        std::shared_ptr<const EntraSnapshot> snapshot;
        double expiry = 0;
    };

    EntraLdifCache(boost::asio::any_io_executor executor, std::shared_ptr<const EntraAuthSourceConfig> source,
                   LoggerPtr logger, Options options);
    void schedule_cleanup_();
    /// Reads a fetched text into its tree on the background worker.
    void take_fetch_(double started, std::exception_ptr error, std::string ldif);
    /// Keeps a read snapshot and hands the result to the waiting searches.
    void store_(double started, std::exception_ptr error, std::shared_ptr<const EntraSnapshot> snapshot);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<const EntraAuthSourceConfig> source_;
    LoggerPtr logger_;
    Options options_;
    std::string key_;
    std::optional<Entry> entry_;
    /// Searches waiting for the fetch in progress; empty when none runs.
    std::vector<Completion> waiting_;
    bool fetching_ = false;
    std::size_t fetches_ = 0;
    boost::asio::steady_timer cleanup_timer_;
};

/// tenant id + ":" + base DN, both as configured.
std::string generate_entra_ldif_cache_key(const EntraAuthSourceConfig& source);

}  // namespace korvel
