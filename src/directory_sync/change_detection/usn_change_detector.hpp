#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/directory_sync_config.hpp"
#include "directory_sync/change_detection/abstract_change_detector.hpp"
#include "exceptions/base_error.hpp"
#include "logging/abstract_logger.hpp"
#include "net/ldap_connection.hpp"
#include "net/openssl_handles.hpp"

namespace korvel {

/// A directory answer that change detection cannot use (a watermark that is
/// not a number).
KORVEL_DECLARE_ERROR(ChangeDetectionError, BaseError);

/// Finds out whether Active Directory changed in a way that matters to the
/// directory sync, through update sequence numbers: the root DSE's
/// highestCommittedUSN, the uSNChanged of users in scope and the tombstones
/// of deleted users in CN=Deleted Objects (read with the Show Deleted
/// control).
///
/// Every call opens its own connection to the directory sync's LDAP source
/// (LDAPS, or a StartTLS upgrade on the plain port, with the source's TLS
/// settings), binds as the access user, and unbinds at the end. The
/// source's `timeout` limits the connection and the bind; the directory
/// sync section's `timeout` limits each search. Calls may run on two worker
/// threads at once.
class UsnChangeDetector : public AbstractChangeDetector {
public:
    static constexpr const char* SHOW_DELETED_CONTROL_OID = "1.2.840.113556.1.4.417";
    /// Most tombstones one delete check reads.
    static constexpr std::int32_t DELETED_OBJECTS_SIZE_LIMIT = 50;
    static constexpr const char* USER_OBJECT_CLASS = "person";

    /// Reads the CA certificates of a TLS source now (a missing directory is
    /// logged once here).
    UsnChangeDetector(const DirectorySyncConfig& config, LoggerPtr logger);

    /// In order: a stored host other than the configured one gives
    /// "host_changed" and no stored watermark gives "baseline", both without
    /// connecting; a server watermark not above the stored one gives no
    /// change; a user in scope with a uSNChanged above the stored watermark
    /// gives "modify"; with `detect_deletes`, a tombstone above it whose
    /// last known parent lies under the search base gives "delete". A watermark
    /// read or user search that the directory answers with an error result
    /// (other than sizeLimitExceeded) throws LdapResultError. The delete
    /// check never throws: when it cannot be made, the result says so and
    /// the first such poll logs a warning.
    ChangeCheckResult check_for_changes(std::optional<std::int64_t> stored_usn,
                                        const std::optional<std::string>& stored_host) override;

    std::optional<std::int64_t> read_highest_committed_usn() override;

    /// Whether `dn` is `base` or lies below it, compared without regard to
    /// ASCII case and with every space removed. False when either is empty.
    static bool is_dn_under_base(std::string_view dn, std::string_view base);

private:
    class Session;
    struct DeleteCheck {
        bool deleted = false;
        std::optional<std::string> unavailable;
    };

    LdapConnection::Options connection_options_() const;
    DeleteCheck check_deletes_(Session& session, std::int64_t first_usn) const;
    void warn_delete_detection_unavailable_(const std::string& detail);

    std::string host_;
    std::uint16_t port_ = 389;
    LdapTransport transport_ = LdapTransport::plain;
    std::string access_user_dn_;
    std::string access_user_password_;
    std::string search_dn_;
    std::vector<std::string> group_dns_;
    std::string groups_attribute_;
    bool detect_deletes_ = true;
    std::chrono::milliseconds bind_timeout_;
    std::chrono::milliseconds search_timeout_;
    CaCertList ca_certs_;
    std::optional<std::string> tls_verify_hostname_;
    std::optional<std::string> client_cert_path_;
    std::optional<std::string> client_pkey_path_;
    std::optional<std::string> client_pkey_password_;
    std::optional<std::string> client_p12_path_;
    std::optional<std::string> client_p12_password_;
    LoggerPtr logger_;
    std::atomic<bool> warned_delete_detection_unavailable_{false};
};

}  // namespace korvel
