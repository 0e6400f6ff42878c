/*
 * Exports an Entra tenant as one LDIF text through Microsoft Graph. async_get_ldif gets a token,
 * then take_page_ follows the user pages and after them the group pages, and send_next_batch_ asks
 * for group members in batches until neither queued requests nor groups remain. finish_ then hands
 * the collected records to a background worker, where render_ writes the text. Steps run one after
 * another, each started by the answer to the last, and share the record vectors and their id
 * indexes. Failures on the way end in fail_, which reports once and makes later handlers return
 * early.
 */
#include "ldap_proxy/entra/entra_to_ldif.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "environment.hpp"
#include "net/background_work.hpp"
#include "net/http_connection_pool.hpp"
#include "net/http_url.hpp"
#include "net/seconds_text.hpp"
#include "proto/ldap/ldif_writer.hpp"

namespace korvel {
namespace {

using Json = nlohmann::json;

// These lists go into the $select of the page requests. A field that take_page_ reads has to be
// named here, or it looks missing in each record; without id the fetch fails.
constexpr std::string_view USER_FIELDS = "id,displayName,givenName,surname,mail,userPrincipalName,accountEnabled";
constexpr std::string_view GROUP_FIELDS = "id,displayName,securityEnabled,mailEnabled,mail";

// The subschema entry's definitions, written as they stand (not the published standard schema).
constexpr std::string_view OBJECT_CLASSES[] = {
    "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )",
    "( 2.5.6.1 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) MAY ( userPassword $ telephoneNumber $ seeAlso $ description ) )",
    "( 2.5.6.2 NAME 'organizationalPerson' SUP person STRUCTURAL MAY ( title $ x121Address $ registeredAddress $ destinationIndicator $ preferredDeliveryMethod $ telexNumber $ teletexTerminalIdentifier $ telephoneNumber $ internationaliSDNNumber $ facsimileTelephoneNumber $ street $ postOfficeBox $ postalCode $ postalAddress $ physicalDeliveryOfficeName $ ou $ st $ l ) )",
    "( 2.5.6.3 NAME 'inetOrgPerson' SUP organizationalPerson STRUCTURAL MAY ( audio $ businessCategory $ carLicense $ departmentNumber $ displayName $ employeeNumber $ employeeType $ givenName $ homePhone $ homePostalAddress $ initials $ jpegPhoto $ labeledURI $ mail $ manager $ mobile $ o $ pager $ photo $ roomNumber $ secretary $ uid $ userCertificate $ x500uniqueIdentifier $ preferredLanguage $ userSMIMECertificate $ userPKCS12 ) )",
    "( 2.5.6.4 NAME 'groupOfNames' SUP top STRUCTURAL MUST ( member $ cn ) MAY ( businessCategory $ description $ o $ ou $ owner $ seeAlso ) )",
    "( 2.5.6.5 NAME 'organizationalUnit' SUP top STRUCTURAL MUST ou MAY ( businessCategory $ description $ destinationIndicator $ facsimileTelephoneNumber $ internationaliSDNNumber $ l $ physicalDeliveryOfficeName $ postOfficeBox $ postalAddress $ postalCode $ preferredDeliveryMethod $ registeredAddress $ st $ street $ telephoneNumber $ teletexTerminalIdentifier $ telexNumber $ userPassword $ seeAlso ) )",
    "( 2.5.6.6 NAME 'domain' SUP top STRUCTURAL MUST dc )",
    "( 1.2.840.113556.1.5.9 NAME 'user' SUP organizationalPerson STRUCTURAL MAY ( cn $ description $ seeAlso ) )",
    "( 2.5.6.9 NAME 'group' SUP top STRUCTURAL MUST ( member $ cn ) MAY ( businessCategory $ description $ o $ ou $ owner $ seeAlso ) )",
};
constexpr std::string_view ATTRIBUTE_TYPES[] = {
    "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name SINGLE-VALUE )",
    "( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name SINGLE-VALUE )",
    "( 2.5.4.42 NAME ( 'givenName' 'gn' ) SUP name SINGLE-VALUE )",
    "( 0.9.2342.19200300.100.1.1 NAME 'uid' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )",
    "( 0.9.2342.19200300.100.1.3 NAME 'mail' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{256} SINGLE-VALUE )",
    "( 2.5.4.0 NAME 'objectClass' EQUALITY objectIdentifierMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 )",
    "( 2.5.4.1 NAME 'aliasedObjectName' EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )",
    "( 2.5.4.2 NAME 'knowledgeInformation' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
    "( 2.5.4.6 NAME 'c' SUP name SINGLE-VALUE )",
    "( 2.5.4.7 NAME 'l' SUP name SINGLE-VALUE )",
    "( 2.5.4.8 NAME 'st' SUP name SINGLE-VALUE )",
    "( 2.5.4.10 NAME 'o' SUP name SINGLE-VALUE )",
    "( 2.5.4.11 NAME 'ou' SUP name )",
    "( 2.5.4.13 NAME 'description' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{1024} )",
    "( 2.5.4.49 NAME 'distinguishedName' EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )",
    "( 2.5.4.50 NAME 'dc' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )",
    "( 1.2.840.113556.1.5.4 NAME 'member' EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
    "( 1.2.840.113556.1.2.102 NAME 'memberOf' EQUALITY distinguishedNameMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
};


std::runtime_error fetch_error(const std::string& message) { return std::runtime_error(message); }

/// A text member that may be missing or null; anything else fails the fetch.
std::optional<std::string> optional_text(const Json& record, const char* name, const char* what) {
    // Missing and null both give nullopt, while an empty string is returned as it is; present() is
    // what treats the two alike.
    const auto found = record.find(name);
    if (found == record.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw fetch_error(std::string("Graph ") + what + " has a \"" + name + "\" that is not text");
    return found->get<std::string>();
}

// The id is the key of the indexes, the link between members and users, and the last fallback for
// names, so one record without a usable id fails the whole fetch.
std::string required_id(const Json& record, const char* what) {
    const auto found = record.find("id");
    if (found == record.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
        throw fetch_error(std::string("Graph ") + what + " without an \"id\"");
    return found->get<std::string>();
}

// Null and empty text both count as missing, so the chains of fallback names in render_ step over
// either.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// Runs of blanks separate the parts and yield no empty ones: " Ann  Lee " gives Ann and Lee, and
// text of blanks alone gives an empty vector, which callers must check before taking front() or
// back().
std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        // With trailing blanks the last round finds no word, so start equals i and nothing is
        // added.
        if (i > start) parts.emplace_back(text.substr(start, i - start));
    }
    return parts;
}

/// "Retry-After" of a batch item's headers in milliseconds, when present.
std::optional<std::chrono::milliseconds> retry_after_of(const Json& item) {
    const auto headers = item.find("headers");
    if (headers == item.end() || !headers->is_object()) return std::nullopt;
    for (const auto& [name, value] : headers->items()) {
        std::string lower = name;
        // Header names ignore case but JSON keys do not, so the names are compared in lower case
        // instead of being looked up directly.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower != "retry-after") continue;
        double seconds = -1;
        if (value.is_number()) seconds = value.get<double>();
        else if (value.is_string()) {
            try {
                std::size_t used = 0;
                seconds = std::stod(value.get<std::string>(), &used);
            } catch (const std::exception&) {
                // Text that does not start with a number, such as an HTTP date, makes stod throw;
                // the negative value then leads to nullopt below and the caller uses its own
                // backoff.
                seconds = -1;
            }
        }
        // The negated comparison also rejects NaN, for which seconds < 0 would be false.
        if (!(seconds >= 0) || !std::isfinite(seconds)) return std::nullopt;
        // The cap of one day is applied before the multiplication, so a huge number cannot
        // overflow the cast: 2.5 gives 2500 ms, and 1e30 gives 86400000 ms.
        return std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 86400.0) * 1000));
    }
    return std::nullopt;
}

/// A group id as one path segment: unreserved characters as they are, the rest %XX.
std::string path_segment(std::string_view id) { return form_encode(id); }

HttpTlsOptions default_tls() {
    HttpTlsOptions tls;
    // from_config puts these options into the settings, from where both the token client and the
    // Graph requests take them.
    tls.verify = environment_switches().verify_ssl;
    return tls;
}

}  // namespace

// Special characters get a backslash, and a value that has one, or that begins or ends with a
// space, is also put in quotes. So Ann Lee stays as it is, while Lee, Ann becomes "Lee\, Ann" with
// the quotes included. Every cn value in a DN must go through here, or a comma in a name would
// split the DN at the wrong place.
std::string escape_snapshot_dn_value(std::string_view value) {
    static constexpr std::string_view SPECIAL = "\\,+\"<>;#=";
    std::string escaped;
    escaped.reserve(value.size() + 2);
    bool quote = !value.empty() && (value.front() == ' ' || value.back() == ' ');
    for (const char c : value) {
        if (SPECIAL.find(c) != std::string_view::npos) {
            escaped += '\\';
            quote = true;
        }
        escaped += c;
    }
    return quote ? "\"" + escaped + "\"" : escaped;
}

std::shared_ptr<EntraToLDIF> EntraToLDIF::from_config(boost::asio::any_io_executor executor,
                                                      const EntraAuthSourceConfig& source) {
    // Settings not assigned below, such as the timeouts and the retry limits, keep what a fresh
    // Settings holds.
    Settings settings;
    settings.tenant_id = source.tenant_id;
    settings.client_id = source.client_id;
    settings.client_secret = source.client_secret;
    settings.base_dn = source.base_dn;
    settings.graph_root = source.graph_root;
    // the export always asks the tenant's default authority, whatever "authority" says
    settings.authority = source.default_authority();
    settings.scope = source.graph_default_scope();
    settings.tls = default_tls();
    return create(std::move(executor), std::move(settings));
}

// The object has to be owned by a shared_ptr, since async_get_ldif calls shared_from_this and the
// pending handlers each hold a share that keeps it alive until they have run.
std::shared_ptr<EntraToLDIF> EntraToLDIF::create(boost::asio::any_io_executor executor, Settings settings) {
    return std::shared_ptr<EntraToLDIF>(new EntraToLDIF(std::move(executor), std::move(settings)));
}

namespace {

EntraTokenClientSettings token_settings(const EntraToLDIF::Settings& settings) {
    EntraTokenClientSettings token;
    token.authority = settings.authority;
    token.client_id = settings.client_id;
    token.client_secret = settings.client_secret;
    token.scope = settings.scope;
    // The token request gets the same time limit as a single Graph request; the limit for the
    // whole fetch is the deadline set in async_get_ldif.
    token.timeout = settings.request_timeout;
    token.tls = settings.tls;
    return token;
}

}  // namespace

// The token client's settings are read from the member settings_, as the parameter has been moved
// from by then; settings_ must therefore be initialised before token_client_. Trailing slashes are
// cut from the Graph root because paths that begin with a slash are appended to it, and because
// relative_link_ compares and strips it as a plain prefix.
EntraToLDIF::EntraToLDIF(boost::asio::any_io_executor executor, Settings settings)
    : executor_(executor),
      settings_(std::move(settings)),
      token_client_(executor, token_settings(settings_)),
      deadline_(executor),
      retry_timer_(executor) {
    while (!settings_.graph_root.empty() && settings_.graph_root.back() == '/') settings_.graph_root.pop_back();
}

// Starts the fetch; done receives either an error with empty text or the LDIF. Use an instance for
// one fetch: the indexes and next_group_ are not set back here, so a second run would begin from
// the state the first one left.
void EntraToLDIF::async_get_ldif(Completion done) {
    done_ = std::move(done);
    auto self = shared_from_this();
    // One deadline spans the token, all pages, all batches and the waits between retries, so it
    // also bounds a list whose next links do not end. It is cancelled before rendering starts.
    deadline_.expires_after(settings_.fetch_timeout);
    deadline_.async_wait([self](boost::system::error_code ec) {
        // Cancelling sets ec, but a timer that had already expired when it was cancelled still
        // arrives without an error, hence the second test.
        if (ec || self->finished_()) return;
        self->fail_("The Entra directory fetch did not finish within " + seconds_text(self->settings_.fetch_timeout));
    });
    // the base DN must give the root entry its "dc" value before anything is fetched
    const std::string first = settings_.base_dn.substr(0, settings_.base_dn.find(','));
    // For dc=example,dc=com the first component is dc=example, which passes; a base DN of
    // example.com has no equals sign and is refused. render_ relies on this check when it cuts out
    // the dc value.
    if (first.find('=') == std::string::npos) {
        // Posting keeps done from running inside async_get_ldif, so the caller sees the same order
        // of events as with a network failure.
        boost::asio::post(executor_, [self] {
            self->fail_("Cannot build the directory snapshot: the base DN " + self->settings_.base_dn +
                        " does not begin with an attribute=value component");
        });
        return;
    }
    // The token request does not pass through send_json_, which counts the others.
    ++http_requests_;
    token_client_.async_client_credentials_grant([self](std::exception_ptr error, Json result) {
        // The deadline may have ended the fetch while this request was under way; each later
        // handler makes the same test before it touches the collected state.
        if (self->finished_()) return;
        if (error) return self->fail_(error);
        const auto token = result.find("access_token");
        if (token == result.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
            // the description, else the error code, else what is wrong with the answer
            std::string reason = "the answer holds no access token";
            // The names run from the less to the more telling one, so a description that is not
            // empty overwrites the error code.
            for (const char* name : {"error", "error_description"}) {
                const auto found = result.find(name);
                if (found != result.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
                    reason = found->get<std::string>();
            }
            return self->fail_("Failed to obtain token: " + reason);
        }
        self->token_ = token->get<std::string>();
        // Users are read first and groups follow from take_page_, so the members asked for
        // afterwards can be matched against the full user index.
        self->read_page_(ListKind::users, self->settings_.graph_root + "/users?$select=" + std::string(USER_FIELDS));
    });
}

void EntraToLDIF::fail_(const std::string& message) { fail_(std::make_exception_ptr(fetch_error(message))); }

void EntraToLDIF::fail_(std::exception_ptr error) {
    // The first failure wins; later ones, for instance from a request that was still open at the
    // deadline, are dropped here.
    if (finished_()) return;
    Completion done = std::move(done_);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
    done_ = nullptr;
    deadline_.cancel();
    retry_timer_.cancel();
    // the snapshot's pieces are not needed any more
    users_.clear();
    groups_.clear();
    queue_.clear();
    // The completion is called last, from a local copy, when the timers are cancelled and the
    // state is cleared, so it may release its own reference to this object.
    done(std::move(error), {});
}

void EntraToLDIF::get_json_(const std::string& url, std::function<void(Json)> next) {
    send_json_("GET", url, {}, std::move(next));
}

void EntraToLDIF::post_json_(const std::string& url, std::string body, std::function<void(Json)> next) {
    send_json_("POST", url, std::move(body), std::move(next));
}

// Calls next only with a JSON object from an answer whose status is below 400. Transport errors,
// higher statuses and unreadable bodies go to fail_, so the callers need to check just the
// contents of the object.
void EntraToLDIF::send_json_(const std::string& method, const std::string& url, std::string body,
                             std::function<void(Json)> next) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token_}};
    if (method == "POST") request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    request.body = std::move(body);
    request.timeout = settings_.request_timeout;
    request.tls = settings_.tls;
    // The limit holds for each answer by itself, not for the sum of all pages.
    request.max_body_size = settings_.max_answer_size;
    ++http_requests_;
    HttpConnectionPool::of(executor_).async_request(
        std::move(request), [self = shared_from_this(), method, next = std::move(next)](HttpResult result) {
            // Without this test an answer that comes in after the deadline would start further
            // requests for a fetch that has already been reported as failed.
            if (self->finished_()) return;
            if (!result.ok()) {
                return self->fail_(std::string(to_string(result.error().kind)) + ": " + result.error().message);
            }
            HttpResponse& response = result.response();
            if (response.status_code >= 400) {
                return self->fail_("Graph " + method + " " + std::to_string(response.status_code) + ": " +
                                   response.body);
            }
            Json answer;
            try {
                answer = Json::parse(response.body);
            } catch (const std::exception& e) {
                return self->fail_("Graph " + method + " answer is not JSON: " + e.what());
            }
            if (!answer.is_object()) return self->fail_("Graph " + method + " answer is not a JSON object");
            // Exceptions from next are not caught here, so the handlers in read_page_ and
            // post_batch_ turn theirs into fail_ themselves.
            next(std::move(answer));
        });
}

// Returns the link without the Graph root, starting with a slash: below a root R, R/users?page=2
// gives /users?page=2. Batch requests need this relative form, and take_page_ puts the root back
// in front. On refusal it returns nullopt and sets error, which the callers throw.
std::optional<std::string> EntraToLDIF::relative_link_(const Json& link, std::string& error) const {
    // a next link is followed only on the Graph root's own scheme, host and port:
    // the bearer token must not go anywhere else
    if (!link.is_string()) {
        error = "Graph answer has an \"@odata.nextLink\" that is not text";
        return std::nullopt;
    }
    const std::string& text = link.get_ref<const std::string&>();
    const auto root = parse_http_url(settings_.graph_root);
    const auto target = parse_http_url(text);
    const bool same_origin = root && target && root->scheme == target->scheme && root->host == target->host &&
                             root->port == target->port;
    // The slash added to the root makes the prefix end at a path boundary; otherwise a root ending
    // in /v1 would also match a link that goes to /v10.
    if (!same_origin || text.rfind(settings_.graph_root + "/", 0) != 0) {
        error = "Graph next link does not point below " + settings_.graph_root + ": " + text;
        return std::nullopt;
    }
    return text.substr(settings_.graph_root.size());
}

void EntraToLDIF::read_page_(ListKind kind, const std::string& url) {
    get_json_(url, [self = shared_from_this(), kind](Json page) {
        // take_page_ throws on malformed pages. An exception that left this handler would surface
        // in the event loop instead of reaching the completion.
        try {
            self->take_page_(kind, std::move(page));
        } catch (const std::exception&) {
            self->fail_(std::current_exception());
        }
    });
}

// Stores one page of users or groups and chooses the next step: the following page of the same
// list, the first group page after the last user page, or the member batches after the last group
// page.
void EntraToLDIF::take_page_(ListKind kind, Json page) {
    const auto value = page.find("value");
    if (value == page.end() || !value->is_array()) throw fetch_error("Graph page without a \"value\" array");
    for (const Json& record : *value) {
        if (!record.is_object()) throw fetch_error("Graph page holds a record that is not an object");
        if (kind == ListKind::users) {
            User user;
            user.id = required_id(record, "user");
            user.display_name = optional_text(record, "displayName", "user");
            user.given_name = optional_text(record, "givenName", "user");
            user.surname = optional_text(record, "surname", "user");
            user.mail = optional_text(record, "mail", "user");
            user.user_principal_name = optional_text(record, "userPrincipalName", "user");
            // a repeated id keeps its first place and takes the later record
            const auto [slot, added] = user_index_.emplace(user.id, users_.size());
            // emplace has copied the id, so user may be moved. For the records A, B, A the index
            // holds A at 0 and B at 1, and the third record replaces users_[0]. Positions
            // therefore stay fixed, which matters as render_ finds users through them.
            if (added) users_.push_back(std::move(user));
            else users_[slot->second] = std::move(user);
        } else {
            Group group;
            group.id = required_id(record, "group");
            group.display_name = optional_text(record, "displayName", "group");
            group.mail = optional_text(record, "mail", "group");
            // Replacing a repeated group in place keeps one entry per id, so its members are asked
            // for once and not under two positions.
            const auto [slot, added] = group_index_.emplace(group.id, groups_.size());
            if (added) groups_.push_back(std::move(group));
            else groups_[slot->second] = std::move(group);
        }
    }
    const auto next = page.find("@odata.nextLink");
    // An absent or null next link marks the last page of the list.
    if (next != page.end() && !next->is_null()) {
        std::string error;
        const auto relative = relative_link_(*next, error);
        if (!relative) throw fetch_error(error);
        return read_page_(kind, settings_.graph_root + *relative);
    }
    if (kind == ListKind::users) {
        return read_page_(ListKind::groups, settings_.graph_root + "/groups?$select=" + std::string(GROUP_FIELDS));
    }
    send_next_batch_();
}

// Sends one batch at a time; post_batch_ calls back here after each answer. A batch comes either
// from the queue or from groups not yet asked for, never from both: 45 groups without follow-ups
// or retries make batches of 20, 20 and 5. When both sources are used up the fetch is complete.
void EntraToLDIF::send_next_batch_() {
    std::vector<MemberRequest> batch;
    if (!queue_.empty()) {
        // follow-ups and retries first: up to 20 of them, the rest stay queued
        while (!queue_.empty() && batch.size() < BATCH_SIZE) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    } else if (next_group_ < groups_.size()) {
        // then the next chunk of groups
        for (; next_group_ < groups_.size() && batch.size() < BATCH_SIZE; ++next_group_) {
            // The request keeps the group's position in groups_, so the answer can be credited to
            // it later. The URL is relative to the Graph root, as the entries of a batch must be.
            batch.push_back({next_group_, "/groups/" + path_segment(groups_[next_group_].id) + "/members?$select=id"});
        }
    } else {
        return finish_();
    }
    // The batch waits for its latest request: if one may go at once and another in 4 seconds, both
    // go in 4 seconds. Requests that are not retries hold no later time, so a batch made of them
    // is sent immediately.
    auto not_before = std::chrono::steady_clock::time_point{};
    for (const auto& request : batch) not_before = std::max(not_before, request.not_before);
    if (not_before > std::chrono::steady_clock::now()) {
        retry_timer_.expires_at(not_before);
        // The batch has already left the queue, so the handler has to own it until the timer
        // fires; mutable allows it to be moved on from there.
        retry_timer_.async_wait([self = shared_from_this(), batch = std::move(batch)](boost::system::error_code ec) mutable {
            if (ec || self->finished_()) return;
            self->post_batch_(std::move(batch));
        });
        return;
    }
    post_batch_(std::move(batch));
}

void EntraToLDIF::post_batch_(std::vector<MemberRequest> batch) {
    Json requests = Json::array();
    for (std::size_t position = 0; position < batch.size(); ++position) {
        // Each request's id is its position in the batch as text, "0", "1" and so on, which
        // take_batch_answer_ uses to match the responses.
        requests.push_back(Json::object({{"id", std::to_string(position)}, {"method", "GET"}, {"url", batch[position].url}}));
    }
    Json body = Json::object({{"requests", std::move(requests)}});
    post_json_(settings_.graph_root + "/$batch", body.dump(),
               [self = shared_from_this(), batch = std::move(batch)](Json answer) {
                   try {
                       self->take_batch_answer_(batch, answer);
                   } catch (const std::exception&) {
                       return self->fail_(std::current_exception());
                   }
                   // Reached only when the answer was taken without an error, at which point its
                   // follow-ups and retries are already in the queue.
                   self->send_next_batch_();
               });
}

// Works in two passes: the first matches each response to its request and rejects malformed ones,
// the second goes through the requests in order, collects members and notes what has to be asked
// again. One bad response fails the whole fetch, since a snapshot with silently missing members
// would look complete.
void EntraToLDIF::take_batch_answer_(const std::vector<MemberRequest>& batch, const Json& answer) {
    const auto responses = answer.find("responses");
    if (responses == answer.end() || !responses->is_array())
        throw fetch_error("Graph batch answer without a \"responses\" array");
    // answers are matched by id, not by order; each request must have exactly one
    std::vector<const Json*> by_position(batch.size(), nullptr);
    for (const Json& item : *responses) {
        if (!item.is_object()) throw fetch_error("Graph batch answer holds a response that is not an object");
        const auto id = item.find("id");
        const auto status = item.find("status");
        if (id == item.end() || status == item.end()) throw fetch_error("Graph batch response without \"id\" or \"status\"");
        std::optional<std::size_t> position;
        if (id->is_string()) {
            const std::string& text = id->get_ref<const std::string&>();
            // Three digits at most keep stoul far from overflow, and the digit test shuts out
            // signs and blanks that stoul would accept: "7" gives 7, while "-1" leaves position
            // empty.
            if (!text.empty() && text.size() < 4 && text.find_first_not_of("0123456789") == std::string::npos)
                position = std::stoul(text);
        } else if (id->is_number_unsigned()) {
            position = id->get<std::size_t>();
        }
        // The last condition catches a second response for the same request.
        if (!position || *position >= batch.size() || by_position[*position] != nullptr)
            throw fetch_error("Graph batch response with an id that matches no request: " + id->dump());
        if (!status->is_number_integer()) throw fetch_error("Graph batch response with a \"status\" that is not a number");
        // The pointers refer into answer, which the caller keeps alive for the whole call.
        by_position[*position] = &item;
    }
    std::vector<MemberRequest> produced;  // follow-ups and retries, in request order
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t position = 0; position < batch.size(); ++position) {
        const MemberRequest& request = batch[position];
        Group& group = groups_[request.group];
        const Json* item = by_position[position];
        if (item == nullptr) throw fetch_error("Graph batch answer lacks the response for group " + group.id);
        const long long status = item->at("status").get<long long>();
        if (status == 404) continue;  // the group vanished after it was listed
        if (status == 429 || status == 503 || status == 504) {
            // With max_retries at 3 a request is sent at most four times, the first try and three
            // retries, before its group fails the fetch.
            if (request.attempts >= settings_.max_retries) {
                throw fetch_error("Graph batch " + std::to_string(status) + " for group " + group.id);
            }
            // The backoff doubles with each attempt: 1000 ms after the first try, then 2000, then
            // 4000. A Retry-After in the response replaces it, and max_retry_after caps either
            // one.
            const auto backoff = std::chrono::milliseconds(1000LL << request.attempts);
            const auto wait = std::min(retry_after_of(*item).value_or(backoff), settings_.max_retry_after);
            // The retry repeats this very URL, so a throttled later page of a long member list
            // does not fetch the earlier pages again.
            produced.push_back({request.group, request.url, request.attempts + 1, now + wait});
            continue;
        }
        if (status >= 400) throw fetch_error("Graph batch " + std::to_string(status) + " for group " + group.id);
        const auto body = item->find("body");
        // A successful response without a body adds no members and is not an error.
        if (body == item->end() || body->is_null()) continue;
        if (!body->is_object()) throw fetch_error("Graph batch response for group " + group.id + " has a body that is not an object");
        const auto value = body->find("value");
        if (value == body->end() || !value->is_array())
            throw fetch_error("Graph batch response for group " + group.id + " without a \"value\" array");
        for (const Json& member : *value) {
            if (!member.is_object()) throw fetch_error("Graph member of group " + group.id + " is not an object");
            const auto member_id = member.find("id");
            // A member without an id cannot be matched to a user and is skipped, whereas an id of
            // another type counts as a malformed answer.
            if (member_id == member.end()) continue;
            if (!member_id->is_string()) throw fetch_error("Graph member of group " + group.id + " with an \"id\" that is not text");
            // Members are added across all pages of the group. Ids that belong to no fetched user,
            // such as nested groups, are kept here and passed over in render_.
            group.members.push_back(member_id->get<std::string>());
        }
        const auto next = body->find("@odata.nextLink");
        if (next != body->end() && !next->is_null()) {
            std::string error;
            auto relative = relative_link_(*next, error);
            if (!relative) throw fetch_error(error);
            // The next page is a new request that does not take over this page's attempts, so each
            // page has its own retries.
            produced.push_back({request.group, std::move(*relative)});
        }
    }
    // Putting these at the front finishes the groups already begun before the requests that were
    // waiting. Nothing is queued if an error was thrown above.
    queue_.insert(queue_.begin(), std::make_move_iterator(produced.begin()), std::make_move_iterator(produced.end()));
}

// Ends the network part. done_ is emptied and the deadline cancelled before the rendering starts,
// so a timeout can no longer report on this fetch, and the worker's result reaches the completion
// directly.
void EntraToLDIF::finish_() {
    Completion done = std::move(done_);
    done_ = nullptr;
    deadline_.cancel();
    // For a large tenant the text takes a noticeable part of a second to
    // render, so it is rendered beside the loop, from pieces that only the
    // worker touches from now on.
    auto directory = std::make_shared<Directory>(
        Directory{settings_.base_dn, std::move(users_), std::move(groups_), std::move(user_index_)});
    // Moved-from containers are valid but not certain to be empty, so they are cleared.
    users_.clear();
    groups_.clear();
    user_index_.clear();
    // render_ gets its own Directory and no pointer to this object, so the worker shares no state
    // with the loop while it runs.
    BackgroundWork::run<std::string>(
        executor_, [directory] { return render_(*directory); },
        [done = std::move(done)](std::exception_ptr error, std::string ldif) { done(error, std::move(ldif)); });
}

// Works in two passes, because users name their groups' DNs and groups name their members' DNs:
// all DNs and group links are set first, then the text is written. Parents come before children,
// starting with the root entry and the two units.
std::string EntraToLDIF::render_(Directory& directory) {
    const std::string& base = directory.base_dn;
    std::vector<User>& users = directory.users;
    std::vector<Group>& groups = directory.groups;
    const std::unordered_map<std::string, std::size_t>& user_index = directory.user_index;
    const std::string first = base.substr(0, base.find(','));
    const std::size_t equals = first.find('=');
    // For dc=example this gives example. If the component holds a second equals sign the value
    // ends before it, so dc=a=b gives a; without one the length is a huge number, which substr
    // cuts to the end of the string.
    const std::string dc = first.substr(equals + 1, first.find('=', equals + 1) - equals - 1);

    for (User& user : users) {
        // The principal name is preferred and the id stands in when it is missing or empty. The cn
        // line written further down makes the same choice.
        const std::string& cn = present(user.user_principal_name) ? *user.user_principal_name : user.id;
        user.dn = "cn=" + escape_snapshot_dn_value(cn) + ",ou=People," + base;
    }
    for (std::size_t index = 0; index < groups.size(); ++index) {
        Group& group = groups[index];
        const std::string& name = present(group.display_name) ? *group.display_name
                                  : present(group.mail)       ? *group.mail
                                                              : group.id;
        // Display names need not be unique, so the id is added to keep the DNs apart: the group
        // Sales with id 7 gets cn=Sales_7.
        group.dn = "cn=" + escape_snapshot_dn_value(name + "_" + group.id) + ",ou=Groups," + base;
        for (const std::string& member : group.members) {
            const auto user = user_index.find(member);
            // This turns the groups' member lists round, so that each user knows its groups'
            // positions. Only direct members are linked; nested groups are not expanded.
            if (user != user_index.end()) users[user->second].member_of.push_back(index);
        }
    }

    std::string out;
    using ldap::append_ldif_line;
    append_ldif_line(out, "dn", base);
    append_ldif_line(out, "objectClass", "top");
    append_ldif_line(out, "objectClass", "domain");
    append_ldif_line(out, "dc", dc);
    // A blank line ends an LDIF entry; without it the next dn line would run into this one.
    out += '\n';
    append_ldif_line(out, "dn", "ou=People," + base);
    append_ldif_line(out, "objectClass", "top");
    append_ldif_line(out, "objectClass", "organizationalUnit");
    append_ldif_line(out, "ou", "People");
    out += '\n';
    append_ldif_line(out, "dn", "ou=Groups," + base);
    append_ldif_line(out, "objectClass", "top");
    append_ldif_line(out, "objectClass", "organizationalUnit");
    append_ldif_line(out, "ou", "Groups");
    out += '\n';

    const std::string category = "CN=Person,CN=Schema,CN=Configuration," + base;
    for (const User& user : users) {
        const std::string upn = user.user_principal_name.value_or("");
        std::optional<std::string> given = present(user.given_name) ? user.given_name : std::nullopt;
        std::optional<std::string> surname = present(user.surname) ? user.surname : std::nullopt;
        // Missing names are derived from the display name, or from the principal name if there is
        // none. Ann Mary Lee gives Ann as given name and Lee as surname, and Mary is dropped. A
        // name that Graph did supply is kept as it is.
        if (!given || !surname) {
            const auto parts = split_blanks(present(user.display_name) ? *user.display_name : upn);
            if (!given && !parts.empty()) given = parts.front();
            // A single word fills just the given name here, since front() and back() would be the
            // same part.
            if (!surname && parts.size() >= 2) surname = parts.back();
        }
        // The person class requires sn, so the whole display name, or else the principal name,
        // serves as the last resort: a user shown as Ann gets Ann for both.
        if (!surname) surname = present(user.display_name) ? *user.display_name : upn;

        append_ldif_line(out, "dn", user.dn);
        append_ldif_line(out, "objectClass", "top");
        append_ldif_line(out, "objectClass", "person");
        append_ldif_line(out, "objectClass", "organizationalPerson");
        append_ldif_line(out, "objectClass", "user");
        append_ldif_line(out, "cn", upn.empty() ? user.id : upn);
        append_ldif_line(out, "sn", *surname);
        // Missing values are passed on as empty text instead of being left out, so the user
        // entries carry the same set of lines apart from memberOf.
        append_ldif_line(out, "givenName", given.value_or(""));
        append_ldif_line(out, "mail", user.mail.value_or(""));
        append_ldif_line(out, "uid", upn);
        append_ldif_line(out, "objectCategory", category);
        // The group DNs were all set in the first pass, so they can be used before the group
        // entries themselves are written.
        for (const std::size_t group : user.member_of) append_ldif_line(out, "memberOf", groups[group].dn);
        out += '\n';
    }
    for (const Group& group : groups) {
        append_ldif_line(out, "dn", group.dn);
        append_ldif_line(out, "objectClass", "top");
        append_ldif_line(out, "objectClass", "group");
        append_ldif_line(out, "cn", present(group.display_name) ? *group.display_name
                                    : present(group.mail)       ? *group.mail
                                                                : group.id);
        // Marks by user position who has been listed in this group, so the member ids u1, u2, u1
        // give two lines. The marks start afresh for each group, as a user may belong to several.
        std::vector<bool> written(users.size(), false);
        for (const std::string& member : group.members) {
            const auto user = user_index.find(member);
            // Ids outside the user index are left out, so each member line points to an entry that
            // this same text contains.
            if (user == user_index.end() || written[user->second]) continue;
            written[user->second] = true;
            append_ldif_line(out, "member", users[user->second].dn);
        }
        out += '\n';
    }

    // The text closes with the subschema entry, which carries the two definition tables in the
    // order in which they are declared.
    append_ldif_line(out, "dn", "cn=subschema," + base);
    append_ldif_line(out, "objectClass", "top");
    append_ldif_line(out, "objectClass", "subschema");
    append_ldif_line(out, "cn", "subschema");
    for (const std::string_view definition : OBJECT_CLASSES) append_ldif_line(out, "objectClasses", definition);
    for (const std::string_view definition : ATTRIBUTE_TYPES) append_ldif_line(out, "attributeTypes", definition);
    out += '\n';
    return out;
}

}  // namespace korvel
