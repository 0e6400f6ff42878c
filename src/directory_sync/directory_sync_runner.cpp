/*
 * Carries out one sync run: it registers the run with the Korvel API, reads the users from the
 * directory page by page, uploads each page before asking for the next, and finalizes. run keeps
 * exceptions from getting out and turns them into log lines, while run_steps_ keeps the order of
 * the steps. read_and_upload_ hands each page to upload_page_, where build_user makes the records.
 * The scid from sync_init ties the API calls of a run together, and one Progress object carries
 * counts and flags through the steps. A stop request takes effect between steps, not inside them.
 */
#include "directory_sync/directory_sync_runner.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "auth/clients/korvel_client.hpp"
#include "constants/string_enum.hpp"
#include "exceptions/connection_failure.hpp"
#include "exceptions/korvel_exception.hpp"
#include "exceptions/ldap_result_error.hpp"
#include "net/ascii_text.hpp"
#include "net/ca_cert_loader.hpp"
#include "net/ldap_sync_connection.hpp"
#include "net/tls_context_builders.hpp"
#include "proto/ldap/ber_error.hpp"
#include "proto/ldap/dn.hpp"
#include "proto/ldap/filter.hpp"
#include "proto/ldap/ldap_message.hpp"
#include "proto/ldap/paged_results_control.hpp"
#include "text/utf8.hpp"

namespace korvel {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* UNEXPECTED_SYNC_ANSWER =
    "Got an unexpected response from Korvel API during AD sync. Cannot proceed.";

/// The account-disabled flag of userAccountControl.
constexpr std::int64_t ACCOUNT_DISABLED = 2;

/// Empty pages in a row (each with a cookie to go on) after which the
/// directory is taken to be stuck.
constexpr int MAX_EMPTY_PAGES_IN_A_ROW = 100;

/// A run that stopped because it was asked to; it logs nothing more.
struct StopRequested {};

// Callers rely on this not returning: after a failed check they go on to dereference the iterator
// they have just tested.
[[noreturn]] void raise_unexpected_answer() { throw UnexpectedApiResponseException(UNEXPECTED_SYNC_ANSWER); }

/// The values of `name` in `entry` (its type compared ignoring case); null
/// when the entry lacks it.
const std::vector<std::string>* values_of(const ldap::SearchResultEntry& entry, std::string_view name) {
    // An empty name matches nothing. The pointer returned below leads into the entry, so it is
    // valid only while the entry lives, and for an attribute present without values it leads to an
    // empty list, so callers test for null and for empty.
    if (name.empty()) return nullptr;
    for (const auto& attribute : entry.attributes) {
        if (ascii_iequals(attribute.type, name)) return &attribute.vals;
    }
    return nullptr;
}

/// A directory value as text; bytes that are not UTF-8 become U+FFFD so
/// that the record can always be written as JSON.
std::string as_text(const std::string& value) { return decode_utf8_lossy(value); }

/// An attribute as a record value: null, the one value, or all values.
DirectorySyncUser::Value attribute_value(const ldap::SearchResultEntry& entry, std::string_view name) {
    const auto* values = values_of(entry, name);
    if (values == nullptr || values->empty()) return nullptr;
    if (values->size() == 1) return as_text(values->front());
    DirectorySyncUser::Value all = DirectorySyncUser::Value::array();
    for (const auto& value : *values) all.push_back(as_text(value));
    return all;
}

/// A record value as it appears in a log line: text as it is, other values
/// as JSON text.
template <class J>
std::string value_text(const J& value) {
    if (value.is_string()) return value.template get<std::string>();
    // By default dump throws on text that is not valid UTF-8; with the replace handler a log line
    // can be made from such a value too.
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

std::string bind_result_text(const ldap::LdapResult& result) {
    std::string name(LdapResultError::result_name(result.result_code));
    return "result: " + std::to_string(result.result_code) + ", description: " + (name.empty() ? "unknown" : name) +
           ", message: " + result.diagnostic_message;
}

LdapTransport transport_of(TransportType type) {
    switch (type) {
        case TransportType::START_TLS:
            return LdapTransport::starttls;
        case TransportType::SSL:
            return LdapTransport::ssl;
        case TransportType::PLAIN:
            break;
    }
    return LdapTransport::plain;
}

/// The client TLS context for the source, checked by the rules of the LDAP
/// source's own connection; identity files are read now.
std::shared_ptr<TlsContext> tls_context_for(const LdapAuthSourceConfig& source, AbstractLogger& logger) {
    CaCertList ca_certs;
    std::error_code ec;
    // A missing or unreadable directory does not end the run, which goes on with an empty list.
    // The certificates are read anew for each connection, so a changed directory takes effect at
    // the next run.
    if (std::filesystem::is_directory(source.ca_certs_dir_path, ec)) {
        ca_certs = load_certs_from_directory(source.ca_certs_dir_path, logger);
    } else {
        logger.warning("CA certs directory does not exist under the path: " + source.ca_certs_dir_path +
                       ". They will be omitted in SSL/TLS communication.");
    }
    std::shared_ptr<TlsContext> context =
        source.tls_verify_hostname
            ? build_client_ssl_context_with_hostname_verification(
                  *source.tls_verify_hostname, ca_certs, source.client_cert_path, source.client_pkey_path,
                  source.client_pkey_password, source.client_p12_path, source.client_p12_password)
            : build_client_ssl_context_without_hostname_verification(ca_certs);
    context->ssl_context();
    return context;
}

// Zero and negative settings become one second, so no step gets a limit that has already run out:
// 30 gives 30000 ms, while 0 and -5 give 1000 ms.
std::chrono::milliseconds seconds_limit(std::int64_t seconds) {
    return std::chrono::seconds(seconds > 0 ? seconds : 1);
}

/// A whole number of at least 0 from a count member of an answer.
bool is_count(const Json& value) {
    // The JSON library keeps parsed numbers without a sign as unsigned, so the second test matters
    // for signed values. Fractions such as 3.0, booleans and text are not counts.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

/// The counts of a finalisation answer: a missing or null count is 0.
std::string count_text(const Json& result, const char* name) {
    const auto it = result.find(name);
    if (it == result.end() || it->is_null()) return "0";
    // A count that is present but of another kind means a broken answer and not zero: 12 gives
    // "12" and a missing member "0", while -1 or the text "12" throws.
    if (!is_count(*it)) raise_unexpected_answer();
    return it->dump();
}

/// One element of "errors" or "warnings": the line for the user it names,
/// or absent when its key names no user of the batch.
std::optional<std::string> user_problem_text(const Json& element, const std::vector<DirectorySyncUser>& batch,
                                             bool is_error) {
    if (!element.is_object()) raise_unexpected_answer();
    const auto key = element.find("key");
    const auto messages = element.find("messages");
    if (key == element.end() || !key->is_number_integer()) raise_unexpected_answer();
    if (messages == element.end() || !messages->is_object()) raise_unexpected_answer();
    // Signed and unsigned keys are compared each in their own type, so that -1 does not turn into
    // a huge index and a huge unsigned key does not turn negative. For a batch of three, 0 to 2
    // are accepted, while 3 and -1 give no line.
    if (key->is_number_unsigned() ? key->get<std::uint64_t>() >= batch.size()
                                  : (key->get<std::int64_t>() < 0 ||
                                     static_cast<std::uint64_t>(key->get<std::int64_t>()) >= batch.size()))
        return std::nullopt;
    // The key is a position in the uploaded list, so the batch passed in must hold the same users
    // in the same order as the upload.
    const DirectorySyncUser& user = batch[key->get<std::size_t>()];
    std::string text = is_error ? "Failed to sync user " + value_text(user.username) + ":"
                                : "User " + value_text(user.username) + " synced with warnings:";
    for (const auto& [field, message] : messages->items()) {
        text += "\n\t *** ";
        const std::string message_text = value_text(message);
        // The refused value is shown beside the message when the record has one under that field
        // name; otherwise the message stands alone.
        if (const auto value = user.member(field)) {
            text += "Invalid value: " + value_text(*value) + " for field `" + field + "`. Error was: " + message_text +
                    ".";
        } else {
            text += "Error was: " + message_text + ".";
        }
    }
    return text;
}

// An exception_ptr does not show its type, so the exception is thrown again and caught by type.
// The pointer must not be null.
bool is_connection_failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ConnectionFailure&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

/// What a run has done so far, for its log lines and failure handling.
struct DirectorySyncRunner::Progress {
    /// The connection to the directory is being opened.
    bool connecting = false;
    /// Pages that held entries.
    std::size_t pages = 0;
    // Set by a full first page and kept for the rest of the run, so that later, shorter pages
    // still get their batch line.
    bool in_batches = false;
    // Users left out as disabled, summed over all pages for one log line after reading.
    std::size_t excluded = 0;
};

DirectorySyncRunner::DirectorySyncRunner(DirectorySyncConfig config, std::shared_ptr<const KorvelClient> client,
                                         LoggerPtr logger)
    : config_(std::move(config)),
      client_(std::move(client)),
      logger_(std::move(logger)),
      attributes_(UserAttributesMap::from_config(config_)) {
    // attributes_ above is made from the member config_, because the parameter has been moved from
    // by then; config_ must therefore stay declared before attributes_. Here the cn of each
    // configured group is collected for build_user. A DN that cannot be parsed or has no cn adds
    // no name, though the search filter still uses it as written.
    for (const auto& text : config_.group_dns) {
        const auto dn = ldap::try_parse_dn(text);
        if (!dn) continue;
        if (auto name = group_name(*dn)) group_names_to_keep_.push_back(std::move(*name));
    }
}

DirectorySyncRunner::~DirectorySyncRunner() = default;

// Only sets a flag: a search or API call in progress is not interrupted, and the run ends at its
// next check. A run does not clear the flag, so a later run of the same runner stops at once too.
void DirectorySyncRunner::request_stop() noexcept { stop_.store(true); }

// Leaves the run by an exception, which unwinds all steps and closes the directory connection on
// the way. run turns it into a plain false.
void DirectorySyncRunner::check_not_stopped_() const {
    if (stop_.load()) throw StopRequested{};
}

std::vector<std::string> DirectorySyncRunner::attributes_to_read() const {
    std::vector<std::string> names = attributes_.attribute_names();
    // build_user derives the status from userAccountControl, and a search that names its
    // attributes gets only those, so it has to be requested even when no record field uses it. The
    // comparison ignores case so that it is not requested twice.
    if (config_.source_type == DirectorySyncSourceType::AD) {
        const bool known = std::any_of(names.begin(), names.end(), [](const std::string& name) {
            return ascii_iequals(name, USER_ACCOUNT_CONTROL);
        });
        if (!known) names.emplace_back(USER_ACCOUNT_CONTROL);
    }
    return names;
}

std::string DirectorySyncRunner::search_filter() const {
    return search_filter(config_.groups_attribute, config_.group_dns);
}

std::string DirectorySyncRunner::search_filter(const std::string& groups_attribute,
                                               const std::vector<std::string>& group_dns) {
    // USER_FILTER is written without its outer parentheses, which are added here.
    const std::string users = "(" + std::string(USER_FILTER) + ")";
    if (group_dns.empty()) return users;
    std::string groups = "(|";
    // A parenthesis, star or backslash inside a DN would change the meaning of the filter, which
    // read_and_upload_ parses from this text, so the value is escaped. For the attribute memberOf
    // and one group CN=A,DC=x the part reads (|(memberOf=CN=A,DC=x)).
    for (const auto& dn : group_dns) groups += "(" + groups_attribute + "=" + ldap::escape_filter_value(dn) + ")";
    groups += ")";
    return "(&" + users + groups + ")";
}

// Takes the first cn from the left, even when it is not in the first component:
// "CN=Admins,OU=Groups,DC=x" gives "Admins", and "OU=Groups,DC=x" gives nothing.
std::optional<std::string> DirectorySyncRunner::group_name(const ldap::Dn& dn) {
    for (const auto& rdn : dn.rdns) {
        for (const auto& pair : rdn.attributes) {
            if (ascii_iequals(pair.type, "cn")) return pair.value;
        }
    }
    return std::nullopt;
}

// Makes a record of every entry, disabled accounts included; they only get another status, and
// upload_page_ decides whether to leave them out.
DirectorySyncUser DirectorySyncRunner::build_user(const ldap::SearchResultEntry& entry) const {
    DirectorySyncUser user;
    user.username = attribute_value(entry, attributes_.username);
    user.name = attribute_value(entry, attributes_.name);
    user.email = attribute_value(entry, attributes_.email);
    // A field whose import is turned off becomes null, the same value as for an attribute that the
    // entry lacks.
    user.phone = config_.import_phones ? attribute_value(entry, attributes_.phone) : DirectorySyncUser::Value();
    user.notes = config_.import_notes ? attribute_value(entry, attributes_.notes) : DirectorySyncUser::Value();

    if (config_.import_groups) {
        // parse_dn throws on a malformed DN. One bad value clears the groups collected so far, so
        // a user is sent with the full list or with none, never with part of it.
        try {
            const auto* values = values_of(entry, attributes_.groups);
            for (const auto& text : values ? *values : std::vector<std::string>{}) {
                auto name = group_name(ldap::parse_dn(text));
                if (!name) continue;
                // With no names to keep, every group is kept. Only the cn is compared, so two
                // groups with the same cn in different branches are not told apart.
                const bool kept =
                    group_names_to_keep_.empty() ||
                    std::any_of(group_names_to_keep_.begin(), group_names_to_keep_.end(),
                                [&name](const std::string& wanted) { return ascii_iequals(wanted, *name); });
                if (kept) user.groups.push_back(as_text(*name));
            }
        } catch (const std::exception& e) {
            logger_->warning("Failed to get group names for user: " + value_text(user.username) +
                             ". User will be imported without groups. Error was: " + render_error(e));
            user.groups.clear();
        }
    }

    user.status = std::string(STATUS_ACTIVE);
    if (config_.source_type == DirectorySyncSourceType::AD) {
        if (const auto* values = values_of(entry, USER_ACCOUNT_CONTROL); values && !values->empty()) {
            std::int64_t flags = 0;
            const std::string& text = values->front();
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), flags);
            // The whole text must be a number and there must be just one value: "512 " and "0x200"
            // both leave characters over and count as unreadable. In the flag test below, 514 is
            // 512 + 2 and gives denied, while 512 alone stays active.
            if (ec != std::errc() || end != text.data() + text.size() || values->size() != 1) {
                // an account whose state cannot be read is not let in
                logger_->warning("Invalid userAccountControl value of user: " + value_text(user.username) +
                                 ". The user will be synced as disabled.");
                user.status = std::string(STATUS_DENIED);
            } else if ((flags & ACCOUNT_DISABLED) != 0) {
                user.status = std::string(STATUS_DENIED);
            }
        }
    }

    for (std::size_t i = 0; i < attributes_.aliases.size(); ++i) {
        if (attributes_.aliases[i].empty()) continue;
        // The number is the position in the configuration, and empty slots are counted: when only
        // the second alias is configured, the record holds one alias with number 2.
        user.aliases.push_back({static_cast<int>(i + 1), attribute_value(entry, attributes_.aliases[i])});
    }
    return user;
}

// Expects the batch that the answer belongs to, because the problems name users by position. An
// element whose key names no user is left out of the log, whereas a malformed one rejects the
// whole answer.
void DirectorySyncRunner::log_upload_result(const Json& result, const std::vector<DirectorySyncUser>& batch) const {
    if (!result.is_object()) raise_unexpected_answer();
    const auto failed = result.find("failedUsersCount");
    const auto errors = result.find("errors");
    const auto warnings = result.find("warnings");
    // All three members are required here, unlike the finalization counts, where a missing one is
    // read as zero.
    if (failed == result.end() || !is_count(*failed)) raise_unexpected_answer();
    if (errors == result.end() || !errors->is_array()) raise_unexpected_answer();
    if (warnings == result.end() || !warnings->is_array()) raise_unexpected_answer();
    // every element is checked before anything is logged
    std::vector<std::pair<LogLevel, std::string>> lines;
    for (const auto& element : *errors) {
        if (auto text = user_problem_text(element, batch, true)) lines.emplace_back(LogLevel::ERROR, std::move(*text));
    }
    for (const auto& element : *warnings) {
        if (auto text = user_problem_text(element, batch, false))
            lines.emplace_back(LogLevel::WARNING, std::move(*text));
    }
    // The total is the API's own count and not the number of lines that follow, so the two can
    // differ.
    if (*failed != 0) logger_->error("Failed to sync " + failed->dump() + " users.");
    for (const auto& [level, text] : lines) logger_->log(level, text);
}

// Made before the success line is logged, so an answer with an unusable count makes the run end as
// failed.
std::string DirectorySyncRunner::finalization_summary(const Json& result) {
    if (!result.is_object()) raise_unexpected_answer();
    return "Users created: " + count_text(result, "createdUsersCount") +
           ", updated: " + count_text(result, "updatedUsersCount") +
           ", failed: " + count_text(result, "failedUsersCount") +
           ", removed: " + count_text(result, "removedUsersCount") +
           ". Groups created: " + count_text(result, "createdGroupsCount") +
           ", updated: " + count_text(result, "updatedGroupsCount") +
           ", removed: " + count_text(result, "removedGroupsCount") + ".";
}

bool DirectorySyncRunner::run() noexcept {
    Progress progress;
    try {
        // Two levels are needed because an exception thrown inside a handler is not caught by the
        // handlers beside it. Without the outer one, a logger that throws would end the process
        // through noexcept.
        try {
            run_steps_(progress);
            return true;
        } catch (const StopRequested&) {
            // A stop gives false just as a failure does; the result alone does not tell them
            // apart.
            return false;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // connecting is true only while open_directory_ runs and stays set when that throws. A
            // ConnectionFailure from an API call or a later search therefore gets the general line
            // with its details.
            if (progress.connecting && is_connection_failure(error)) {
                logger_->error("Failed to connect to the LDAP server. Make sure it is running and try again.");
            } else {
                logger_->exception("Error occurred while synchronizing users. Error was: " + render_error(error),
                                   error);
            }
            return false;
        }
    } catch (...) {
        // the failure line itself could not be written
        return false;
    }
}

void DirectorySyncRunner::run_steps_(Progress& progress) {
    if (!config_.auth_source) throw UnexpectedStateException("The directory sync section names no LDAP auth source.");
    const LdapAuthSourceConfig& source = *config_.auth_source;
    logger_->info("Starting the AD synchronization process.");
    check_not_stopped_();

    logger_->info("Initiating the sync process in the Korvel API.");
    // The API comes first, so a run that it refuses ends before the directory is contacted. The
    // returned scid has to go with every upload and with the finalization.
    const std::string scid = client_->sync_init(source.name, config_.source_type);
    check_not_stopped_();

    // Raised just for the next call, so that run can blame the LDAP server for a failed connection
    // without catching API errors as well.
    progress.connecting = true;
    std::unique_ptr<LdapSyncConnection> directory = open_directory_();
    progress.connecting = false;

    logger_->info("Binding to the LDAP server using access user credentials.");
    const ldap::LdapResult bound =
        directory->bind_simple(source.access_user_dn, source.access_user_password, seconds_limit(source.timeout));
    if (bound.result_code != ldap::result_code::SUCCESS) {
        throw LdapResultError(bound.result_code, "Could not bind to the host: " + source.host.value_or("") +
                                                     ". Error was: " + bind_result_text(bound));
    }
    logger_->info("Successfully bound to the LDAP server.");

    read_and_upload_(*directory, scid, progress);
    // The rest of the run needs only the API, so the directory connection is given up before
    // finalizing.
    directory.reset();

    if (progress.excluded > 0) {
        logger_->info("Excluded " + std::to_string(progress.excluded) +
                      " users from sync due to disabled status in Active Directory.");
    }
    // The last point at which a stop is heeded. Finalization is what reports removed users and
    // groups, so it is reached only after every page has been read and uploaded; an error or stop
    // before this leaves the run without it.
    check_not_stopped_();
    logger_->info("Finalizing the sync process in the Korvel API.");
    const Json result = client_->sync_finalize(scid);
    logger_->info(finalization_summary(result));
    logger_->info("Synchronization finished successfully.");
}

std::unique_ptr<LdapSyncConnection> DirectorySyncRunner::open_directory_() const {
    const LdapAuthSourceConfig& source = *config_.auth_source;
    const std::int64_t port = source.port.value_or(0);
    // A missing port becomes 0 and fails the range test. The test must come before the narrowing
    // below, where 65925 would turn into 389. Thrown as ConnectionFailure, a bad address is
    // reported by run like an unreachable server.
    if (!source.host || source.host->empty() || port < 1 || port > 65535) {
        throw ConnectionFailure("No valid address is configured for the auth source " + source.name + ".");
    }
    LdapConnection::Options options;
    options.host = *source.host;
    options.port = static_cast<std::uint16_t>(port);
    options.transport = transport_of(source.transport_type);
    options.connect_timeout = seconds_limit(source.timeout);
    if (options.transport != LdapTransport::plain) options.tls = tls_context_for(source, *logger_);
    auto directory = std::make_unique<LdapSyncConnection>(std::move(options));
    // Connecting belongs in this method because the caller's connecting flag covers just this
    // call.
    directory->connect();
    return directory;
}

// Repeats one search, each time with the cookie from the last answer, until an answer brings an
// empty cookie. Each page is uploaded before the next is requested, so only one page of users is
// held at a time.
void DirectorySyncRunner::read_and_upload_(LdapSyncConnection& directory, const std::string& scid,
                                           Progress& progress) {
    ldap::SearchRequest search;
    search.base_object = config_.auth_source->search_dn;
    search.scope = ldap::SearchScope::WholeSubtree;
    // Aliases are not followed, so a user cannot be read a second time through one.
    search.deref_aliases = ldap::DerefAliases::Never;
    search.filter = ldap::parse_filter(search_filter());
    search.attributes = attributes_to_read();
    const auto page_time_limit = seconds_limit(config_.timeout);

    // The cookie belongs to the directory: it is not interpreted here, only sent back as received.
    // The first request carries an empty one.
    std::string cookie;
    int empty_pages = 0;
    for (;;) {
        check_not_stopped_();
        ldap::PagedResultsControl request_control{static_cast<std::int32_t>(PAGE_SIZE), cookie};
        LdapSearchResult page =
            directory.search(search, {ldap::Control{std::string(ldap::PAGED_RESULTS_OID), false, request_control.encode()}},
                             page_time_limit);
        // Anything but success ends the run, sizeLimitExceeded included, because finalizing after
        // an incomplete read would treat the users not read as if they were not there.
        if (page.result.result_code != ldap::result_code::SUCCESS) {
            throw LdapResultError(page.result.result_code, page.result.diagnostic_message, page.result.matched_dn);
        }
        const auto control = std::find_if(page.controls.begin(), page.controls.end(), [](const ldap::Control& c) {
            return c.control_type == ldap::PAGED_RESULTS_OID;
        });
        // The control is sent as optional, so a server may ignore it and answer as to a plain
        // search. Without a cookie there is no telling whether more users follow, so such an
        // answer is refused.
        if (control == page.controls.end()) {
            throw LdapProtocolError("The directory answered the paged search without a paged results control.");
        }
        std::string next_cookie;
        try {
            next_cookie = ldap::PagedResultsControl::decode(control->control_value.value_or("")).cookie;
        } catch (const ldap::BerError&) {
            throw LdapProtocolError("The directory answered the paged search with a malformed paged results control.");
        }

        if (page.entries.empty()) {
            if (next_cookie.empty()) {
                // Only pages with entries are counted, so the warning appears when the whole
                // search found nobody and not merely because the last page was empty.
                if (progress.pages == 0) logger_->warning("Found no users to sync.");
                break;
            }
            // an empty page with a cookie is not the end: the users after it must still be read
            if (next_cookie == cookie || ++empty_pages > MAX_EMPTY_PAGES_IN_A_ROW) {
                // The same cookie again would repeat the same request without end. With changing
                // cookies, 100 empty pages in a row are accepted and the next one throws; a page
                // with entries starts the count anew.
                throw LdapProtocolError("The directory keeps answering the paged search with empty pages.");
            }
            cookie = std::move(next_cookie);
            continue;
        }
        empty_pages = 0;
        ++progress.pages;
        if (progress.pages == 1 && page.entries.size() >= PAGE_SIZE) {
            logger_->info("Found more than 100 users. Users will be synced in batches.");
            progress.in_batches = true;
        }
        if (progress.in_batches) logger_->info("Batch no. " + std::to_string(progress.pages));
        upload_page_(page.entries, scid, progress);
        // Tested after the upload, since the page that brings the empty cookie can itself hold
        // users.
        if (next_cookie.empty()) break;
        cookie = std::move(next_cookie);
    }
    directory.unbind();
}

void DirectorySyncRunner::upload_page_(const std::vector<ldap::SearchResultEntry>& entries, const std::string& scid,
                                       Progress& progress) {
    // Only Active Directory entries get a denied status in build_user, so the setting has no
    // effect on other sources.
    const bool drop_disabled = config_.exclude_disabled_users && config_.source_type == DirectorySyncSourceType::AD;
    std::vector<DirectorySyncUser> batch;
    batch.reserve(entries.size());
    for (const auto& entry : entries) {
        DirectorySyncUser user = build_user(entry);
        // A user whose userAccountControl could not be read has the same status as a disabled one
        // and is left out here too.
        if (drop_disabled && user.status == STATUS_DENIED) {
            ++progress.excluded;
            continue;
        }
        batch.push_back(std::move(user));
    }
    // When every user of the page was left out there is nothing to send, so no API call is made.
    // The page still counts in the batch numbers.
    if (batch.empty()) return;

    logger_->info("Syncing " + std::to_string(batch.size()) + " users with the Korvel API.");
    OrderedJson users = OrderedJson::array();
    // The users go into the array in batch order, so position i there is batch[i];
    // log_upload_result depends on this to name the right user.
    for (const auto& user : batch) users.push_back(user.to_json());
    // Building the records can take a while, so the flag is tested once more before anything is
    // sent.
    check_not_stopped_();
    const Json result =
        client_->sync_users(scid, config_.auth_source->name, users, seconds_limit(config_.timeout));
    // Users that the API refused are logged and the run goes on with the next page; only an answer
    // of the wrong form throws and ends it.
    log_upload_result(result, batch);
}

}  // namespace korvel
