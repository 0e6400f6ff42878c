#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "auth/clients/entra_token_client.hpp"
#include "config/model/entra_auth_source_config.hpp"
#include "net/http_request.hpp"

namespace korvel {

/// Reads every user and group of one Entra tenant through Microsoft Graph
/// (application token, paged lists, member lists in JSON batches of 20) and
/// renders them as one LDIF text, the directory snapshot. One object serves
/// one fetch. The HTTP calls are asynchronous on the loop; the text is
/// rendered on the loop's background worker. The fetch either hands over the
/// whole text or fails; nothing partial is ever returned.
class EntraToLDIF : public std::enable_shared_from_this<EntraToLDIF> {
public:
    /// The whole text, or the error that ended the fetch (a runtime error
    /// whose message says what failed).
    using Completion = std::function<void(std::exception_ptr error, std::string ldif)>;

    struct Settings {
        std::string tenant_id;
        std::string client_id;
        std::string client_secret;
        std::string base_dn;
        /// The Graph v1.0 service root, without a trailing "/".
        std::string graph_root = std::string(EntraAuthSourceConfig::DEFAULT_GRAPH_ROOT);
        /// Where the application token comes from: the tenant's default authority.
        std::string authority;
        /// The Graph resource's default scope.
        std::string scope;
        /// Limit for each wait of each token and Graph request.
        std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
        /// Limit for the whole fetch.
        std::chrono::milliseconds fetch_timeout = std::chrono::seconds(300);
        /// Attempts after the first for a batch request answered 429, 503 or 504.
        int max_retries = 3;
        /// Longest wait a Retry-After can ask for.
        std::chrono::milliseconds max_retry_after = std::chrono::seconds(30);
        /// Largest Graph answer accepted.
        std::size_t max_answer_size = 16 * 1024 * 1024;
        HttpTlsOptions tls;
    };

    /// Users per member-list batch.
    static constexpr std::size_t BATCH_SIZE = 20;

    /// An exporter for the source's tenant, base DN and endpoints. HTTPS calls
    /// verify the server against the system's trust store (SSL_CERT_FILE is
    /// honoured) unless KORVEL_VERIFY_SSL is "false".
    static std::shared_ptr<EntraToLDIF> from_config(boost::asio::any_io_executor executor,
                                                    const EntraAuthSourceConfig& source);
    static std::shared_ptr<EntraToLDIF> create(boost::asio::any_io_executor executor, Settings settings);

    /// Runs the fetch; `done` runs once, on the loop, never inside this call.
    /// Call once per object.
    void async_get_ldif(Completion done);

    /// HTTP requests sent so far (token and Graph).
    std::size_t http_requests() const { return http_requests_; }

private:
    struct User {
        std::string id;
        std::optional<std::string> display_name, given_name, surname, mail, user_principal_name;
        std::vector<std::size_t> member_of;  // group indexes, one per occurrence in member lists
        std::string dn;
    };
    struct Group {
        std::string id;
        std::optional<std::string> display_name, mail;
        std::vector<std::string> members;  // member ids in the order received
        std::string dn;
    };
    /// One member-list request waiting for a batch: a group's first page, a
    /// follow-up page, or a retry.
    struct MemberRequest {
        std::size_t group = 0;
        std::string url;  // relative to the Graph root
        int attempts = 0;
        std::chrono::steady_clock::time_point not_before{};
    };
    /// What the text is rendered from, handed to the worker as a whole.
    struct Directory {
        std::string base_dn;
        std::vector<User> users;
        std::vector<Group> groups;
        std::unordered_map<std::string, std::size_t> user_index;
    };
    enum class ListKind { users, groups };

    EntraToLDIF(boost::asio::any_io_executor executor, Settings settings);

    void fail_(const std::string& message);
    void fail_(std::exception_ptr error);
    bool finished_() const { return !done_; }

    void get_json_(const std::string& url, std::function<void(nlohmann::json)> next);
    void post_json_(const std::string& url, std::string body, std::function<void(nlohmann::json)> next);
    /// One Graph call with the token; status >= 400, a transport error or an
    /// answer that is not a JSON object fails the fetch.
    void send_json_(const std::string& method, const std::string& url, std::string body,
                    std::function<void(nlohmann::json)> next);
    void read_page_(ListKind kind, const std::string& url);
    void take_page_(ListKind kind, nlohmann::json page);
    void send_next_batch_();
    void post_batch_(std::vector<MemberRequest> batch);
    void take_batch_answer_(const std::vector<MemberRequest>& batch, const nlohmann::json& answer);
    std::optional<std::string> relative_link_(const nlohmann::json& link, std::string& error) const;
    void finish_();
    static std::string render_(Directory& directory);

    boost::asio::any_io_executor executor_;
    Settings settings_;
    EntraTokenClient token_client_;
    boost::asio::steady_timer deadline_;
    boost::asio::steady_timer retry_timer_;
    Completion done_;
    std::string token_;
    std::size_t http_requests_ = 0;

    std::vector<User> users_;
    std::unordered_map<std::string, std::size_t> user_index_;
    std::vector<Group> groups_;
    std::unordered_map<std::string, std::size_t> group_index_;
    std::deque<MemberRequest> queue_;
    std::size_t next_group_ = 0;
};

/// The value of a DN's RDN as the snapshot writes it: backslash, comma, plus,
/// double quote, "<", ">", ";", "#" and "=" escaped with a backslash, and the
/// whole value in double quotes when it holds one of them or begins or ends
/// with a space.
std::string escape_snapshot_dn_value(std::string_view value);

}  // namespace korvel
