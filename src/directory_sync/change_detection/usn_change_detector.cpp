/*
 * Decides whether the directory changed by comparing update sequence numbers, cheapest test first.
 * A changed host or a missing watermark is settled from the arguments alone; otherwise a Session
 * is opened, the server's watermark is read, one changed user is searched for and, if configured,
 * tombstones are looked through. After construction the members are only read, except for the
 * atomic warning flag, so calls running at once share no other changing state of the detector.
 * Failures of the connection, the bind, the watermark read and the user search leave as
 * exceptions, while those of the tombstone check become part of the result.
 */
#include "directory_sync/change_detection/usn_change_detector.hpp"

#include <charconv>
#include <filesystem>
#include <limits>
#include <utility>

#include "exceptions/ldap_result_error.hpp"
#include "net/ascii_text.hpp"
#include "net/ca_cert_loader.hpp"
#include "net/ldap_sync_connection.hpp"
#include "net/tls_context_builders.hpp"

namespace korvel {
namespace {

namespace result_code = ldap::result_code;

// Without a default label a compiler can report an enumerator that is added later but not handled;
// until it is handled, such a value ends up as plain.
LdapTransport transport_of(TransportType type) {
    switch (type) {
        case TransportType::START_TLS: return LdapTransport::starttls;
        case TransportType::SSL: return LdapTransport::ssl;
        case TransportType::PLAIN: break;
    }
    return LdapTransport::plain;
}

/// "result code 49 (invalidCredentials): <diagnostic message>".
std::string describe(const ldap::LdapResult& result) {
    std::string text = "result code " + std::to_string(result.result_code);
    const auto name = LdapResultError::result_name(result.result_code);
    // A code without a known name is shown as the number alone.
    if (!name.empty()) text += " (" + std::string(name) + ")";
    if (!result.diagnostic_message.empty()) text += ": " + result.diagnostic_message;
    return text;
}

/// The first value of the attribute `name` (its exact name first, then any
/// case), or nothing when the entry lacks it or it has no value.
std::optional<std::string> attribute_text(const ldap::SearchResultEntry& entry, std::string_view name) {
    const ldap::PartialAttribute* found = nullptr;
    for (const auto& attribute : entry.attributes) {
        if (attribute.type == name) {
            found = &attribute;
            break;
        }
    }
    // The second pass runs only when no exact match exists, so an exact name wins even when a
    // differently cased one comes earlier in the entry.
    if (!found) {
        for (const auto& attribute : entry.attributes) {
            if (ascii_iequals(attribute.type, name)) {
                found = &attribute;
                break;
            }
        }
    }
    // An attribute can be present without values, and front() on an empty list is undefined, so
    // that case counts as absent. Further values are ignored.
    if (!found || found->vals.empty()) return std::nullopt;
    return found->vals.front();
}

/// (&(objectclass=person)(uSNChanged>=N)[(|(A=G1)...(A=Gn))])
ldap::Filter changed_users_filter(std::int64_t first_usn, const std::vector<std::string>& group_dns,
                                  const std::string& groups_attribute) {
    ldap::FilterAnd filter;
    filter.filters.push_back(ldap::EqualityMatch{"objectclass", UsnChangeDetector::USER_OBJECT_CLASS});
    // LDAP filters have "greater or equal" but no strict "greater", so the caller passes the
    // stored watermark plus one.
    filter.filters.push_back(ldap::GreaterOrEqual{"uSNChanged", std::to_string(first_usn)});
    // An OR without members is false by the LDAP rules. With no groups configured the part is
    // therefore left out, or the filter would match nobody.
    if (!group_dns.empty()) {
        ldap::FilterOr groups;
        // The filter is built as a structure and not parsed from text, so the DN goes in without
        // filter escaping.
        for (const auto& dn : group_dns) groups.filters.push_back(ldap::EqualityMatch{groups_attribute, dn});
        filter.filters.push_back(std::move(groups));
    }
    return filter;
}

// Accepts only text that is a number from start to end. "12345" gives 12345, while an empty text,
// " 12", "12a" and a number too large for 64 bits all throw, because a half-read watermark would
// make later comparisons wrong.
std::int64_t parse_usn(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        throw ChangeDetectionError("The directory's highestCommittedUSN is not a number: '" + text + "'");
    }
    return value;
}

}  // namespace

/// One connection, bound as the access user; unbound when it goes.
class UsnChangeDetector::Session {
public:
    explicit Session(const UsnChangeDetector& detector)
        : detector_(detector), connection_(detector.connection_options_()) {
        try {
            connection_.connect();
            const ldap::LdapResult bind = connection_.bind_simple(
                detector.access_user_dn_, detector.access_user_password_, detector.bind_timeout_);
            if (bind.result_code != result_code::SUCCESS) {
                throw LdapResultError(bind.result_code, "Could not bind to the host: " + detector.host_ +
                                                            ". Error was: " + describe(bind));
            }
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the unbind
            // has to happen here before the error goes on.
            close_();
            throw;
        }
    }

    ~Session() { close_(); }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// A search with the section's time limit; everything it returned.
    LdapSearchResult search(ldap::SearchRequest request, std::vector<ldap::Control> controls = {}) {
        return connection_.search(std::move(request), std::move(controls), detector_.search_timeout_);
    }

    /// The text of one attribute of the root DSE; nothing without an entry
    /// or without the attribute. An error result throws.
    std::optional<std::string> root_dse_attribute(const std::string& name) {
        ldap::SearchRequest request;
        request.base_object = "";
        // Base scope reads just the entry that the base object names, and since every entry has an
        // objectClass, the presence filter lets it through.
        request.scope = ldap::SearchScope::BaseObject;
        request.filter = ldap::Present{"objectClass"};
        request.attributes = {name};
        const LdapSearchResult found = search(std::move(request));
        if (found.result.result_code != result_code::SUCCESS) {
            throw LdapResultError(found.result.result_code,
                                  "Reading " + name + " from the rootDSE failed with " + describe(found.result));
        }
        if (found.entries.empty()) return std::nullopt;
        return attribute_text(found.entries.front(), name);
    }

    // A missing attribute is passed on as nothing, which check_for_changes treats as unknown and
    // not as an error; a value that is not a number throws.
    std::optional<std::int64_t> highest_committed_usn() {
        const auto text = root_dse_attribute("highestCommittedUSN");
        if (!text) return std::nullopt;
        return parse_usn(*text);
    }

private:
    // Runs in the destructor and in the constructor's handler. An exception getting out would end
    // the process in the first case and replace the bind error in the second, so it is swallowed.
    void close_() noexcept {
        try {
            connection_.unbind();
        } catch (...) {
            // the connection is gone either way
        }
    }

    // A reference, so the detector must outlive the session; each session lives within one call of
    // the detector.
    const UsnChangeDetector& detector_;
    LdapSyncConnection connection_;
};

UsnChangeDetector::UsnChangeDetector(const DirectorySyncConfig& config, LoggerPtr logger)
    : logger_(std::move(logger)) {
    // The section must have an auth source, since it is dereferenced here.
    const LdapAuthSourceConfig& source = *config.auth_source;
    host_ = source.host.value_or("");
    port_ = static_cast<std::uint16_t>(source.port.value_or(389));
    transport_ = transport_of(source.transport_type);
    access_user_dn_ = source.access_user_dn;
    access_user_password_ = source.access_user_password;
    search_dn_ = source.search_dn;
    group_dns_ = config.group_dns;
    groups_attribute_ = config.groups_attribute;
    detect_deletes_ = config.change_detection.detect_deletes;
    // Both timeouts are configured in seconds and widen to milliseconds without loss: 5 becomes
    // 5000 ms.
    bind_timeout_ = std::chrono::seconds(source.timeout);
    search_timeout_ = std::chrono::seconds(config.timeout);
    tls_verify_hostname_ = source.tls_verify_hostname;
    client_cert_path_ = source.client_cert_path;
    client_pkey_path_ = source.client_pkey_path;
    client_pkey_password_ = source.client_pkey_password;
    client_p12_path_ = source.client_p12_path;
    client_p12_password_ = source.client_p12_password;
    if (transport_ != LdapTransport::plain) {
        // With an error code, is_directory answers false for a path it cannot examine instead of
        // throwing, so the detector is still built, with an empty certificate list.
        std::error_code ec;
        if (std::filesystem::is_directory(source.ca_certs_dir_path, ec)) {
            ca_certs_ = load_certs_from_directory(source.ca_certs_dir_path, *logger_);
        } else {
            logger_->warning("CA certs directory does not exist under the path: " + source.ca_certs_dir_path +
                             ". They will be omitted in SSL/TLS communication.");
        }
    }
}

LdapConnection::Options UsnChangeDetector::connection_options_() const {
    LdapConnection::Options options;
    options.host = host_;
    options.port = port_;
    options.transport = transport_;
    options.connect_timeout = bind_timeout_;
    // A plain connection leaves tls unset. The others get a new context for each session, made
    // from the certificates that the constructor loaded once.
    if (transport_ != LdapTransport::plain) {
        options.tls = tls_verify_hostname_
                          ? build_client_ssl_context_with_hostname_verification(
                                *tls_verify_hostname_, ca_certs_, client_cert_path_, client_pkey_path_,
                                client_pkey_password_, client_p12_path_, client_p12_password_)
                          : build_client_ssl_context_without_hostname_verification(ca_certs_);
        // identity files are read now, so that a bad one fails this call
        options.tls->ssl_context();
    }
    return options;
}

std::optional<std::int64_t> UsnChangeDetector::read_highest_committed_usn() {
    Session session(*this);
    return session.highest_committed_usn();
}

ChangeCheckResult UsnChangeDetector::check_for_changes(std::optional<std::int64_t> stored_usn,
                                                       const std::optional<std::string>& stored_host) {
    ChangeCheckResult result;
    // Each domain controller counts its own sequence numbers, so a watermark from another host
    // says nothing about this one. The comparison is exact: a host name that differs only in case
    // counts as changed. Without a stored host the test is skipped.
    if (stored_host && *stored_host != host_) {
        result.changed = true;
        result.reason = "host_changed";
        return result;
    }
    // There is nothing to compare with yet. current_usn is not filled in on this path, so a first
    // watermark has to come from read_highest_committed_usn.
    if (!stored_usn) {
        result.changed = true;
        result.reason = "baseline";
        return result;
    }

    Session session(*this);
    // Read before the searches on purpose: a change committed while they run gets a number above
    // this one, so a caller that stores it finds the change at the next poll. Reading it
    // afterwards could skip over such a change.
    result.current_usn = session.highest_committed_usn();
    // With 1000 stored, a server at 1000 or lower ends the check here, while 1001 goes on to the
    // searches. An unknown server watermark goes on as well and leaves the decision to them.
    if (result.current_usn && *result.current_usn <= *stored_usn) return result;
    // nothing can lie above the largest watermark
    if (*stored_usn == std::numeric_limits<std::int64_t>::max()) return result;
    // Cannot overflow, because the largest value has just been ruled out. A stored 1000 makes the
    // searches start at 1001.
    const std::int64_t first_usn = *stored_usn + 1;

    ldap::SearchRequest users;
    users.base_object = search_dn_;
    users.scope = ldap::SearchScope::WholeSubtree;
    // One match proves a change, so there is no need to have the server send more.
    users.size_limit = 1;
    users.filter = changed_users_filter(first_usn, group_dns_, groups_attribute_);
    users.attributes = {"uSNChanged"};
    const LdapSearchResult changed = session.search(std::move(users));
    // the size limit of one normally ends this search early
    if (changed.result.result_code != result_code::SUCCESS &&
        changed.result.result_code != result_code::SIZE_LIMIT_EXCEEDED) {
        throw LdapResultError(changed.result.result_code,
                              "The search for changed users below " + search_dn_ + " failed with " +
                                  describe(changed.result));
    }
    // The decision rests on the entries and not on the code, since sizeLimitExceeded comes with
    // the entry found before the limit.
    if (!changed.entries.empty()) {
        result.changed = true;
        result.reason = "modify";
        return result;
    }

    if (detect_deletes_) {
        const DeleteCheck deletes = check_deletes_(session, first_usn);
        if (deletes.deleted) {
            result.changed = true;
            result.reason = "delete";
            return result;
        }
        if (deletes.unavailable) {
            result.delete_detection_unavailable = true;
            warn_delete_detection_unavailable_(*deletes.unavailable);
        }
    }
    // Changes to other kinds of objects raise the server's watermark too. They end here without a
    // reason, but with current_usn filled in.
    return result;
}

// Has three outcomes: deleted, unavailable with the cause, or neither, which means that the
// tombstones were read and none counted. Exceptions, a lost connection included, become the cause,
// so that the finished user search keeps its result.
UsnChangeDetector::DeleteCheck UsnChangeDetector::check_deletes_(Session& session, std::int64_t first_usn) const {
    DeleteCheck check;
    try {
        const auto naming_context = session.root_dse_attribute("defaultNamingContext");
        if (!naming_context || naming_context->empty()) {
            check.unavailable = "Could not read defaultNamingContext from rootDSE.";
            return check;
        }
        ldap::SearchRequest tombstones;
        tombstones.base_object = "CN=Deleted Objects," + *naming_context;
        tombstones.scope = ldap::SearchScope::WholeSubtree;
        tombstones.size_limit = DELETED_OBJECTS_SIZE_LIMIT;
        // Groups are not part of this filter, so the deletion of a user outside the configured
        // groups also counts as a change.
        tombstones.filter = ldap::FilterAnd{{ldap::EqualityMatch{"isDeleted", "TRUE"},
                                             ldap::EqualityMatch{"objectclass", USER_OBJECT_CLASS},
                                             ldap::GreaterOrEqual{"uSNChanged", std::to_string(first_usn)}}};
        tombstones.attributes = {"uSNChanged", "lastKnownParent", "distinguishedName"};
        // The control is marked critical, so a server that does not support it must refuse the
        // search. Were it optional, the server could ignore it and return no tombstones, which
        // would look like "nothing deleted".
        const LdapSearchResult found =
            session.search(std::move(tombstones), {ldap::Control{SHOW_DELETED_CONTROL_OID, true, std::nullopt}});
        // more than the size limit of tombstones: those returned are still looked at
        if (found.result.result_code != result_code::SUCCESS &&
            found.result.result_code != result_code::SIZE_LIMIT_EXCEEDED) {
            check.unavailable = describe(found.result);
            return check;
        }
        for (const auto& entry : found.entries) {
            // The tombstone itself sits in CN=Deleted Objects, so its own DN no longer shows where
            // the user was; lastKnownParent does. A tombstone without it is passed over.
            const auto parent = attribute_text(entry, "lastKnownParent");
            if (parent && is_dn_under_base(*parent, search_dn_)) {
                check.deleted = true;
                return check;
            }
        }
    } catch (const std::exception& e) {
        check.unavailable = e.what();
    }
    return check;
}

void UsnChangeDetector::warn_delete_detection_unavailable_(const std::string& detail) {
    // exchange sets the flag and returns its old value in one step, so of two threads arriving
    // together just one logs. The flag is not reset, which limits the warning to one for each
    // detector.
    if (warned_delete_detection_unavailable_.exchange(true)) return;
    logger_->warning("AD delete detection is unavailable (" + detail +
                     "). Modifications will still be detected; deletions will rely on the scheduled full sync. "
                     "Grant the sync account read/list rights on CN=Deleted Objects if delete polling is required.");
}

bool UsnChangeDetector::is_dn_under_base(std::string_view dn, std::string_view base) {
    if (dn.empty() || base.empty()) return false;
    auto normal = [](std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (const char c : text) {
            // Dropping spaces makes "DC=example, DC=com" equal to "dc=example,dc=com", but it also
            // makes "OU=Sales North" equal to "OU=SalesNorth".
            if (c != ' ') out.push_back(ascii_lower(c));
        }
        return out;
    };
    const std::string d = normal(dn);
    const std::string b = normal(base);
    if (d == b) return true;
    // The comma test makes the match fall on a whole name component. For "dc=example,dc=com" under
    // "dc=com" the position is 17 - 6 - 1 = 10, which holds the comma; "xdc=com" has an "x" there
    // and fails. The size test comes first so that the index cannot wrap below zero.
    return d.size() > b.size() && d.ends_with(b) && d[d.size() - b.size() - 1] == ',';
}

}  // namespace korvel
