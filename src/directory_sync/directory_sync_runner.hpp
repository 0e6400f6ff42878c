#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/model/directory_sync_config.hpp"
#include "directory_sync/directory_sync_user.hpp"
#include "directory_sync/user_attributes_map.hpp"
#include "logging/abstract_logger.hpp"

namespace korvel {

class KorvelClient;
class LdapSyncConnection;

namespace ldap {
struct Dn;
struct SearchResultEntry;
}  // namespace ldap

/// One directory synchronisation run: reads the users in scope from the
/// section's LDAP source page by page (paged results, PAGE_SIZE entries a
/// page) and uploads each page to the MFA service, then finalises the sync
/// so that the service creates, updates and removes its users and groups.
///
/// Blocking from start to end: run it on a worker thread, never on the event
/// loop. It shares nothing with other threads but the logger and the MFA
/// client (which are safe to share); `request_stop` may be called from any
/// thread. Each instance runs once at a time; `run` may be called again after
/// it has returned.
class DirectorySyncRunner {
public:
    /// Page size of the directory search, and so the largest upload batch.
    static constexpr std::size_t PAGE_SIZE = 100;
    /// The users in scope, before the group condition.
    static constexpr std::string_view USER_FILTER = "objectclass=person";
    static constexpr std::string_view STATUS_ACTIVE = "active";
    static constexpr std::string_view STATUS_DENIED = "denied";
    /// Read from Active Directory for the account-disabled flag.
    static constexpr std::string_view USER_ACCOUNT_CONTROL = "userAccountControl";

    DirectorySyncRunner(DirectorySyncConfig config, std::shared_ptr<const KorvelClient> client, LoggerPtr logger);
    ~DirectorySyncRunner();
    DirectorySyncRunner(const DirectorySyncRunner&) = delete;
    DirectorySyncRunner& operator=(const DirectorySyncRunner&) = delete;

    /// Performs one run. True when every step succeeded (per-user problems
    /// reported by the MFA service do not fail it); false after any failure,
    /// which has been logged. Never throws.
    bool run() noexcept;

    /// Asks a run in progress to stop: no further page is read or uploaded
    /// and the sync is not finalised; the run returns false without another
    /// log line. Stays in force for later runs. Any thread.
    void request_stop() noexcept;
    bool stop_requested() const noexcept { return stop_.load(); }

    const UserAttributesMap& attributes_map() const { return attributes_; }

    /// The attributes a run asks the directory for.
    std::vector<std::string> attributes_to_read() const;

    /// The search filter of a run: USER_FILTER alone, or with the groups
    /// condition "(|(A=G1)...(A=Gn))" on the groups attribute A, each group
    /// DN escaped as a filter value.
    std::string search_filter() const;
    static std::string search_filter(const std::string& groups_attribute, const std::vector<std::string>& group_dns);

    /// The name of a group: the value of the DN's first RDN of type cn (case
    /// ignored); absent for a DN without one.
    static std::optional<std::string> group_name(const ldap::Dn& dn);

    /// The names of the configured groups, in order (DNs without a cn give none).
    const std::vector<std::string>& group_names_to_keep() const { return group_names_to_keep_; }

    /// The record of one directory entry. Logs the warning for groups that
    /// cannot be read (the user is then sent without groups) and for an
    /// unreadable account-control value.
    DirectorySyncUser build_user(const ldap::SearchResultEntry& entry) const;

    /// Logs the answer to one upload of `batch`: the failed count, then one
    /// line per error and per warning. Throws UnexpectedApiResponseException
    /// when the answer lacks the counts or lists or has them of the wrong type.
    void log_upload_result(const nlohmann::json& result, const std::vector<DirectorySyncUser>& batch) const;

    /// The finalisation line from the finalisation answer (missing or null
    /// counts are 0). Throws UnexpectedApiResponseException for a count that
    /// is present but not a whole number of at least 0.
    static std::string finalization_summary(const nlohmann::json& result);

private:
    struct Progress;

    void run_steps_(Progress& progress);
    std::unique_ptr<LdapSyncConnection> open_directory_() const;
    void read_and_upload_(LdapSyncConnection& directory, const std::string& scid, Progress& progress);
    void upload_page_(const std::vector<ldap::SearchResultEntry>& entries, const std::string& scid,
                      Progress& progress);
    void check_not_stopped_() const;

    DirectorySyncConfig config_;
    std::shared_ptr<const KorvelClient> client_;
    LoggerPtr logger_;
    UserAttributesMap attributes_;
    std::vector<std::string> group_names_to_keep_;
    std::atomic<bool> stop_{false};
};

}  // namespace korvel
